// The US key table and the combination syntax (no browser needed).
#include "core/settings.hpp"
#include "cdp/browser.hpp"
#include "cdp/keys.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zelvo::cdp {
namespace {

// Checks key lookup, the splitting of key combinations and the choice of debug port, without
// starting a browser. The key tests compare lookups with tables of expected event fields. The port
// test works on an environment variable shared by the whole process, so it reloads the settings
// after each change and unsets the variable at the end for the tests that follow.
struct KeyCase {
  const char* name;
  bool shift;
  const char* key;
  const char* code;
  int key_code;
  const char* text;
  int location;
};

TEST(KeyTable, ResolvesNamesToEventFields) {
  // The key code follows the physical key and not the character: "a", "A" and "a" with Shift give
  // 65, and "!" gives Digit1 with 49. Empty text marks keys that insert nothing. Location is 1 for
  // left, 2 for right and 3 for the numeric pad.
  const KeyCase cases[] = {
      {"a", false, "a", "KeyA", 65, "a", 0},
      {"a", true, "A", "KeyA", 65, "A", 0},
      {"A", false, "A", "KeyA", 65, "A", 0},
      {"KeyZ", false, "z", "KeyZ", 90, "z", 0},
      {"1", true, "!", "Digit1", 49, "!", 0},
      {"!", false, "!", "Digit1", 49, "!", 0},
      {"Enter", false, "Enter", "Enter", 13, "\r", 0},
      {"Tab", false, "Tab", "Tab", 9, "", 0},
      {"Backspace", false, "Backspace", "Backspace", 8, "", 0},
      {"Delete", false, "Delete", "Delete", 46, "", 0},
      {"Escape", false, "Escape", "Escape", 27, "", 0},
      {"ArrowLeft", false, "ArrowLeft", "ArrowLeft", 37, "", 0},
      {"Control", false, "Control", "ControlLeft", 17, "", 1},
      {"Shift", false, "Shift", "ShiftLeft", 16, "", 1},
      {"Meta", false, "Meta", "MetaLeft", 91, "", 1},
      {"ControlRight", false, "Control", "ControlRight", 17, "", 2},
      {" ", false, " ", "Space", 32, " ", 0},
      {"F5", false, "F5", "F5", 116, "", 0},
      {"/", false, "/", "Slash", 191, "/", 0},
      {"\"", false, "\"", "Quote", 222, "\"", 0},
      {"NumpadEnter", false, "Enter", "NumpadEnter", 13, "\r", 3},
      {"Numpad5", true, "5", "Numpad5", 12, "5", 3},
      {"PageDown", false, "PageDown", "PageDown", 34, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.shift ? " with Shift" : ""));
    auto d = find_key(c.name, c.shift);
    // Must be ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->key, c.key);
    EXPECT_EQ(d->code, c.code);
    EXPECT_EQ(d->key_code, c.key_code);
    EXPECT_EQ(d->text, c.text);
    EXPECT_EQ(d->location, c.location);
  }
  EXPECT_FALSE(find_key("Ctrl"));  // the step language maps Ctrl -> Control before us
  EXPECT_FALSE(find_key("enter"));  // key names are case-sensitive
  EXPECT_FALSE(find_key(""));
}

TEST(KeyTable, SplitsCombinations) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_combination("Control+a"), (V{"Control", "a"}));
  EXPECT_EQ(split_combination("Control+Shift+ArrowLeft"), (V{"Control", "Shift", "ArrowLeft"}));
  // The last plus is the key itself and the one before it the separator; a lone "+" is likewise a
  // key.
  EXPECT_EQ(split_combination("Control++"), (V{"Control", "+"}));
  EXPECT_EQ(split_combination("+"), (V{"+"}));
  EXPECT_EQ(split_combination("Enter"), (V{"Enter"}));
  EXPECT_EQ(modifier_bit("Control") | modifier_bit("Shift"), kControl | kShift);
  EXPECT_EQ(modifier_bit("a"), 0);
}

TEST(DebugPort, FromTheEnvironmentOrDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    int port;
  };
  // Blanks around a number are tolerated. Zero, 70000 (above the highest port, 65535), text and an
  // empty value fall back to 9222.
  const Case cases[] = {{nullptr, 9222}, {"9333", 9333}, {" 9444 ", 9444}, {"0", 9222},
                        {"70000", 9222}, {"abc", 9222}, {"", 9222}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      (setenv("ZELVO_CHROME_DEBUG_PORT", c.value, 1), zelvo::reload_settings());
    else
      (unsetenv("ZELVO_CHROME_DEBUG_PORT"), zelvo::reload_settings());
    EXPECT_EQ(debug_port(), c.port);
  }
  (unsetenv("ZELVO_CHROME_DEBUG_PORT"), zelvo::reload_settings());
}

}  // namespace
}  // namespace zelvo::cdp
