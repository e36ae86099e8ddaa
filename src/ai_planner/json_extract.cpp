#include "ai_planner/json_extract.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <vector>

namespace zelvo::planner {

std::optional<std::size_t> balanced_json_end(std::string_view text, std::size_t start) {
  std::vector<char> open;  // the closing brackets still expected
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
        open.push_back('}');
        break;
      case '[':
        open.push_back(']');
        break;
      case '}':
      case ']':
        if (open.empty() || open.back() != c) return std::nullopt;
        open.pop_back();
        if (open.empty()) return i + 1;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

namespace {

// Drops "```lang\n" at the start of a line and "```" at the end of a line.
std::string strip_fences(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    const bool last = eol == std::string_view::npos;
    if (last) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    bool newline = !last;
    if (!last && line.substr(0, 3) == "```") {
      std::size_t k = 3;
      while (k < line.size() && ((line[k] >= 'a' && line[k] <= 'z') || (line[k] >= 'A' && line[k] <= 'Z'))) ++k;
      if (k == line.size()) {
        line = {};  // a whole opening line goes, line break included
        newline = false;
      }
    }
    if (line.size() >= 3 && line.substr(line.size() - 3) == "```") line.remove_suffix(3);
    out.append(line);
    if (newline) out.push_back('\n');
    if (last) break;
    pos = eol + 1;
  }
  return out;
}

}  // namespace

std::string clean_json(std::string_view reply) {
  if (reply.empty()) return {};
  const std::string text = text::trim(strip_fences(text::trim(reply)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    const std::optional<std::size_t> end = balanced_json_end(text, i);
    if (!end) continue;
    const std::string_view candidate = std::string_view(text).substr(i, *end - i);
    if (!parse_json(candidate).is_discarded()) return std::string(candidate);
  }
  return text;
}

}  // namespace zelvo::planner
