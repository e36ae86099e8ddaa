#pragma once
// The project's JSON type: keeps key order, as the configuration files require.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

using Json = nlohmann::ordered_json;

// The deepest nesting of objects and arrays that parse_json accepts. Deeper values are
// refused before they are built: copying, comparing and writing a value recurse once per
// level, so a value nested 100,000 levels deep would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The file format of config.json and db_config.json: 4-space indent, non-ASCII
// written as it is. Invalid UTF-8 inside strings is replaced rather than thrown on.
std::string dump_document(const Json& value);

// One-line JSON for messages and logs (non-ASCII unescaped, never throws).
std::string dump_compact(const Json& value);

// The text of obj[key]; empty when obj is not an object or the member is missing or not text.
std::string string_member(const Json& obj, std::string_view key);

// Parses text; returns a discarded value (is_discarded()) on any error, and when objects and
// arrays nest deeper than max_depth.
Json parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// The same, but a failure throws std::invalid_argument with the parser's message.
Json parse_json_or_throw(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The deepest nesting of objects and arrays in text; brackets inside strings do not count.
std::size_t json_nesting_depth(std::string_view text);

// The balanced brackets of a text, found in one pass from its end, so that asking for the
// value at every position of the text stays linear. Brackets inside strings (with escaped
// quotes) are skipped, exactly as a scan that starts at the asked position would. The text
// must outlive the index.
class JsonSpans {
 public:
  explicit JsonSpans(std::string_view text);

  struct Span {
    std::size_t end = 0;    // one past the closing bracket
    std::size_t depth = 0;  // nesting depth of the value, 1 for "[]"
  };
  // The value starting with "{" or "[" at `start`; nothing when its brackets do not balance
  // or do not match, or when there is no bracket at `start`.
  std::optional<Span> at(std::size_t start) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> level_end_;  // per position: the closing bracket ending its level
  std::vector<std::size_t> depth_;      // per position: the deepest value up to that bracket
};

// The error text for an AI reply that should have been JSON and is not: it quotes the
// start of the reply (at most 200 characters, never a cut character), so that a reply
// such as the service's "no AI backend" notice reaches the user as it was written,
// instead of a parser's internals.
std::string reply_not_json_message(std::string_view reply);

}  // namespace zelvo
