/*
 * Reduces text to what XML can hold: plain ASCII returns unchanged, anything else is filtered code
 * point by code point as UTF-32.
 */
#include "ooxml/xml_text.hpp"

#include "core/text.hpp"

namespace zelvo::ooxml {

std::string xml_safe_text(std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    // A carriage return is not plain either, so "a\r\n" ends up as "a\n".
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  const std::u32string u = text::to_u32(s);
  std::u32string out;
  out.reserve(u.size());
  for (char32_t c : u) {
    if (c < 0x20 && c != U'\t' && c != U'\n') continue;
    if (c >= 0x7F && c <= 0x9F) continue;
    if (c == 0xFFFE || c == 0xFFFF) continue;
    out.push_back(c);
  }
  return text::to_utf8(out);
}

}  // namespace zelvo::ooxml
