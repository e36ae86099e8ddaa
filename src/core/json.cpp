#include "core/json.hpp"

#include "core/text.hpp"

namespace zelvo {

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

Json parse_json(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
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
