#pragma once
// Regular expressions over UTF-8 text (PCRE2 in UTF mode with Unicode properties).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::planner {

class Pattern {
 public:
  // Compiles once; throws std::logic_error for a bad pattern (a programming error).
  explicit Pattern(std::string_view pattern, bool caseless = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Searched anywhere in the text.
  bool search(std::string_view text) const;
  // The groups of the first match (index 0 is the whole match; unset groups are empty),
  // or nothing when there is no match.
  std::optional<std::vector<std::string>> match(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::planner
