// US keyboard layout table.
#include "cdp/keys.hpp"

#include <array>

namespace zelvo::cdp {

namespace {

// One physical key. An empty text and a nullptr text differ: "" states that the key types nothing,
// while nullptr lets make() use the key value itself when it is a single character.
struct Row {
  const char* code;
  // Left and right variants may share a code (both Shift keys have 16), so code and location are
  // what tell them apart.
  int key_code;
  const char* key;
  const char* shift_key;  // nullptr: same as key
  const char* text;       // nullptr: the key itself when it is one character, else none
  // 0 for keys without a side, 1 for left, 2 for right, 3 for the numpad. find_key() relies on 3
  // to put numpad rows last.
  int location;
};

// Physical keys of a US keyboard with their unshifted and shifted key values.
constexpr Row kRows[] = {
    {"Escape", 27, "Escape", nullptr, "", 0},
    {"F1", 112, "F1", nullptr, "", 0}, {"F2", 113, "F2", nullptr, "", 0},
    {"F3", 114, "F3", nullptr, "", 0}, {"F4", 115, "F4", nullptr, "", 0},
    {"F5", 116, "F5", nullptr, "", 0}, {"F6", 117, "F6", nullptr, "", 0},
    {"F7", 118, "F7", nullptr, "", 0}, {"F8", 119, "F8", nullptr, "", 0},
    {"F9", 120, "F9", nullptr, "", 0}, {"F10", 121, "F10", nullptr, "", 0},
    {"F11", 122, "F11", nullptr, "", 0}, {"F12", 123, "F12", nullptr, "", 0},
    {"F13", 124, "F13", nullptr, "", 0}, {"F14", 125, "F14", nullptr, "", 0},
    {"F15", 126, "F15", nullptr, "", 0}, {"F16", 127, "F16", nullptr, "", 0},
    {"F17", 128, "F17", nullptr, "", 0}, {"F18", 129, "F18", nullptr, "", 0},
    {"F19", 130, "F19", nullptr, "", 0}, {"F20", 131, "F20", nullptr, "", 0},
    {"F21", 132, "F21", nullptr, "", 0}, {"F22", 133, "F22", nullptr, "", 0},
    {"F23", 134, "F23", nullptr, "", 0}, {"F24", 135, "F24", nullptr, "", 0},
    {"Backquote", 192, "`", "~", nullptr, 0},
    {"Digit1", 49, "1", "!", nullptr, 0}, {"Digit2", 50, "2", "@", nullptr, 0},
    {"Digit3", 51, "3", "#", nullptr, 0}, {"Digit4", 52, "4", "$", nullptr, 0},
    {"Digit5", 53, "5", "%", nullptr, 0}, {"Digit6", 54, "6", "^", nullptr, 0},
    {"Digit7", 55, "7", "&", nullptr, 0}, {"Digit8", 56, "8", "*", nullptr, 0},
    {"Digit9", 57, "9", "(", nullptr, 0}, {"Digit0", 48, "0", ")", nullptr, 0},
    {"Minus", 189, "-", "_", nullptr, 0}, {"Equal", 187, "=", "+", nullptr, 0},
    {"Backspace", 8, "Backspace", nullptr, "", 0},
    {"Tab", 9, "Tab", nullptr, "", 0},
    {"KeyQ", 81, "q", "Q", nullptr, 0}, {"KeyW", 87, "w", "W", nullptr, 0},
    {"KeyE", 69, "e", "E", nullptr, 0}, {"KeyR", 82, "r", "R", nullptr, 0},
    {"KeyT", 84, "t", "T", nullptr, 0}, {"KeyY", 89, "y", "Y", nullptr, 0},
    {"KeyU", 85, "u", "U", nullptr, 0}, {"KeyI", 73, "i", "I", nullptr, 0},
    {"KeyO", 79, "o", "O", nullptr, 0}, {"KeyP", 80, "p", "P", nullptr, 0},
    {"BracketLeft", 219, "[", "{", nullptr, 0}, {"BracketRight", 221, "]", "}", nullptr, 0},
    {"Backslash", 220, "\\", "|", nullptr, 0},
    {"CapsLock", 20, "CapsLock", nullptr, "", 0},
    {"KeyA", 65, "a", "A", nullptr, 0}, {"KeyS", 83, "s", "S", nullptr, 0},
    {"KeyD", 68, "d", "D", nullptr, 0}, {"KeyF", 70, "f", "F", nullptr, 0},
    {"KeyG", 71, "g", "G", nullptr, 0}, {"KeyH", 72, "h", "H", nullptr, 0},
    {"KeyJ", 74, "j", "J", nullptr, 0}, {"KeyK", 75, "k", "K", nullptr, 0},
    {"KeyL", 76, "l", "L", nullptr, 0},
    {"Semicolon", 186, ";", ":", nullptr, 0}, {"Quote", 222, "'", "\"", nullptr, 0},
    {"Enter", 13, "Enter", nullptr, "\r", 0},
    {"ShiftLeft", 16, "Shift", nullptr, "", 1},
    {"KeyZ", 90, "z", "Z", nullptr, 0}, {"KeyX", 88, "x", "X", nullptr, 0},
    {"KeyC", 67, "c", "C", nullptr, 0}, {"KeyV", 86, "v", "V", nullptr, 0},
    {"KeyB", 66, "b", "B", nullptr, 0}, {"KeyN", 78, "n", "N", nullptr, 0},
    {"KeyM", 77, "m", "M", nullptr, 0},
    {"Comma", 188, ",", "<", nullptr, 0}, {"Period", 190, ".", ">", nullptr, 0},
    {"Slash", 191, "/", "?", nullptr, 0},
    {"ShiftRight", 16, "Shift", nullptr, "", 2},
    {"ControlLeft", 17, "Control", nullptr, "", 1},
    {"MetaLeft", 91, "Meta", nullptr, "", 1},
    {"AltLeft", 18, "Alt", nullptr, "", 1},
    {"Space", 32, " ", nullptr, nullptr, 0},
    {"AltRight", 18, "Alt", nullptr, "", 2},
    {"AltGraph", 225, "AltGraph", nullptr, "", 0},
    {"MetaRight", 92, "Meta", nullptr, "", 2},
    {"ContextMenu", 93, "ContextMenu", nullptr, "", 0},
    {"ControlRight", 17, "Control", nullptr, "", 2},
    {"PrintScreen", 44, "PrintScreen", nullptr, "", 0},
    {"ScrollLock", 145, "ScrollLock", nullptr, "", 0},
    {"Pause", 19, "Pause", nullptr, "", 0},
    {"PageUp", 33, "PageUp", nullptr, "", 0}, {"PageDown", 34, "PageDown", nullptr, "", 0},
    {"Insert", 45, "Insert", nullptr, "", 0}, {"Delete", 46, "Delete", nullptr, "", 0},
    {"Home", 36, "Home", nullptr, "", 0}, {"End", 35, "End", nullptr, "", 0},
    {"ArrowLeft", 37, "ArrowLeft", nullptr, "", 0}, {"ArrowUp", 38, "ArrowUp", nullptr, "", 0},
    {"ArrowRight", 39, "ArrowRight", nullptr, "", 0}, {"ArrowDown", 40, "ArrowDown", nullptr, "", 0},
    {"NumLock", 144, "NumLock", nullptr, "", 0},
    {"NumpadDivide", 111, "/", nullptr, nullptr, 3},
    {"NumpadMultiply", 106, "*", nullptr, nullptr, 3},
    {"NumpadSubtract", 109, "-", nullptr, nullptr, 3},
    {"Numpad7", 36, "Home", "7", "", 3}, {"Numpad8", 38, "ArrowUp", "8", "", 3},
    {"Numpad9", 33, "PageUp", "9", "", 3}, {"Numpad4", 37, "ArrowLeft", "4", "", 3},
    {"Numpad5", 12, "Clear", "5", "", 3}, {"Numpad6", 39, "ArrowRight", "6", "", 3},
    {"NumpadAdd", 107, "+", nullptr, nullptr, 3},
    {"Numpad1", 35, "End", "1", "", 3}, {"Numpad2", 40, "ArrowDown", "2", "", 3},
    {"Numpad3", 34, "PageDown", "3", "", 3}, {"Numpad0", 45, "Insert", "0", "", 3},
    {"NumpadDecimal", 46, "Delete", ".", "", 3},
    {"NumpadEnter", 13, "Enter", nullptr, "\r", 3},
    {"AudioVolumeMute", 173, "AudioVolumeMute", nullptr, "", 0},
    {"AudioVolumeDown", 174, "AudioVolumeDown", nullptr, "", 0},
    {"AudioVolumeUp", 175, "AudioVolumeUp", nullptr, "", 0},
    {"MediaTrackNext", 176, "MediaTrackNext", nullptr, "", 0},
    {"MediaTrackPrevious", 177, "MediaTrackPrevious", nullptr, "", 0},
    {"MediaStop", 178, "MediaStop", nullptr, "", 0},
    {"MediaPlayPause", 179, "MediaPlayPause", nullptr, "", 0},
    {"Power", 0, "Power", nullptr, "", 0},
    {"Eject", 0, "Eject", nullptr, "", 0},
    {"Help", 6, "Help", nullptr, "", 0},
};

// Turns a table row into a definition for one shift state. The code, key code and location are the
// same in both states; only key and text can change. KeyA gives key and text "a" unshifted and "A"
// shifted, with key code 65 both times.
KeyDefinition make(const Row& r, bool shifted) {
  KeyDefinition d;
  d.code = r.code;
  d.key_code = r.key_code;
  d.location = r.location;
  // A row without a shift_key keeps its plain key, so Shift+Enter is still "Enter".
  d.key = shifted && r.shift_key ? r.shift_key : r.key;
  // The row's own text applies only while the key value is the unshifted one. Enter keeps "\r"
  // even with shift, as it has no shift_key. Numpad7 gives "Home" with no text unshifted, but its
  // shifted key "7" skips this branch and types "7".
  if (r.text && !(shifted && r.shift_key)) {
    d.text = r.text;
  } else if (d.key.size() == 1) {
    // Single-character keys type themselves: Digit1 with shift has key "!" and so text "!".
    d.text = d.key;
  }
  // The digits of the numpad produce text only in their shifted (NumLock) form.
  if (r.location == 3 && shifted && r.shift_key) d.text = d.key;
  return d;
}

}  // namespace

// Looks a name up in three passes, from most to least specific: code names, key values outside the
// numpad, then key values of all rows. Matching is exact and case-sensitive, so "enter" finds
// nothing. Table order decides between rows with the same key: "Shift" gives ShiftLeft, because
// that row stands before ShiftRight.
std::optional<KeyDefinition> find_key(std::string_view name, bool shift) {
  if (name.empty()) return std::nullopt;
  // Code names first ("KeyA", "Digit1", "ShiftLeft").
  for (const Row& r : kRows)
    if (name == r.code) return make(r, shift);
  // Key values: the first physical key producing it (main block before the numpad).
  for (const Row& r : kRows) {
    // Without this skip a numpad row could win by its position in the table: "Home" and "ArrowUp"
    // have numpad twins, and both must resolve to the main keys.
    if (r.location == 3) continue;
    if (name == r.key) return make(r, shift);
    // A name that is itself a shifted value forces the shifted form, whatever the caller passed:
    // "A" with shift false still gives KeyA with text "A", and "+" gives Equal, not NumpadAdd. The
    // plain key is compared first, so "a" with shift true also ends as "A".
    if (r.shift_key && name == r.shift_key) return make(r, true);
  }
  // Reached by names that only the numpad has, such as "Clear", which gives Numpad5.
  for (const Row& r : kRows) {
    if (name == r.key) return make(r, shift);
    if (r.shift_key && name == r.shift_key) return make(r, true);
  }
  // Characters with no key in this layout, such as "é", end here, so callers must handle an empty
  // result.
  return std::nullopt;
}

// Compares key values, not code names: "Shift" matches but "ShiftLeft" gives 0, so a code name has
// to go through find_key() first and its key be passed here. AltGraph is not counted as a
// modifier.
int modifier_bit(std::string_view key) {
  if (key == "Alt") return kAlt;
  if (key == "Control") return kControl;
  if (key == "Meta") return kMeta;
  if (key == "Shift") return kShift;
  return 0;
}

// Splits at "+" but lets "+" be a key too. "Control+Shift+T" gives three names, and "Control++"
// gives "Control" and "+". An empty string gives an empty list. The names are not checked here.
std::vector<std::string> split_combination(std::string_view combination) {
  std::vector<std::string> keys;
  std::string current;
  for (std::size_t i = 0; i < combination.size(); ++i) {
    char c = combination[i];
    // A "+" separates only when a name has been collected before it. In "Control++" the first one
    // ends "Control" and clears current; the second finds current empty and so starts a name of
    // its own.
    if (c == '+' && !current.empty()) {
      keys.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last name has no separator after it and is added here. The check keeps a trailing "+" from
  // adding an empty name: "Control+" gives just "Control".
  if (!current.empty()) keys.push_back(current);
  return keys;
}

}  // namespace zelvo::cdp
