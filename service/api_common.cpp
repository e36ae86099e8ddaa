/*
 * Reads and checks what clients send before the handlers act on it. A body is first parsed into a
 * JSON object, then single members are taken out as text or whole numbers, and the check functions
 * judge the values. Malformed input is reported through empty results or messages, not exceptions,
 * so handlers can turn it straight into a reply. Nothing here keeps state.
 */
#include "api_common.hpp"

#include "core/text.hpp"

#include <stdexcept>

namespace zelvo::service {

namespace {
// Thrown from the parser callback to stop at once on deep nesting. Switching off the parser's own
// exceptions does not hold this one back, so parse_body_object needs its catch block.
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("too deep") {}
};
}  // namespace

std::optional<Json> parse_body_object(const std::string& body) {
  try {
    Json doc = Json::parse(
        body.begin(), body.end(),
        [](int depth, Json::parse_event_t, Json&) {
          if (depth > 64) throw TooDeep();
          return true;
        },
        /*allow_exceptions=*/false);
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // ends here as well.
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (...) {
    return std::nullopt;
  }
}

std::string member_text(const Json& body, const char* key, bool trim) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return trim ? text::trim(it->get<std::string>()) : it->get<std::string>();
}

// Accepts 7, 7.0 and the text "7" alike. A fraction such as 7.5 becomes 7 when cast, no longer
// compares equal and gives nullopt. Booleans and null give nullopt too.
std::optional<long long> member_int(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (it->is_string()) return text::py_int(it->get<std::string>());
  return std::nullopt;
}

bool valid_email(const std::string& email) {
  // one or more non-blank non-"@", "@", then a domain with a dot inside it
  if (email.empty() || text::length(email) > 254) return false;
  const std::u32string s = text::to_u32(email);
  std::size_t at = std::u32string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (text::is_space(s[i]) || s[i] < 0x20) return false;
    if (s[i] == U'@') {
      if (at != std::u32string::npos) return false;
      at = i;
    }
  }
  if (at == std::u32string::npos || at == 0) return false;
  const std::u32string domain = s.substr(at + 1);
  // Skips the first and last character of the domain: "b.c" passes, ".com" and "com." do not.
  // Writing i + 1 < size, not i < size - 1, keeps an empty domain from wrapping around.
  for (std::size_t i = 1; i + 1 < domain.size(); ++i)
    if (domain[i] == U'.') return true;
  return false;
}

std::string check_username(const std::string& username) {
  if (username.empty()) return "用户名不能为空";
  if (text::length(username) > 64) return "用户名不能超过 64 个字符";
  for (char32_t c : text::to_u32(username))
    if (c < 0x20 || c == 0x7f || text::is_space(c)) return "用户名不能包含空白或控制字符";
  return {};
}

std::string check_new_password(const std::string& password) {
  const std::size_t n = text::length(password);
  if (n < 6) return "密码至少需要 6 个字符";
  if (n > 128) return "密码不能超过 128 个字符";
  return {};
}

std::string mask_email(const std::string& email) {
  const std::size_t at = email.find('@');
  if (at == std::string::npos || at == 0) return email;
  return email.substr(0, 1) + "***" + email.substr(at);
}

}  // namespace zelvo::service
