#include "rpa_engine/steps/key_tokens.hpp"

#include <gtest/gtest.h>

namespace zelvo::rpa_engine {
namespace {

// Each piece written as "t:combination" for tokens and "x:text" for literal text.
std::vector<std::string> shape(const std::string& keys) {
  std::vector<std::string> out;
  for (const auto& p : parse_key_tokens(keys)) out.push_back(p.is_token ? "t:" + p.combination : "x:" + p.text);
  return out;
}

TEST(KeyTokens, Table) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"abc{Enter}", V{"x:abc", "t:Enter"}},
      {"{Ctrl}{a}", V{"t:Control+a"}},
      {"{Ctrl}a", V{"t:Control", "x:a"}},
      {"{Ctrl}{Shift}{Tab}", V{"t:Control+Shift", "t:Tab"}},
      {"{Win}{Del}{Esc}{Ins}", V{"t:Meta+Delete", "t:Escape+Insert"}},
      {"{Ctrl+c}", V{"t:Control+c"}},
      {"a{1}b", V{"x:a{1}b"}},              // a digit does not start a token
      {"{ab", V{"x:{ab"}},                   // no closing brace
      {"", V{}},
      {"价格{Tab}", V{"x:价格", "t:Tab"}},
      {"{x{y}", V{"t:x{y"}},                 // anything but "}" inside a token
      {"{1}{Enter}", V{"t:1+Enter"}},        // two pieces beginning with "{" pair up
  };
  for (const auto& [keys, want] : cases) EXPECT_EQ(shape(keys), want) << keys;
}

TEST(KeyTokens, SubstitutedValuesAreLiteralPieces) {
  using V = std::vector<std::string>;
  const auto shape_of = [](const std::vector<InjectedPiece>& pieces) {
    V out;
    for (const auto& p : parse_key_tokens(pieces)) out.push_back(p.is_token ? "t:" + p.combination : "x:" + p.text);
    return out;
  };
  EXPECT_EQ(shape_of({{"{Ctrl}{a}", false}, {"{Win}r", true}, {"{Enter}", false}}),
            (V{"t:Control+a", "x:{Win}r", "t:Enter"}));
  // A value never pairs up with a written token, nor two values with each other.
  EXPECT_EQ(shape_of({{"{Ctrl}", false}, {"{a}", true}}), (V{"t:Control", "x:{a}"}));
  EXPECT_EQ(shape_of({{"x", false}, {"", true}, {"{Tab}", false}}), (V{"x:x", "t:Tab"}));
  // Text around a value is typed with it, as one piece.
  EXPECT_EQ(shape_of({{"no.", false}, {"{1}", true}, {"-a{Enter}", false}}), (V{"x:no.{1}-a", "t:Enter"}));
  const std::vector<InjectedPiece> written = {{"ab{Ctrl}{c}", false}};
  EXPECT_EQ(shape_of(written), shape("ab{Ctrl}{c}"));
}

TEST(KeyTokens, MaskKeepsTokensOnly) {
  EXPECT_EQ(mask_key_text(parse_key_tokens("s3cret{Enter}")), "******{Enter}");
  EXPECT_EQ(mask_key_text(parse_key_tokens("{Ctrl}{a}pw")), "{Ctrl+a}******");
}

}  // namespace
}  // namespace zelvo::rpa_engine
