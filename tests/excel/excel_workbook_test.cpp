// Workbooks the Excel generator writes, read back by openpyxl and converted by LibreOffice:
// fresh workbooks with the generated styles, and templates made by openpyxl, filled in place.
#include "excel_support.hpp"
#include "skills/excel_generator/excel_generator.hpp"

#include <gmock/gmock.h>
#include <zip.h>

#include <ctime>

using namespace zelvo;
using namespace zelvo::testing;
using zelvo::skills::ExcelGenerator;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// No AI in these tests: a request for one fails, as when the service cannot be reached.
ExcelGenerator offline_generator(int* asked = nullptr) {
  ExcelGenerator g;
  g.ask_ai = [asked](const std::string&, const std::string&) -> std::string {
    if (asked) ++*asked;
    throw std::runtime_error("AI 不可用");
  };
  g.console = [](const std::string&) {};
  return g;
}

std::string zip_entry(const fs::path& file, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!z) return "(no zip)";
  zip_stat_t st;
  std::string data;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    data.resize(st.size);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
  } else {
    data = "(missing)";
  }
  zip_discard(z);
  return data;
}

}  // namespace

class ExcelWorkbook : public ExcelFolder {};

TEST_F(ExcelWorkbook, FreshWorkbookReadBackByOpenpyxl) {
  int asked = 0;
  ExcelGenerator g = offline_generator(&asked);
  const Json request = Json::parse(R"J({
    "title": "Q3/销售:汇总?",
    "open_after_generate": false,
    "sheets": [
      {"sheet_name": "汇总", "summary": "第三季度", "columns": ["产品", "销量", "单价"],
       "rows": [["苹果", 12, 3.5], ["梨", 7, 2], ["合计", "=SUM(B5:B6)", "=cmd|' /c calc'!A0"],
                ["编号", 123456789012345678, "=WEBSERVICE(\"http://x\")"]],
       "notes": ["数据来自门店"]},
      {"sheet_name": "汇总", "rows": "一行文字"},
      {"name": "Q1/Q2 [明细]", "columns": ["说明"], "rows": [["这是一段很长很长的中文说明文字，用来检查列宽上限是否生效"]]}
    ]})J");
  const std::string status = g.execute(request);
  EXPECT_THAT(status, StartsWith("✅ 已生成 Excel 工作簿: Q3_销售_汇总__已生成_"));
  EXPECT_EQ(asked, 0);  // sheets given: no outline request
  const fs::path file = only_output();
  EXPECT_EQ(status, "✅ 已生成 Excel 工作簿: " + file.filename().string());

  const Json wb = read_workbook(file);
  ASSERT_EQ(wb["sheets"].size(), 3u);
  EXPECT_EQ(wb["sheets"][0]["name"], "汇总");
  EXPECT_EQ(wb["sheets"][1]["name"], "汇总_2");
  EXPECT_EQ(wb["sheets"][2]["name"], "Q1_Q2 _明细_");

  const Json& s = wb["sheets"][0];
  const Json& cells = s["cells"];
  EXPECT_EQ(cells["A1"]["value"], "汇总");
  EXPECT_TRUE(cells["A1"]["bold"]);
  EXPECT_EQ(cells["A1"]["size"], 14);
  EXPECT_EQ(cells["A2"]["value"], "第三季度");
  EXPECT_TRUE(cells["A2"]["italic"]);
  // header row 4: bold white on teal, thin border D0D7DE
  EXPECT_EQ(cells["A4"]["value"], "产品");
  EXPECT_TRUE(cells["A4"]["bold"]);
  EXPECT_EQ(cells["A4"]["fill"], "FF0F766E");
  EXPECT_EQ(cells["A4"]["color"], "FFFFFFFF");
  EXPECT_EQ(cells["A4"]["border"], "thin");
  EXPECT_EQ(cells["A4"]["border_color"], "FFD0D7DE");
  EXPECT_EQ(cells["A4"]["font"], "Microsoft YaHei");
  EXPECT_EQ(cells["A4"]["h"], "center");
  // numbers as numbers, formulas as formulas, outside-reaching formulas as text
  EXPECT_EQ(cells["B5"]["value"], 12);
  EXPECT_EQ(cells["B5"]["type"], "n");
  EXPECT_EQ(cells["C5"]["value"], 3.5);
  EXPECT_EQ(cells["B7"]["value"], "=SUM(B5:B6)");
  EXPECT_EQ(cells["B7"]["type"], "f");
  EXPECT_EQ(cells["C7"]["value"], "=cmd|' /c calc'!A0");
  EXPECT_EQ(cells["C7"]["type"], "s");
  EXPECT_EQ(cells["C8"]["type"], "s");
  EXPECT_EQ(cells["B8"]["value"], "123456789012345678");  // every digit kept
  EXPECT_EQ(cells["B5"]["border"], "thin");
  EXPECT_TRUE(cells["B5"]["wrap"]);
  EXPECT_EQ(s["filter"], "A4:C8");
  EXPECT_EQ(s["freeze"], "A5");
  EXPECT_THAT(s["merged"].dump(), HasSubstr("A1:C1"));
  EXPECT_EQ(cells["A10"]["value"], "备注");
  EXPECT_EQ(cells["A10"]["fill"], "FFE2E8F0");
  EXPECT_EQ(cells["A11"]["value"], "数据来自门店");
  EXPECT_EQ(cells["A11"]["fill"], "FFF8FAFC");
  // libxlsxwriter stores a width of n characters as n plus its cell padding (n.71…)
  auto width = [](const Json& w) { return static_cast<int>(w.get<double>()); };
  EXPECT_EQ(width(s["widths"]["A"]), 14);  // 数据来自门店: six wide characters + 2
  EXPECT_EQ(width(s["widths"]["B"]), 20);  // the 18-digit identifier + 2
  EXPECT_EQ(width(s["widths"]["C"]), 25);  // =WEBSERVICE("http://x") + 2

  const Json& plain = wb["sheets"][1];
  EXPECT_EQ(plain["cells"]["A3"]["value"], "内容");  // no summary row: the header is row 3
  EXPECT_EQ(plain["cells"]["A4"]["value"], "一行文字");
  EXPECT_EQ(width(wb["sheets"][2]["widths"]["A"]), 36);  // capped

  // LibreOffice opens it and calculates the formula (no stored result of 0 to show)
  const std::string csv = libreoffice_csv(file, dir_ / "lo");
  EXPECT_THAT(csv, HasSubstr("合计,19,"));
  EXPECT_THAT(csv, HasSubstr("=cmd|' /c calc'!A0"));
}

TEST_F(ExcelWorkbook, DefaultSheetWhenTheRequestHasNone) {
  ExcelGenerator g = offline_generator();
  // No sheets and an AI that fails: the content-preparation failure text.
  EXPECT_EQ(g.execute(Json{{"description", "做个表"}, {"open_after_generate", false}}),
            "❌ 整理 Excel 内容失败: AI 不可用");
  EXPECT_EQ(g.execute(Json{{"open_after_generate", false}}),
            "❌ 整理 Excel 内容失败: 没有可用于生成 Excel 的材料，请补充需求说明或正文内容。");
  g.ask_ai = [](const std::string&, const std::string&) { return std::string(R"({"title": "预算", "sheets": []})"); };
  EXPECT_THAT(g.execute(Json{{"description", "做个表"}, {"open_after_generate", false}}),
              StartsWith("✅ 已生成 Excel 工作簿: 预算_已生成_"));
  const Json wb = read_workbook(only_output());
  ASSERT_EQ(wb["sheets"].size(), 1u);
  EXPECT_EQ(wb["sheets"][0]["name"], "工作表1");
  EXPECT_EQ(wb["sheets"][0]["cells"]["A3"]["value"], "内容");
  EXPECT_EQ(wb["sheets"][0]["cells"]["A4"]["value"], "预算");
}

