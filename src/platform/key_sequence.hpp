#pragma once
// The key-sender notation: "{Enter}", "{Tab}", "{Ctrl}a", "{Ctrl}{Shift}s", "{Ctrl}(ab)",
// "{a 3}" (repeat), "{{}" and "{}}" (literal braces). Named keys and modifiers are matched
// without regard to case; a modifier holds for the stroke (or parenthesised group) that
// follows it. Every other character, an unknown "{name}" included, is typed as itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::platform {

enum class NamedKey {
  Enter, Tab, Escape, Delete, Backspace, Up, Down, Left, Right, Home, End, PageUp, PageDown,
  Insert, Space, Clear, CapsLock, NumLock, ScrollLock, PrintScreen, Pause, Menu,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
  F21, F22, F23, F24,
};

enum Modifier : std::uint8_t { ModCtrl = 1, ModAlt = 2, ModShift = 4, ModWin = 8 };

struct KeyStroke {
  enum class Kind { Named, Character, ModifiersOnly };
  Kind kind = Kind::Character;
  std::uint8_t modifiers = 0;  // Modifier bits held down around the key
  NamedKey key = NamedKey::Enter;
  char32_t character = 0;
  bool operator==(const KeyStroke&) const = default;
};

// Parses the notation into strokes. Invalid UTF-8 becomes U+FFFD.
std::vector<KeyStroke> parse_key_sequence(std::string_view keys);

// The notation that types `text` exactly as it is: "{", "}", "(" and ")" are each enclosed
// in braces, so no part of the text can name a key, a modifier or a group.
std::string literal_key_text(std::string_view text);

// "Enter", "F5", "PageUp"… for log lines and tests.
std::string key_name(NamedKey key);

}  // namespace zelvo::platform
