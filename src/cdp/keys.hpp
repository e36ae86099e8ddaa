#pragma once
// The US keyboard layout: W3C key names to the fields of a DevTools key event.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::cdp {

struct KeyDefinition {
  std::string key;    // W3C key value: "a", "A", "Enter", "ArrowLeft", "!"
  std::string code;   // physical key: "KeyA", "Enter", "Digit1"
  int key_code = 0;   // Windows virtual key code
  std::string text;   // text the key produces ("" for none; "\r" for Enter)
  int location = 0;   // 0 standard, 1 left, 2 right, 3 numpad
};

// Modifier bits of DevTools input events.
enum Modifier : int { kAlt = 1, kControl = 2, kMeta = 4, kShift = 8 };

// Looks up a key by W3C key name or by code name ("KeyA"); with Shift held a key takes
// its shifted form ("a" -> "A", "1" -> "!"). nullopt for names the layout lacks.
std::optional<KeyDefinition> find_key(std::string_view name, bool shift = false);
// The modifier bit of "Shift", "Control", "Alt", "Meta" (0 for any other key).
int modifier_bit(std::string_view key);
// Splits "Control+Shift+a" into its keys; "Control++" ends in the key "+".
std::vector<std::string> split_combination(std::string_view combination);

}  // namespace zelvo::cdp
