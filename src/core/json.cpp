/*
 * Writes JSON text, parses it and indexes its brackets. Both parsers first measure the nesting on
 * the raw text, so a value that is too deep is refused before the library builds it; they differ
 * in how a failure is reported. JsonSpans fills its tables once, from the end of the text
 * backwards, and at() then answers from them without scanning.
 */
#include "core/json.hpp"

#include <algorithm>
#include <stdexcept>
#include "core/text.hpp"

namespace zelvo {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

char closer_of(char open) { return open == '{' ? '}' : ']'; }

}  // namespace

std::string dump_document(const Json& value) {
  return value.dump(4, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string string_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      // A stray closing bracket at level 0 is ignored; counting it would wrap the unsigned depth
      // round to a huge number.
      --depth;
    }
  }
  return deepest;
}

Json parse_json(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text) > max_depth) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

Json parse_json_or_throw(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text) > max_depth)
    throw std::invalid_argument("JSON 嵌套层数超过 " + std::to_string(max_depth));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw std::invalid_argument(e.what());
  }
}

JsonSpans::JsonSpans(std::string_view text)
    : text_(text), level_end_(text.size() + 1, kNone), depth_(text.size() + 1, 0) {
  const std::size_t n = text.size();
  // string_end[x]: the quote that ends a string whose content continues at x.
  std::vector<std::size_t> string_end(n + 2, kNone);
  // Going backwards, the entries at x + 1 and x + 2 are already final. The table has n + 2 entries
  // because a backslash as the last character reads entry n + 1, which stays kNone.
  for (std::size_t x = n; x-- > 0;) {
    const char c = text[x];
    if (c == '"')
      string_end[x] = x;
    else if (c == '\\')
      string_end[x] = string_end[x + 2];
    else
      string_end[x] = string_end[x + 1];
  }
  // level_end_[x]: scanning from x outside a string, the first closing bracket that is not
  // matched by an opening one after x; kNone when a string or a bracket after x never closes
  // or a closing bracket does not match its opening one.
  for (std::size_t x = n; x-- > 0;) {
    const char c = text[x];
    if (c == '}' || c == ']') {
      level_end_[x] = x;
    } else if (c == '"') {
      const std::size_t q = string_end[x + 1];
      // An unclosed string leaves kNone here, and that spreads to every bracket whose level runs
      // into it.
      if (q != kNone) {
        level_end_[x] = level_end_[q + 1];
        depth_[x] = depth_[q + 1];
      }
    } else if (c == '{' || c == '[') {
      const std::size_t e = level_end_[x + 1];
      // For "[{}]", position 1 finds its closer at 2 and takes over level end 3 and depth max(0 +
      // 1, 0) = 1. Position 0 then finds closer 3, so at(0) gives end 4 and depth 2.
      if (e != kNone && text[e] == closer_of(c)) {
        level_end_[x] = level_end_[e + 1];
        depth_[x] = std::max(depth_[x + 1] + 1, depth_[e + 1]);
      }
    } else {
      level_end_[x] = level_end_[x + 1];
      depth_[x] = depth_[x + 1];
    }
  }
}

std::optional<JsonSpans::Span> JsonSpans::at(std::size_t start) const {
  if (start >= text_.size() || (text_[start] != '{' && text_[start] != '[')) return std::nullopt;
  // The entry after the bracket describes the inside of the value; the one at start describes the
  // level around it. start + 1 is at most the text's size, which the extra table entry covers.
  const std::size_t e = level_end_[start + 1];
  if (e == kNone || text_[e] != closer_of(text_[start])) return std::nullopt;
  return Span{e + 1, depth_[start + 1] + 1};
}

std::string reply_not_json_message(std::string_view reply) {
  constexpr std::size_t kQuoted = 200;
  const std::string t = text::trim(text::make_valid_utf8(reply));
  if (t.empty()) return "AI 没有返回内容";
  std::string quoted = text::prefix(t, kQuoted);
  if (quoted.size() < t.size()) quoted += "…";
  return "AI 返回的内容不是有效的 JSON，AI 的回答是：" + quoted;
}

}  // namespace zelvo
