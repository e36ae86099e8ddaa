// Sheet records, the worksheet layout, the formula guard, placeholders and the request
// decisions of the Excel generator, without any outside program.
#include "skills/excel_generator/cell_formula.hpp"
#include "skills/excel_generator/cell_value.hpp"
#include "skills/excel_generator/excel_generator.hpp"
#include "skills/excel_generator/excel_placeholders.hpp"
#include "skills/excel_generator/sheet_layout.hpp"
#include "skills/excel_generator/sheet_records.hpp"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::skills::excel;
using zelvo::skills::ExcelGenerator;

TEST(ExcelFormula, StoredAsFormulaOnlyWhenItStaysInsideTheWorkbook) {
  // The cases come in near pairs, so that a rule can be neither too loose nor too strict: a
  // bracket inside a string literal is plain text, but the same bracket within INDIRECT names
  // another workbook. Function names are matched without regard to case and behind an _xlfn.
  // prefix. Unbalanced brackets and open quotes are refused as well.
  struct Case {
    const char* text;
    bool formula;
  } cases[] = {
      {"=SUM(B2:B5)", true},
      {"=IF(A1>0,\"是\",\"否\")", true},
      {"='Q1 汇总'!A1*2", true},
      {"=\"[备注] a|b\"", true},  // brackets and bars inside a string literal are text
      {"=cmd|' /c calc'!A0", false},
      {"=[1]Sheet1!A1", false},
      {"='C:\\x\\[a.xlsx]S'!A1", false},
      {"=WEBSERVICE(\"http://x\")", false},
      {"=_xlfn.WEBSERVICE(\"http://x\")", false},
      {"=call(\"kernel32\",\"x\")", false},
      {"=REGISTER.ID(\"a\",\"b\")", false},
      {"=EXEC(\"calc\")", false},
      {"=IMAGE(\"https://x/a.png\")", false},
      {"=_xlfn.IMAGE(\"https://x/a.png\",\"a\")", false},
      {"=RTD(\"srv.prog\",,\"x\")", false},
      {"=indirect(\"[other.xlsx]Sheet1!A1\")", false},
      {"=INDIRECT(\"'C:\\\\x\\\\[a.xlsx]S'!A1\")", false},
      {"=INDIRECT(\"[\"&A1&\"]S!A1\")", false},
      {"=INDIRECT(\"B\"&ROW())", true},  // a reference inside the workbook
      {"=INDIRECT(\"'汇总'!A1:B2\")", true},
      {"=SUM(A1)&\"[备注]\"", true},  // brackets in text are fine without INDIRECT
      {"==== 总结 ====", false},  // banner text, not a formula
      {"=", false},
      {"=SUM(A1", false},
      {"=\"open", false},
      {"plain", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_storable_formula(c.text), c.formula) << c.text;
  // A refused formula is not dropped: the cell keeps its content, stored as text that will not be
  // calculated.
  EXPECT_EQ(stored_value(Json("=cmd|' /c calc'!A0")).kind, StoredKind::Text);
  EXPECT_EQ(stored_value(Json("=A1+1")).kind, StoredKind::Formula);
}

TEST(ExcelCellValue, NumbersStayNumbersUnlessTheyWouldLoseDigits) {
  EXPECT_EQ(stored_value(Json(42)).kind, StoredKind::Number);
  EXPECT_EQ(stored_value(Json(2.5)).number, 2.5);
  EXPECT_EQ(stored_value(Json(true)).kind, StoredKind::Boolean);
  // Excel keeps 15 significant digits and this number has 18, so storing it as a number would
  // change its tail. Long identifiers therefore become text with every digit intact.
  const StoredValue id = stored_value(Json(123456789012345678LL));
  EXPECT_EQ(id.kind, StoredKind::Text);
  EXPECT_EQ(id.text, "123456789012345678");
  EXPECT_EQ(stored_value(Json("123")).kind, StoredKind::Text);  // text stays text
}

TEST(ExcelSheetNames, NormalisedAndUnique) {
  // The slash and both square brackets, which Excel forbids in sheet names, each become one
  // underscore.
  EXPECT_EQ(normalize_sheet_name(Json("Q1/Q2 [汇总]"), 1), "Q1_Q2 _汇总_");
  // Excel allows at most 31 characters in a sheet name.
  EXPECT_EQ(normalize_sheet_name(Json(std::string(40, 'a')), 1), std::string(31, 'a'));
  EXPECT_EQ(normalize_sheet_name(Json(""), 3), "Sheet3");
  // Apostrophes are stripped from the ends. Here nothing is left, so the position supplies the
  // name, just as it does for an empty one.
  EXPECT_EQ(normalize_sheet_name(Json("''"), 2), "Sheet2");
  EXPECT_EQ(normalize_sheet_name(Json("'引号'"), 2), "引号");
  // The set carries over from call to call, so each expectation below depends on the names taken
  // before it.
  std::set<std::string> used;
  EXPECT_EQ(make_unique_sheet_name(Json("汇总"), 1, used), "汇总");
  EXPECT_EQ(make_unique_sheet_name(Json("汇总"), 2, used), "汇总_2");
  EXPECT_EQ(make_unique_sheet_name(Json("汇总"), 3, used), "汇总_3");
  EXPECT_EQ(make_unique_sheet_name(Json("SHEET"), 4, used), "SHEET");
  EXPECT_EQ(make_unique_sheet_name(Json("sheet"), 5, used), "sheet_2");  // case ignored
  const std::string long_name(31, 'x');
  // Called only to occupy the 31-character name; the result does not matter here.
  make_unique_sheet_name(Json(long_name), 6, used);
  // The suffix has to fit within the limit: the base is cut to 29 characters, and "_2" brings it
  // back to 31.
  EXPECT_EQ(make_unique_sheet_name(Json(long_name), 7, used), std::string(29, 'x') + "_2");
}

TEST(ExcelRecords, LooseSheetsBecomeRecords) {
  // One loose form per entry: comma-separated text, rows as objects, key-value pairs, notes alone,
  // an empty object, and rows of bare values. The expectations below follow the same order.
  Json s = normalize_sheets(Json::array({
      Json{{"name", "a"}, {"rows", "姓名,年龄\n张三,20"}},
      Json{{"rows", Json::array({Json{{"姓名", "张三"}}, Json{{"年龄", 20}}})}},
      Json{{"key_value_pairs", Json{{"收入", 100}}}},
      Json{{"notes", Json::array({"a", "b"})}},
      Json::object(),
      Json{{"rows", Json::array({1, 2, 3})}},
  }));
  ASSERT_EQ(s.size(), 6u);
  // The text's first line is not promoted to a header: it stays a row and the columns stay empty.
  // Values split from text remain strings, so "20" is not a number here.
  EXPECT_EQ(s[0]["rows"], Json::parse(R"([["姓名","年龄"],["张三","20"]])"));
  EXPECT_EQ(s[0]["columns"], Json::array());
  EXPECT_EQ(s[1]["columns"], Json::parse(R"(["姓名","年龄"])"));
  // The columns are the union of the keys in order of first appearance. A key that an object lacks
  // becomes an empty string, so every row has the same width, and 20 keeps its number type.
  EXPECT_EQ(s[1]["rows"], Json::parse(R"([["张三",""],["",20]])"));
  EXPECT_EQ(s[2]["columns"], Json::parse(R"(["项目","值"])"));
  EXPECT_EQ(s[2]["rows"], Json::parse(R"([["收入",100]])"));
  // Notes on their own also become labelled rows, so the sheet is not empty, and they are kept as
  // notes too.
  EXPECT_EQ(s[3]["rows"], Json::parse(R"([["要点1","a"],["要点2","b"]])"));
  EXPECT_EQ(s[3]["notes"], Json::parse(R"(["a","b"])"));
  // The fallback name counts from 1, so the fifth entry is Sheet5.
  EXPECT_EQ(s[4]["sheet_name"], "Sheet5");
  EXPECT_EQ(s[5]["columns"], Json::parse(R"(["内容"])"));
  const Json many = {{"sheet_name", "x"}, {"columns", {"c"}}, {"rows", Json::array()}, {"notes", Json::array()}};
  Json big = many;
  for (int i = 0; i < 25; ++i) big["rows"].push_back(Json::array({i}));
  for (int i = 0; i < 8; ++i) big["notes"].push_back("n" + std::to_string(i));
  const std::string text = render_sheet_rows_as_text(big);
  // Of 25 rows and 8 notes only 10 and 5 are rendered, which keeps the text short. With one
  // further line that makes 16 lines, and 16 joined lines hold 15 line breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 10 + 5 - 1);
}

TEST(ExcelLayout, TitleHeaderRowsFilterAndNotes) {
  const Json sheet = {{"sheet_name", "销售"},
                      {"summary", "说明"},
                      {"columns", {"A", "B"}},
                      {"rows", Json::array({Json::array({1, 2, 3}), Json::array({4})})},
                      {"notes", {"注意"}}};
  // The first row has three values for two columns, so the width of the sheet is 3. The filter and
  // the merged cells must cover that third column too.
  const SheetLayout l = layout_sheet(sheet, 1, "x");
  // title 1, summary 2, blank 3, header 4, rows 5-6, blank 7, label 8, note 9
  ASSERT_TRUE(l.auto_filter);
  EXPECT_EQ(l.auto_filter->first_row, 4);
  EXPECT_EQ(l.auto_filter->last_row, 6);
  EXPECT_EQ(l.auto_filter->last_col, 3);
  // The freeze position is the first row below the header in row 4, so that the header stays in
  // view while scrolling.
  EXPECT_EQ(l.freeze_row, 5);
  ASSERT_EQ(l.merges.size(), 3u);
  EXPECT_EQ(l.merges[0].row, 1);
  EXPECT_EQ(l.merges[0].last_col, 3);
  EXPECT_EQ(l.merges[2].row, 9);
  // Points just past the note in row 9, where a further block could start without overwriting this
  // one.
  EXPECT_EQ(l.next_row, 10);
  EXPECT_EQ(*l.cells.back().value, "注意");
  EXPECT_EQ(*l.cells[l.cells.size() - 2].value, "备注");

  // Without columns there is no header row, hence neither filter nor freeze. Starting at row 12
  // checks that positions are relative to the given start row.
  const SheetLayout plain = layout_sheet(Json{{"sheet_name", "p"}, {"rows", Json::array({Json::array({"x"})})}}, 12, "p");
  EXPECT_FALSE(plain.auto_filter);
  EXPECT_FALSE(plain.freeze_row);
  EXPECT_EQ(plain.cells.front().row, 12);
}

TEST(ExcelLayout, ColumnWidthsCountWideCharactersTwice) {
  // Widths are held between 10 and 36, so empty columns stay readable and long text cannot stretch
  // the sheet.
  EXPECT_EQ(column_width_for(50), 36);
  EXPECT_EQ(column_width_for(0), 10);
  EXPECT_EQ(column_width_for(3), 10);
  // Wide characters and the emoji count 2, others 1: "Q3销售a" is 2 + 4 + 1 = 7. Bytes that are not
  // valid UTF-8 count 1 each, so broken text still gets a width. The literal with \xFF is split
  // because a following "b" would be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::size_t>> lines = {
      {"abc", 3}, {"销售额", 6}, {"Q3销售a", 7}, {"😀x", 3}, {"é", 1}, {"a\xFF" "b", 3}, {"\xE4\xB8", 2}, {"", 0}};
  for (const auto& [line, width] : lines) EXPECT_EQ(display_width(line), width) << line;
  ColumnWidths w;
  w.add(1, Json("短\n一二三四五六七"));  // the longest line counts
  w.add(2, Json("一二三四五六七八九\r\nab"));
  w.add(3, Json(12345.5));
  w.add(3, Json("\n"));
  const auto widths = w.widths();
  ASSERT_EQ(widths.size(), 3u);
  // The longest line has seven wide characters, 7 × 2 = 14, and 2 of padding make 16. The next
  // column's nine give 18 + 2 = 20. The number in the third has 7 characters, and 7 + 2 = 9 is
  // raised to the minimum of 10.
  EXPECT_EQ(widths[0], 16);
  EXPECT_EQ(widths[1], 20);
  EXPECT_EQ(widths[2], 10);
}

