#include "ai_planner/json_extract.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace zelvo::ai_planner {

std::optional<std::size_t> balanced_json_end(std::string_view text, std::size_t start) {
  const std::optional<JsonSpans::Span> span = JsonSpans(text).at(start);
  if (!span) return std::nullopt;
  return span->end;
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
  // One index for every start: the scan stays linear however many brackets the reply holds.
  const JsonSpans spans(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    const std::optional<JsonSpans::Span> span = spans.at(i);
    if (!span || span->depth > kMaxJsonDepth) continue;
    const std::string_view candidate = std::string_view(text).substr(i, span->end - i);
    if (Json::accept(candidate.begin(), candidate.end())) return std::string(candidate);
  }
  return text;
}

}  // namespace zelvo::ai_planner
