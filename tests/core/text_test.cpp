/*
 * Pins the text helpers that follow Python's rules for numbers, repr and truth, along with
 * Unicode-aware trimming, cutting and lower-casing, percent encoding, and the message for a reply
 * that is not JSON. Strings hold UTF-8 bytes while lengths and cuts count code points, so many
 * cases mix one-byte and longer characters. Some checks pass a result to Json::dump because it
 * throws on invalid UTF-8.
 */
#include "core/json.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace zelvo;

TEST(PyFloat, MatchesPythonRepr) {
  // The cases lie on both sides of the switch to exponent form: 1e15 is written out and 1e16 is
  // not, 0.0001 stays plain and 1e-5 becomes 1e-05. Whole values keep their .0, which tells them
  // from integers.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},       {0.5, "0.5"},       {0.1, "0.1"},        {-2.0, "-2.0"},
      {1e16, "1e+16"},    {1e15, "1000000000000000.0"},            {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"}, {0.0001, "0.0001"}, {123.456, "123.456"}, {1.0 / 3, "0.3333333333333333"},
      {2.5e20, "2.5e+20"}, {0.0, "0.0"},       {12345678.9, "12345678.9"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(text::py_float(v), want) << v;
  EXPECT_EQ(text::py_float(NAN), "nan");
  EXPECT_EQ(text::py_float(-INFINITY), "-inf");
}

TEST(PyInt, AcceptsWhatPythonIntAccepts) {
  // An empty optional means refused. An underscore is allowed only between two digits, so 1_000
  // passes while _1, 1__0 and 1_ fail, and a sign must touch its number.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"3", 3},       {" 42 ", 42},  {"-7", -7},          {"+5", 5},   {"1_000", 1000},
      {"\u30007", 7}, {"1.5", {}},   {"3abc", {}},        {"", {}},    {"_1", {}},
      {"1__0", {}},   {"1_", {}},    {"- 1", {}},         {"0x10", {}},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(text::py_int(s), want) << s;
}

TEST(PyFloatParse, AcceptsWhatPythonFloatAccepts) {
  EXPECT_EQ(text::py_float_parse(" 2.5 "), 2.5);
  EXPECT_EQ(text::py_float_parse("1e3"), 1000.0);
  EXPECT_EQ(text::py_float_parse(".5"), 0.5);
  EXPECT_EQ(text::py_float_parse("5."), 5.0);
  EXPECT_EQ(text::py_float_parse("1_0.5"), 10.5);
  EXPECT_TRUE(std::isinf(*text::py_float_parse("-Infinity")));
  // NaN is not equal even to itself, so it needs isnan where the finite values use EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*text::py_float_parse("nan")));
  // C's strtod would accept the hexadecimal 0x1p3 and the leading part of 1.2.3; here the whole
  // text must be a decimal number.
  for (const char* bad : {"abc", "", "1e", "1.2.3", "0x1p3", "1,5", "."}) {
    EXPECT_FALSE(text::py_float_parse(bad).has_value()) << bad;
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("\u3000 路径 \t\n\u3000"), "路径");
  // The no-break space and the em space at the ends go, but the space between a and b stays.
  EXPECT_EQ(text::trim("\u00a0a b\u2003"), "a b");
  EXPECT_EQ(text::trim("  "), "");
  EXPECT_EQ(text::trim("x"), "x");
}

TEST(Text, PrefixAndLengthCountCodePoints) {
  const std::string s = "数据abc😀尾";
  // The seven code points take 16 bytes. The emoji is one code point of four bytes, so a prefix of
  // 6 ends right after it.
  EXPECT_EQ(text::length(s), 7u);
  EXPECT_EQ(text::prefix(s, 2), "数据");
  EXPECT_EQ(text::prefix(s, 6), "数据abc😀");
  EXPECT_EQ(text::prefix(s, 100), s);
  // A prefix of a text that already holds a cut sequence stays valid for the JSON writer.
  const std::string cut = std::string("ab") + "\xE6\x95";
  EXPECT_NO_THROW((void)Json(text::prefix(cut, 10)).dump());
}

TEST(Text, LowerPerCodePoint) {
  EXPECT_EQ(text::lower("ABC Ä Ω Ж ＡＢ 中"), "abc ä ω ж ａｂ 中");
  EXPECT_TRUE(text::contains_ci("https://Example.COM/Login", "example.com/login"));
}

TEST(Text, ReprOfMapsAsTheLogShowsThem) {
  const Json v = Json::parse(R"({"任务A": {"x": 1, "ok": true, "f": 3.0}, "s": "it's", "n": null, "l": [1, "a"]})");
  // A text with an apostrophe is put in double quotes, as Python does, so it's needs no escape.
  EXPECT_EQ(text::py_repr(v), R"({'任务A': {'x': 1, 'ok': True, 'f': 3.0}, 's': "it's", 'n': None, 'l': [1, 'a']})");
  // py_str leaves a top-level text bare, where py_repr would quote it.
  EXPECT_EQ(text::py_str(Json("plain")), "plain");
  EXPECT_EQ(text::py_str(Json(true)), "True");
}

TEST(Text, Truthiness) {
  // Any text that is not empty is true, whatever it says.
  EXPECT_TRUE(text::truthy(Json("False")));
  EXPECT_FALSE(text::truthy(Json("")));
  EXPECT_FALSE(text::truthy(Json(0)));
  EXPECT_TRUE(text::truthy(Json(0.5)));
  EXPECT_FALSE(text::truthy(Json()));
}

TEST(Text, PercentEncodeKeepsOnlyUnreservedAsciiAndAlsoSafe) {
  // The input is a std::string because one case holds a zero byte, which would end a C string
  // early.
  struct Case {
    std::string in;
    const char* also_safe;
    const char* out;
  } cases[] = {
      {"C++ AT&T/中", "/", "C%2B%2B%20AT%26T/%E4%B8%AD"},
      {"a/b~c", "", "a%2Fb~c"},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"天气", "", "%E5%A4%A9%E6%B0%94"},
      // Bytes above 0x7f are encoded even where a locale calls them letters (ä in Latin-1),
      // and also_safe never lets one through.
      {"\xe4\xff", "\xe4", "%E4%FF"},
      {std::string("a\0b", 3), "", "a%00b"},
      {"q=1&r=2", "=&", "q=1&r=2"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::percent_encode(c.in, c.also_safe), c.out) << c.out;
    // Decoding the expected text must give the input back, so each case checks both directions.
    EXPECT_EQ(text::percent_decode(c.out), c.in) << c.out;
  }
  // An incomplete or non-hex escape is passed through unchanged, not dropped or reported.
  EXPECT_EQ(text::percent_decode("50%"), "50%");
  EXPECT_EQ(text::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(text::percent_decode("%2f%2F"), "//");
}

TEST(ReplyNotJson, QuotesTheReplyWithoutParserInternals) {
  const std::string notice =
      "服务端没有配置 AI 后端（请设置 ZELVO_AI_URL、ZELVO_AI_KEY、ZELVO_AI_MODEL，或用 --ai-script 提供脚本回复），"
      "所以无法回答这个问题。";
  // The notice is shorter than the 200-character limit, so it is quoted in full, without the white
  // space around it.
  EXPECT_EQ(reply_not_json_message("  " + notice + "\n"), "AI 返回的内容不是有效的 JSON，AI 的回答是：" + notice);
  EXPECT_EQ(reply_not_json_message(" \n"), "AI 没有返回内容");

  // A long reply is cut after 200 characters, never inside one; broken bytes are replaced.
  std::string long_reply;
  for (int i = 0; i < 300; ++i) long_reply += "文";
  const std::string cut = reply_not_json_message(long_reply + "\xE6\x96");
  // 200 characters of three bytes each make 600 bytes. The broken bytes come after all 300
  // characters, so the cut removes them and only … follows.
  EXPECT_EQ(cut, "AI 返回的内容不是有效的 JSON，AI 的回答是：" + long_reply.substr(0, 600) + "…");
  const std::string broken = reply_not_json_message("答\xE6\x96");
  // make_valid_utf8 leaves valid text as it is, so equality shows that no broken byte is left in
  // the message.
  EXPECT_EQ(text::make_valid_utf8(broken), broken);
  EXPECT_NO_THROW((void)Json(broken).dump());
}
