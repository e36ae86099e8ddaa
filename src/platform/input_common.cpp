// Key-sender text and plain text turned into strokes, the same on every system.
#include "platform/input.hpp"

#include "core/text.hpp"

namespace zelvo::platform {

Outcome Input::send_keys(std::string_view keys) { return send_strokes(parse_key_sequence(keys)); }

Outcome Input::type_text(std::string_view text) {
  std::vector<KeyStroke> strokes;
  for (char32_t c : text::to_u32(text)) {
    KeyStroke s;
    s.character = c;
    strokes.push_back(s);
  }
  return send_strokes(strokes);
}

}  // namespace zelvo::platform
