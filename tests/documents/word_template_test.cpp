/*
 * Checks how a Word template's placeholders are found and given values, without opening a document
 * or reaching a service. The tokens found in a text feed a set of default rules over one shared
 * business record, and an AI answer, played here by small lambdas, is then laid over those
 * defaults. The remaining tests cover the fallback when that answer is unusable, the classing of
 * tokens as title or body, and the exact prompt text.
 */
#include "skills/word_generator/word_template.hpp"

#include "core/text.hpp"

#include <ctime>
#include <gtest/gtest.h>

using zelvo::Json;
using namespace zelvo::skills;

namespace {

// Today's local date, such as 2024-05-01. It is computed apart from the code under test, so a run
// that crosses midnight between the two can differ.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

std::string value_of(const zelvo::ooxml::TextMap& m, const std::string& token) {
  for (const auto& [k, v] : m)
    if (k == token) return v;
  return "<none>";
}

// The empty strings are deliberate: the blank summary makes {{summary}} fall back to the first
// section's "S1". The sections differ in what they hold, so an expected value shows which one it
// came from.
const Json kBusiness = Json::parse(R"({
  "title": "周报", "subtitle": "第十周", "document_type": "", "summary": "", "closing": "完",
  "sections": [
    {"heading": "背景", "summary": "S1", "paragraphs": ["P1"], "bullet_points": ["b1", "b2"]},
    {"heading": "计划", "summary": "", "paragraphs": [], "bullet_points": ["b3"]},
    {"heading": "风险", "summary": "", "paragraphs": [], "bullet_points": []}],
  "metadata": {"company": "某公司"}})");

}  // namespace

TEST(WordTemplate, FindsTokensOfBothForms) {
  // Tokens come back in order of first appearance, with inner padding kept because they must match
  // the document's text exactly. The second {{title}} is dropped, and {{}} and {{a b}} do not
  // count as placeholders.
  EXPECT_EQ(find_placeholders("报告：{{title}}（{{ date }}） <<date>> {{title}} {{}} {{a b}} {{项目.名称}}"),
            (std::vector<std::string>{"{{title}}", "{{ date }}", "<<date>>", "{{项目.名称}}"}));
  EXPECT_TRUE(find_placeholders("").empty());
}

TEST(WordTemplate, DefaultRules) {
  struct Case {
    const char* token;
    std::string want;
  } cases[] = {
      {"{{section1_title}}", "背景"},
      {"{{section9_title}}", "周报"},  // no ninth section: the document title
      {"{{section2_bullets}}", "b3"},
      {"{{section1_content}}", "背景\nS1\nP1\n- b1\n- b2"},
      {"{{subtitle}}", "第十周"},
      {"{{summary}}", "S1"},  // empty business summary: the first section's
      {"{{ date }}", today()},
      {"{{timeline}}", today()},  // literal substring match
      {"{{closing}}", "完"},
      {"{{bullets}}", "b1\nb2\nb3"},
      {"{{company}}", "某公司"},
      {"{{unknown}}", "<none>"},
  };
  std::vector<std::string> tokens;
  for (const auto& c : cases) tokens.push_back(c.token);
  const auto map = build_default_placeholder_map(tokens, kBusiness);
  for (const auto& c : cases) EXPECT_EQ(value_of(map, c.token), c.want) << c.token;
}

TEST(WordTemplate, AiMapIsSanitisedAndMergedOverDefaults) {
  const Json schema = {{"placeholders", Json::array({"{{title}}", "{{date}}"})}};
  auto ai = [](const std::string&, const std::string&) {
    // Each entry tests one rule: "Title" matches {{title}} despite its case and missing braces,
    // the empty date leaves the default in place, and {{other}} is dropped because the schema
    // lacks it. Two entries remain.
    return std::string(R"({"placeholders": {"Title": "A", "{{date}}": "", "{{other}}": "B"}})");
  };
  const auto m = build_template_mapping(schema, kBusiness, ai, {});
  EXPECT_EQ(value_of(m.placeholders, "{{title}}"), "A");
  EXPECT_EQ(value_of(m.placeholders, "{{date}}"), today());
  EXPECT_EQ(m.placeholders.size(), 2u);

  std::string console;
  auto bad = [](const std::string&, const std::string&) { return std::string("not json"); };
  const auto f = build_template_mapping(schema, kBusiness, bad, [&](const std::string& l) { console += l; });
  EXPECT_EQ(value_of(f.placeholders, "{{title}}"), "周报");
  EXPECT_TRUE(f.append_sections.empty());
  EXPECT_EQ(console.rfind("[WORD] 模板映射改用兜底策略: ", 0), 0u);

  bool asked = false;
  // With no placeholders there is nothing to ask, so the AI is skipped and all three business
  // sections are handed over for appending.
  auto none = build_template_mapping(Json{{"placeholders", Json::array()}}, kBusiness,
                                     [&](const std::string&, const std::string&) {
                                       asked = true;
                                       return std::string("{}");
                                     },
                                     {});
  EXPECT_FALSE(asked);
  EXPECT_EQ(none.append_sections.size(), 3u);
}

TEST(WordTemplate, TitleAndBodyPlaceholders) {
  for (const char* t : {"{{title}}", "{{sub_title}}", "{{标题}}"}) EXPECT_TRUE(is_title_placeholder(t)) << t;
  for (const char* t : {"{{content}}", "{{part_3}}", "{{chapter2}}", "{{正文}}"}) EXPECT_TRUE(is_body_placeholder(t)) << t;
  // {{party}} begins with "part" and still is no body token, so {{part_3}} cannot be matched by
  // that prefix alone.
  for (const char* t : {"{{date}}", "{{party}}", "{{company}}"}) EXPECT_FALSE(is_body_placeholder(t)) << t;
}

TEST(WordTemplate, MappingPromptCarriesSchemaAndBusinessAsCompactJson) {
  const auto [system, user] = build_template_mapping_prompt(Json{{"placeholders", Json::array({"{{t}}"})}},
                                                            Json{{"title", "周报"}});
  EXPECT_EQ(system.rfind("你是一名 Word 模板填充专家。", 0), 0u);
  EXPECT_NE(system.find("\n\n请只输出 JSON，格式如下：\n{\n  \"placeholders\": {"), std::string::npos);
  // The JSON sits on one line with a space after each colon, and Chinese text is left unescaped.
  EXPECT_EQ(user, "【模板结构】\n{\"placeholders\": [\"{{t}}\"]}\n\n【业务内容】\n{\"title\": \"周报\"}");
}