TEST(ExcelPlaceholders, DiscoveryDefaultsAndSanitising) {
  // The repeated {{title}} is reported once, and a name with a space inside it is not a
  // placeholder, though spaces around a name are allowed and kept.
  EXPECT_EQ(find_placeholders("报告：{{title}}（{{ date }}）<<负责人>> {{title}} {{ bad name }}"),
            (std::vector<std::string>{"{{title}}", "{{ date }}", "<<负责人>>"}));
  EXPECT_TRUE(find_placeholders("").empty());

  const Json business = {{"title", "周报"},
                         {"summary", ""},
                         {"sheets", Json::array({Json{{"sheet_name", "收入"}, {"summary", "月度"}, {"columns", {"月", "额"}},
                                                      {"rows", Json::array()}, {"notes", Json::array()}}})},
                         {"metadata", {{"company", "某公司"}}}};
  const Json m = build_default_placeholder_map(
      {"{{title}}", "{{sheet1_name}}", "{{t1_header}}", "{{sheet9_title}}", "{{summary}}", "{{timeline}}",
       "{{profile}}", "{{company}}", "{{unknown}}", "{{sheet_names}}"},
      business);
  EXPECT_EQ(m["{{title}}"], "周报");
  EXPECT_EQ(m["{{sheet1_name}}"], "收入");
  // The sheet's columns are joined with line breaks, so one cell can hold the whole header.
  EXPECT_EQ(m["{{t1_header}}"], "月\n额");
  EXPECT_EQ(m["{{sheet9_title}}"], "周报");  // no ninth sheet: the workbook title
  EXPECT_EQ(m["{{summary}}"], "月度");        // empty business summary: the first sheet's
  EXPECT_EQ(m["{{timeline}}"], today_text());
  EXPECT_EQ(m["{{profile}}"], "周报");
  EXPECT_EQ(m["{{company}}"], "某公司");
  // An unknown token gets no entry at all, not an empty value.
  EXPECT_FALSE(m.contains("{{unknown}}"));
  EXPECT_EQ(m["{{sheet_names}}"], "收入");

  // Keys are matched loosely to the known tokens, so "Title" becomes {{title}}. Empty values and
  // tokens that were not asked for are left out, so they cannot overwrite a default when the maps
  // are merged.
  const Json s = sanitize_placeholder_map({"{{title}}", "{{date}}"},
                                          Json{{"Title", "A"}, {"{{date}}", ""}, {"{{other}}", "B"}});
  EXPECT_EQ(s, Json({{"{{title}}", "A"}}));

  const Json seq = {{"{{a}}", "x {{b}}"}, {"{{b}}", "y"}};
  // Replacements run one after another on the changed text: {{a}} becomes "x {{b}}", and the later
  // {{b}} entry turns that into "x y". The flag tells whether anything was replaced.
  EXPECT_EQ(replace_text_tokens("{{a}}", seq), std::make_pair(std::string("x y"), true));
  EXPECT_EQ(replace_text_tokens("none", seq).second, false);
}

