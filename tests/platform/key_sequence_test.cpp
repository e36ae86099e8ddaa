/*
 * Checks that key notation is parsed into the right strokes. The table-driven test runs each
 * notation through parse_key_sequence, flattens the strokes with show and compares the text with
 * the expected string. A second test sends plain text through literal_key_text and back through
 * the parser, and expects the same characters without modifiers.
 */
#include "platform/key_sequence.hpp"

#include "core/text.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform {
namespace {

// A compact text form of strokes: "C+a" is Ctrl+a, "<Enter>" a named key, "[C]" modifiers only.
std::string show(const std::vector<KeyStroke>& strokes) {
  std::string out;
  for (const auto& s : strokes) {
    if (!out.empty()) out += ' ';
    std::string mods;
    // The letters are added in the fixed order C, A, S, W, so expected strings must use it too:
    // Ctrl with Shift is "CS".
    if (s.modifiers & ModCtrl) mods += "C";
    if (s.modifiers & ModAlt) mods += "A";
    if (s.modifiers & ModShift) mods += "S";
    if (s.modifiers & ModWin) mods += "W";
    switch (s.kind) {
      case KeyStroke::Kind::Named:
        out += (mods.empty() ? "" : mods + "+") + "<" + key_name(s.key) + ">";
        break;
      case KeyStroke::Kind::Character: {
        std::u32string u(1, s.character);
        std::string utf8;
        // ASCII is written as it is; other characters become "U+" and the code point in decimal,
        // not hex, so 中 (0x4E2D) shows as "U+20013".
        for (char32_t c : u) {
          if (c < 0x80) utf8 += static_cast<char>(c);
          else utf8 += "U+" + std::to_string(static_cast<unsigned>(c));
        }
        out += (mods.empty() ? "" : mods + "+") + utf8;
        break;
      }
      case KeyStroke::Kind::ModifiersOnly:
        out += "[" + mods + "]";
        break;
    }
  }
  return out;
}

struct Case {
  const char* keys;
  const char* strokes;
};

// GoogleTest finds this overload by the argument's type and uses it to print a parameter as its
// notation.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.keys << '"'; }

class KeySequenceTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeySequenceTest, Parses) {
  EXPECT_EQ(show(parse_key_sequence(GetParam().keys)), GetParam().strokes) << GetParam().keys;
}

// Braces that name no key come back as single characters: "{F25}" gives the five strokes { F 2 5
// }. A count repeats the stroke, so "{x 2}" gives x x.
INSTANTIATE_TEST_SUITE_P(
    Notation, KeySequenceTest,
    ::testing::Values(
        Case{"{Enter}", "<Enter>"}, Case{"{enter}{TAB}{Esc}{escape}", "<Enter> <Tab> <Esc> <Esc>"},
        Case{"{Delete}{Del}{Backspace}", "<Delete> <Delete> <Backspace>"},
        Case{"{Ctrl}a", "C+a"}, Case{"{Ctrl}v", "C+v"}, Case{"{Control}c", "C+c"},
        Case{"{Ctrl}{Shift}s", "CS+s"}, Case{"{Ctrl}{Shift}{Esc}", "CS+<Esc>"},
        Case{"{Ctrl}ab", "C+a b"},  // the modifier holds for one key only
        Case{"{Ctrl}(ab)c", "C+a C+b c"}, Case{"{Win}m", "W+m"}, Case{"{Alt}{F4}", "A+<F4>"},
        Case{"{F1}{f12}{F24}", "<F1> <F12> <F24>"}, Case{"{F25}", "{ F 2 5 }"},
        Case{"{Up}{Down}{Left}{Right}{Home}{End}{PageUp}{PgDn}",
             "<Up> <Down> <Left> <Right> <Home> <End> <PageUp> <PageDown>"},
        Case{"{Clear}", "<Clear>"}, Case{"{capslock}", "<CapsLock>"}, Case{"{Space}", "<Space>"},
        Case{"a{Enter 3}", "a <Enter> <Enter> <Enter>"}, Case{"{x 2}", "x x"},
        Case{"{{}{}}", "{ }"}, Case{"{(}", "("}, Case{"{unknown}", "{ u n k n o w n }"},
        Case{"a{b", "a { b"}, Case{"{}", "{ }"}, Case{"}", "}"},
        Case{"Hi!", "H i !"}, Case{"{Shift}", "[S]"}, Case{"x{Ctrl}", "x [C]"},
        Case{"中a", "U+20013 a"}, Case{"", ""}));

TEST(LiteralKeyText, TypesEveryCharacterAsItIs) {
  for (const std::string& text : {std::string("{Win}r"), std::string("{Ctrl}(ab){Enter}{{}{}}"), std::string("(x)"),
                                 std::string("plain 文字 +^%~"), std::string("}{"), std::string()}) {
    SCOPED_TRACE(text);
    const std::vector<KeyStroke> strokes = parse_key_sequence(literal_key_text(text));
    std::u32string typed;
    // Comparing kind and modifiers as well as the character catches notation that was still
    // interpreted, such as "{Enter}" arriving as one named stroke.
    for (const auto& k : strokes) {
      EXPECT_EQ(k.kind, KeyStroke::Kind::Character);
      EXPECT_EQ(k.modifiers, 0);
      typed += k.character;
    }
    // Both sides are UTF-32, so one stroke stands for one code point, and the empty text must give
    // no strokes.
    EXPECT_EQ(typed, text::to_u32(text));
  }
  // After a written modifier the literal's first character is the modified stroke, and a
  // "(" there does not open a group.
  EXPECT_EQ(show(parse_key_sequence("{Ctrl}" + literal_key_text("(ab)"))), "C+( a b )");
}

}  // namespace
}  // namespace zelvo::platform
