#pragma once
// Regular expressions over UTF-8 text (PCRE2 in UTF mode, with match limits so that no
// text can make a match run away).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

class Pattern {
 public:
  struct Options {
    bool caseless = false;
    // \d, \w, \s and \b by Unicode properties. Off: they know ASCII only, so a CJK character
    // next to a digit run counts as a word boundary ("600519收盘" holds the word 600519).
    bool unicode_classes = true;
  };

  // Compiles once; throws std::logic_error for a bad pattern (a programming error).
  explicit Pattern(std::string_view pattern, bool caseless = false);
  Pattern(std::string_view pattern, Options options);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Searched anywhere in the text.
  bool search(std::string_view text) const;
  // The groups of the first match (index 0 is the whole match; unset groups are empty),
  // or nothing when there is no match or a match limit is hit. Invalid UTF-8 sequences
  // match nothing; the valid text around them is searched.
  std::optional<std::vector<std::string>> match(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo
