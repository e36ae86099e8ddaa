#include "core/pattern.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using zelvo::Pattern;

TEST(Pattern, UnicodeClassesOrAsciiClasses) {
  struct Case {
    const char* pattern;
    std::string text;
    bool unicode;  // expected with Unicode classes
    bool ascii;    // expected with ASCII classes
  };
  const std::vector<Case> cases = {
      {R"(\b\d{6}\b)", "600519收盘", false, true},  // a CJK character is a word character only with Unicode
      {R"(\b\d{6}\b)", "代码 600519", true, true},
      {R"(\b\d{6}\b)", "６００５１９", true, false},  // full-width digits
      {R"(\bip\b)", "my ip是多少", false, true},
      {R"(^\w+$)", "收盘", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pattern(c.pattern).search(c.text), c.unicode) << c.pattern << " " << c.text;
    EXPECT_EQ(Pattern(c.pattern, Pattern::Options{false, false}).search(c.text), c.ascii) << c.pattern << " " << c.text;
  }
}

TEST(Pattern, GroupsCaselessInvalidTextAndRunawayMatches) {
  const auto m = Pattern(R"((\d{4})年(\d{1,2})?月)").match("于2026年月");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{"2026年月", "2026", ""}));
  EXPECT_TRUE(Pattern("excel", true).search("EXCEL表格"));
  // A stray invalid byte does not hide a match in the valid text after it.
  EXPECT_EQ((*Pattern(R"(\d+)").match("\xff\xfe 42"))[0], "42");
  // Catastrophic backtracking hits the match limit and ends as no match, quickly.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Pattern("(a+)+$").search(std::string(40, 'a') + "!"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THROW(Pattern("(unclosed"), std::logic_error);
}
