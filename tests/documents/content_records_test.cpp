/*
 * Checks the helpers that bring loosely shaped JSON into fixed forms for strings, sections and
 * sheets, and those that render these forms back to plain text. The tests pass literal input
 * straight in and touch no files. Within a test, later checks may reuse earlier results: the
 * section test renders the very sections it has just normalised.
 */
#include "skills/document_core/content_records.hpp"

#include <gtest/gtest.h>

using zelvo::Json;
using namespace zelvo::skills;

TEST(ContentRecords, TextNormalisations) {
  // Null, false and 0 count as no text, yet true becomes the word "True", so a plain conversion to
  // string would fail here.
  EXPECT_EQ(normalize_text(Json()), "");
  EXPECT_EQ(normalize_text(Json(false)), "");
  EXPECT_EQ(normalize_text(Json(0)), "");
  EXPECT_EQ(normalize_text(Json(" a \n\t b ")), "a b");
  EXPECT_EQ(normalize_text(Json(true)), "True");
  // Request text loses all its spaces and its capitals, so keyword searches need not allow for
  // either.
  EXPECT_EQ(normalize_request_text(Json("No Template 用 模板")), "notemplate用模板");
  EXPECT_EQ(normalize_placeholder_name(Json("{{ Project-Name }}")), "project_name");
  EXPECT_EQ(normalize_placeholder_name(Json("project name")), "project_name");
  EXPECT_EQ(normalize_placeholder_name(Json("<<date>>")), "date");
}

TEST(ContentRecords, StringListSplitsAndDropsEmpty) {
  EXPECT_EQ(normalize_string_list(Json("a;b；c")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(normalize_string_list(Json("x\r\n\r\ny")), (std::vector<std::string>{"x", "y"}));
  // Items pass through text normalisation first: 0 and " " turn empty and drop out, while 12 stays
  // as "12".
  EXPECT_EQ(normalize_string_list(Json::array({"p", 0, 12, " "})), (std::vector<std::string>{"p", "12"}));
  // A bare number is neither text to split nor a list, so it gives an empty list and no error.
  EXPECT_TRUE(normalize_string_list(Json(5)).empty());
}

TEST(ContentRecords, SectionsFromLooseInput) {
  Json two = normalize_sections(Json::array({"背景", "计划"}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["heading"], "计划");
  EXPECT_TRUE(two[1]["paragraphs"].empty());

  Json s = normalize_sections(Json::array({{{"heading", "H"}, {"content", "第一段；第二段"}, {"bullets", "a;b"}},
                                           {{"heading", ""}, {"summary", ""}},
                                           7}));
  // Three items go in and one comes out: the section with blank fields and the number 7 are both
  // dropped.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["paragraphs"], Json::array({"第一段", "第二段"}));
  EXPECT_EQ(s[0]["bullet_points"], Json::array({"a", "b"}));

  // A single object stands for a list of one section, and its "overview" fills the summary.
  Json one = normalize_sections(Json{{"title", "T"}, {"overview", "O"}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["summary"], "O");
  EXPECT_EQ(render_section_text(s[0]), "H\n第一段\n第二段\n- a\n- b");

  Json business = {{"sections", two}, {"closing", "完"}};
  EXPECT_EQ(render_full_content(business), "背景\n\n计划\n\n完");
  // The second slide has neither title nor bullets, so it yields no section.
  EXPECT_EQ(slides_to_sections(Json::array({{{"title", "S"}, {"bullets", Json::array({"x"})}}, {{"x", 1}}})).size(), 1u);
}

TEST(ContentRecords, SheetNamesAndRows) {
  // The slash and both brackets each become an underscore, while the space stays; Excel forbids
  // those characters in sheet names.
  EXPECT_EQ(normalize_sheet_name(Json("Q1/Q2 [汇总]"), 1), "Q1_Q2 _汇总_");
  // Excel allows at most 31 characters in a sheet name.
  EXPECT_EQ(normalize_sheet_name(Json(std::string(40, 'x')), 1), std::string(31, 'x'));
  EXPECT_EQ(normalize_sheet_name(Json(""), 3), "Sheet3");

  auto [c1, r1] = normalize_rows(Json("姓名,年龄\n张三,20"), Json::array());
  // With no columns given, the first text line is not promoted to a header; it stays an ordinary
  // row.
  EXPECT_TRUE(c1.empty());
  EXPECT_EQ(r1, Json::parse(R"([["姓名","年龄"],["张三","20"]])"));

  auto [c2, r2] = normalize_rows(Json::parse(R"([{"姓名":"张三"},{"年龄":20}])"), Json::array());
  // Columns are the union of the keys of all rows, and a row without a key gets an empty string
  // there.
  EXPECT_EQ(c2, Json::parse(R"(["姓名","年龄"])"));
  EXPECT_EQ(r2, Json::parse(R"([["张三",""],["",20]])"));

  auto [c3, r3] = normalize_rows(Json::array({1, 2, 3}), Json::array());
  EXPECT_EQ(c3, Json::array({"内容"}));
  EXPECT_EQ(r3.size(), 3u);
  EXPECT_EQ(normalize_cell_value(Json::array({"a"})), R"(["a"])");
  EXPECT_EQ(normalize_cell_value(Json(" =SUM(A1) ")), "=SUM(A1)");
}

TEST(ContentRecords, SheetsFromLooseInput) {
  Json s = normalize_sheets(Json::parse(R"([{"key_value_pairs":{"收入":100}}, {}, {"notes":["a","b"]}])"));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["columns"], Json::parse(R"(["项目","值"])"));
  EXPECT_EQ(s[0]["rows"], Json::parse(R"([["收入",100]])"));
  // An empty sheet is kept, unlike an empty section, and is named by its position counted from 1.
  EXPECT_EQ(s[1]["sheet_name"], "Sheet2");
  EXPECT_TRUE(s[1]["rows"].empty());
  // Notes without rows are copied into numbered rows and also remain as notes.
  EXPECT_EQ(s[2]["rows"], Json::parse(R"([["要点1","a"],["要点2","b"]])"));
  EXPECT_EQ(s[2]["notes"], Json::parse(R"(["a","b"])"));

  Json big = {{"sheet_name", "S"}, {"columns", Json::array({"a"})}, {"rows", Json::array()}, {"notes", Json::array()}};
  for (int i = 0; i < 25; ++i) big["rows"].push_back(Json::array({i}));
  for (int i = 0; i < 8; ++i) big["notes"].push_back("n" + std::to_string(i));
  const std::string t = render_sheet_rows_as_text(big);
  // Sixteen lines have 15 breaks between them, so 15 of the 25 rows and the notes n5 to n7 are
  // cut.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 15);  // header, 10 rows, 5 remarks
  EXPECT_NE(t.find("备注: n4"), std::string::npos);
  EXPECT_EQ(t.find("备注: n5"), std::string::npos);

  Json from_sections = sections_to_sheets(Json::parse(R"([{"heading":"H","summary":"S","content":["p"],"bullets":["b"]}])"));
  EXPECT_EQ(from_sections[0]["rows"], Json::parse(R"([["摘要","S"],["说明1","p"],["要点1","b"]])"));
}