TEST(ExcelPlaceholders, MappingFallsBackToDefaultsWhenTheAiFails) {
  const Json schema = {{"placeholders", {"{{title}}", "{{date}}"}}, {"sheet_samples", Json::array()}};
  const Json business = {{"title", "T"}, {"sheets", Json::array()}, {"metadata", Json::object()}};
  std::vector<std::string> logged;
  auto log = [&](const std::string& l) { logged.push_back(l); };
  // An answer that is not JSON must not fail the whole request: the default values are returned,
  // and the reason goes to the log as a single line.
  const Json fallback = build_template_mapping(
      schema, business, [](const std::string&, const std::string&) -> std::string { return "not json"; }, log);
  EXPECT_EQ(fallback["{{title}}"], "T");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[EXCEL] 模板映射改用兜底策略: ", 0), 0u);
  int asked = 0;
  const Json none = build_template_mapping(Json{{"placeholders", Json::array()}}, business,
                                           [&](const std::string&, const std::string&) {
                                             ++asked;
                                             return std::string("{}");
                                           },
                                           log);
  // With no placeholders in the template the result is empty and the AI is never called.
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(asked, 0);
  // The JSON is found even when the model wraps it in a code fence and puts a sentence in front.
  EXPECT_EQ(extract_json_block("好的：\n```json\n{\"a\": 1}\n```"), Json({{"a", 1}}));
}