TEST_F(ExcelWorkbook, OutputNeverReplacesAFile) {
  // Files of the names the next seconds would give are already there.
  fs::create_directories(output_dir());
  std::vector<fs::path> taken;
  const std::time_t now = std::time(nullptr);
  for (int d = 0; d < 6; ++d) {
    std::time_t t = now + d;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%m%d_%H%M%S", &tm);
    taken.push_back(output_dir() / (std::string("报表_已生成_") + stamp + ".xlsx"));
    std::ofstream(taken.back()) << "keep me";
  }
  ExcelGenerator g = offline_generator();
  const std::string status = g.execute(Json{{"title", "报表"}, {"sheets", {"a"}}, {"open_after_generate", false}});
  EXPECT_THAT(status, HasSubstr(" (2).xlsx"));
  for (const fs::path& p : taken) EXPECT_EQ(read_file(p), "keep me");
  int files = 0;
  for (const auto& e : fs::directory_iterator(output_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 7);  // nothing temporary left behind
}

TEST_F(ExcelWorkbook, TemplateFilledInPlace) {
  fs::create_directories("templates");
  const fs::path tpl = fs::current_path() / "templates" / "周报模板.xlsx";
  int rc = 0;
  const std::string made = run_command("/usr/bin/python3 " + quoted(fixture("make_template.py")) + " " + quoted(tpl) + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << made;
  const std::string template_bytes = read_file(tpl);

  int asked = 0;
  ExcelGenerator g = offline_generator(&asked);
  const Json request = Json::parse(R"({
    "description": "基于 周报模板.xlsx 生成本周报表",
    "title": "第12周周报", "summary": "本周一切正常", "owner": "李雷",
    "open_after_generate": false,
    "sheets": [
      {"sheet_name": "报表", "columns": ["事项", "进度"], "rows": [["上线", "=1/2"]]},
      {"sheet_name": "明细", "columns": ["项", "数"], "rows": [["a", 1], ["b", 2]]}
    ]})");
  const std::string status = g.execute(request);
  EXPECT_THAT(status, StartsWith("✅ 已基于模板[周报模板.xlsx]生成 Excel 工作簿: 周报模板_已生成_"));
  EXPECT_EQ(asked, 1);  // one mapping request; it failed, so the defaults apply
  EXPECT_EQ(read_file(tpl), template_bytes);  // the template itself is only read
  const fs::path file = only_output();

  const Json wb = read_workbook(file);
  ASSERT_EQ(wb["sheets"].size(), 3u);
  const Json& report = sheet_of(wb, "报表");
  const Json& c = report["cells"];
  EXPECT_EQ(c["A1"]["value"], "第12周周报");  // shared string
  EXPECT_EQ(c["A6"]["value"], "第12周周报");
  EXPECT_THAT(c["A2"]["value"].get<std::string>(), HasSubstr("负责人 李雷"));  // inside a longer text
  EXPECT_THAT(c["A2"]["value"].get<std::string>(), Not(HasSubstr("{{")));
  EXPECT_EQ(c["A3"]["value"], "本周一切正常");  // merged cell
  EXPECT_THAT(report["merged"].dump(), HasSubstr("A3:C3"));
  EXPECT_EQ(c["C5"]["value"], "负责人：李雷");  // inline string
  EXPECT_EQ(c["B5"]["value"], 123);
  EXPECT_EQ(c["M1"]["value"], "{{far}}");  // no value for it: left as it is, and reported
  // the business sheet of the same name starts one blank row below the content (row 6)
  EXPECT_EQ(c["A8"]["value"], "报表");
  EXPECT_TRUE(c["A8"]["bold"]);
  EXPECT_EQ(c["A10"]["value"], "事项");
  EXPECT_EQ(c["A10"]["fill"], "FF0F766E");
  EXPECT_EQ(c["B11"]["value"], "=1/2");
  EXPECT_EQ(report["filter"], "A10:B11");
  EXPECT_EQ(report["freeze"], "A11");

  const Json& detail = sheet_of(wb, "明细");
  EXPECT_EQ(detail["cells"]["A3"]["value"], "项");
  EXPECT_EQ(detail["cells"]["B5"]["value"], 2);
  EXPECT_EQ(detail["filter"], "A3:B5");

  // the sheet without placeholders, its chart, image and drawing stay byte for byte
  for (const char* part : {"xl/worksheets/sheet2.xml", "xl/charts/chart1.xml", "xl/media/image1.png",
                           "xl/drawings/drawing1.xml", "xl/theme/theme1.xml"})
    EXPECT_EQ(zip_entry(file, part), zip_entry(tpl, part)) << part;
  EXPECT_TRUE(libreoffice_converts(file, dir_ / "lo"));
}

TEST_F(ExcelWorkbook, TemplateErrors) {
  ExcelGenerator g = offline_generator();
  EXPECT_EQ(g.execute(Json{{"template", "../secret/x.xlsx"}, {"sheets", {"a"}}, {"open_after_generate", false}}),
            "❌ 找不到指定模板文件: ../secret/x.xlsx");  // never read from outside the templates folder
  EXPECT_EQ(g.execute(Json{{"use_template", true}, {"template_required", true}, {"sheets", {"a"}}}),
            "❌ 已要求基于模板生成，但 templates 目录下没有可用的 Excel 模板。");
  // not required: a fresh workbook
  EXPECT_THAT(g.execute(Json{{"use_template", true}, {"sheets", {"a"}}, {"open_after_generate", false}}),
              StartsWith("✅ 已生成 Excel 工作簿: "));
  std::ofstream("templates/broken.xlsx") << "not a zip";
  EXPECT_EQ(g.execute(Json{{"template", "broken.xlsx"}, {"sheets", {"a"}}, {"open_after_generate", false}}),
            "❌ 执行失败，请检查控制台日志。原因: 无法打开模板工作簿 broken.xlsx: broken.xlsx 不是 Office Open XML "
            "文件（不是 zip 压缩包: Not a zip archive）");
}

TEST_F(ExcelWorkbook, ThroughZelvoCliSkill) {
  const std::string cli = std::string(ZELVO_BINARY_DIR) + "/src/app/zelvo-cli";
  const std::string data =
      R"({"title": "周报", "sheets": [{"sheet_name": "进度", "columns": ["事项", "数量"], "rows": [["上线", 3]]}], "open_after_generate": false})";
  int rc = 0;
  const std::string out = run_command("cd " + quoted(dir_) + " && ZELVO_DATA_DIR=" + quoted(dir_ / "data") + " " + cli +
                                          " skill excel_generator --data '" + data + "' 2>/dev/null",
                                      &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("✅ 已生成 Excel 工作簿: 周报_已生成_"));
  const Json wb = read_workbook(only_output());
  EXPECT_EQ(wb["sheets"][0]["name"], "进度");
  EXPECT_EQ(wb["sheets"][0]["cells"]["B4"]["value"], 3);
}