TEST(ExcelRequest, TemplateDecisionAndNames) {
  ExcelGenerator g;
  // The cases show the order of precedence: use_template wins over no_template, and an explicit
  // no_template of false counts as a yes. A blank or "none" template name is a no. Otherwise the
  // description decides, and there a refusal wins over a file name mentioned beside it.
  struct Case {
    const char* request;
    bool use;
  } cases[] = {
      {R"({"use_template": "yes", "no_template": true})", true},
      {R"({"no_template": false})", true},
      {R"({"template": "none"})", false},
      {R"({"template": "   "})", false},
      {R"({"description": "不要模板，参考 weekly.xlsx"})", false},
      {R"({"description": "按 报告模板.xlsx 生成"})", true},
      {R"({"description": "按 Report.XLSX 生成"})", false},
      {R"({"description": "请套用模板生成"})", true},
      {R"({"description": "做一个 blank workbook"})", false},
      {R"({"description": "生成周报"})", false},
      {R"({"use_template": "TRUE"})", false},  // in neither truth set: not given
  };
  for (const Case& c : cases) EXPECT_EQ(g._should_use_template(Json::parse(c.request)), c.use) << c.request;
  EXPECT_EQ(ExcelGenerator::_sanitize_filename_component(Json("Q3/销售:汇总?")), "Q3_销售_汇总_");
  // Dots and spaces are trimmed from the ends; when nothing remains, the default name is used, so
  // a file name is never empty.
  EXPECT_EQ(ExcelGenerator::_sanitize_filename_component(Json(" .. ")), "AI表格");
  // The title is the description up to the first Chinese full stop. The next case shows that an
  // ASCII dot does not end it, so "v1.2" stays whole.
  EXPECT_EQ(ExcelGenerator::_infer_title(Json{{"description", "月度预算表。包含三项"}}, Json::array()), "月度预算表");
  EXPECT_EQ(ExcelGenerator::_infer_title(Json{{"description", "v1.2 版本清单"}}, Json::array()), "v1.2 版本清单");
  EXPECT_EQ(ExcelGenerator::_infer_title(Json::object(), Json::array()), "AI生成工作簿");
  // Keys are lowercased with underscores for spaces, and values are trimmed, so "Project Name" can
  // fill a {{project_name}} slot. The request's own "sheets" field and the numeric value do not
  // become metadata.
  const Json meta = ExcelGenerator::_extract_metadata(Json{{"Project Name", " 甲 "}, {"sheets", "x"}, {"n", 3}});
  EXPECT_EQ(meta, Json({{"project_name", "甲"}}));
}
