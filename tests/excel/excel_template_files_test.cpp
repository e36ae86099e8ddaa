// Excel templates of the shapes other programs save (tests/fixtures/excel/make_corpus.py):
// placeholders anywhere in the workbook, namespace-prefixed XML, rich text, a large shared
// string, files that cannot be templates, a workbook without styles, macro-enabled,
// template and signed files. Results are read back by openpyxl and LibreOffice.
#include "excel_support.hpp"
#include "skills/excel_generator/excel_generator.hpp"

#include <gmock/gmock.h>
#include <zip.h>

using namespace zelvo;
using namespace zelvo::testing;
using zelvo::skills::ExcelGenerator;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The entries of a zip file by name ("(missing)" for an absent one).
std::string entry_of(const fs::path& file, const std::string& name) {
  // libzip reports failures by return value, so a file that cannot be opened gives "(no zip)" and
  // an absent entry "(missing)". Both turn up as plain text in a failed comparison instead of
  // ending the test run.
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!z) return "(no zip)";
  std::string data = "(missing)";
  zip_stat_t st;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    // The stat size is the uncompressed length, so a buffer of st.size bytes takes the whole entry
    // in one read.
    data.assign(st.size, '\0');
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
  }
  // Discarding closes the archive without writing anything back, which suits an archive opened
  // read-only.
  zip_discard(z);
  return data;
}

// Lists the names in archive order; a file that cannot be opened gives an empty list.
std::vector<std::string> entry_names(const fs::path& file) {
  int err = 0;
  std::vector<std::string> out;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  // The name libzip returns belongs to the archive, so it is copied into a string before the
  // archive is discarded.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) out.emplace_back(zip_get_name(z, i, 0));
  zip_discard(z);
  return out;
}

// The corpus is made once for the suite and shared, while ExcelFolder gives each test its own
// working folder. Templates are copied out of the corpus before use, so a test can still compare
// its output with the untouched source.
class ExcelTemplateFiles : public ExcelFolder {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time from sharing, or deleting, each
    // other's corpus.
    corpus_ = new fs::path(fs::temp_directory_path() / ("zelvo-excel-corpus-" + std::to_string(::getpid())));
    int rc = 0;
    const std::string out =
        run_command("/usr/bin/python3 " + quoted(fixture("make_corpus.py")) + " " + quoted(*corpus_) + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*corpus_, ec);
    delete corpus_;
  }

  // Fills templates/<name> (copied from the corpus) with the request; returns the status.
  std::string fill(const std::string& name, Json request = Json::object()) {
    // The relative path lands in the test's own folder because ExcelFolder::SetUp has made that
    // the current directory.
    fs::create_directories("templates");
    fs::copy_file(*corpus_ / name, fs::path("templates") / name, fs::copy_options::overwrite_existing);
    ExcelGenerator g;
    // A failing AI keeps the result repeatable: what ends up in the placeholders comes from the
    // request and the generator's own defaults.
    g.ask_ai = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("AI 不可用"); };
    // Lines add up over several fills in one test, so a check on the console may match output of
    // an earlier fill.
    g.console = [this](const std::string& line) { console += line + "\n"; };
    // The template name and the open flag overwrite whatever the caller passed, while title and
    // sheets are filled in just when absent. A test therefore passes only the fields it is about.
    request["template"] = name;
    request["open_after_generate"] = false;
    if (!request.contains("title")) request["title"] = "月报";
    if (!request.contains("sheets"))
      request["sheets"] = Json::parse(R"([{"sheet_name": "附表", "columns": ["项", "数"], "rows": [["a", 1]]}])");
    return g.execute(request);
  }
  // The file name follows the last ": " of a success status: "…工作簿: wide_已生成_….xlsx" gives
  // "wide_已生成_….xlsx". A failure status contains ": " as well, so assert the success prefix before
  // calling this.
  fs::path output_of(const std::string& status) { return output_dir() / status.substr(status.rfind(": ") + 2); }
  fs::path source(const std::string& name) const { return *corpus_ / name; }

  static fs::path* corpus_;
  std::string console;
};

fs::path* ExcelTemplateFiles::corpus_ = nullptr;

TEST_F(ExcelTemplateFiles, EveryCellOfEverySheetIsFilledAndTheRestReported) {
  const std::string status = fill("wide.xlsx");
  ASSERT_THAT(status, StartsWith("✅ 已基于模板[wide.xlsx]生成 Excel 工作簿: wide_已生成_"));
  const Json wb = read_workbook(output_of(status));
  const Json& first = sheet_of(wb, "S1")["cells"];
  EXPECT_EQ(first["A1"]["value"], "月报");
  EXPECT_EQ(first["A41"]["value"], "标题：月报");  // below row 40
  EXPECT_EQ(first["M1"]["value"], "月报");         // column 13
  EXPECT_EQ(sheet_of(wb, "S11")["cells"]["A1"]["value"], "月报");  // the eleventh sheet
  // The request has no field named nobody, so the placeholder stays in its cell and is counted in
  // the warning.
  EXPECT_EQ(first["B2"]["value"], "{{nobody}}");
  EXPECT_THAT(console, HasSubstr("⚠️ [EXCEL] 模板中有 1 个占位符未填充: {{nobody}}"));
}

TEST_F(ExcelTemplateFiles, NamespacePrefixedWorkbookIsReadByNamespace) {
  const std::string status = fill("prefixed.xlsx", {{"summary", "本月平稳"}});
  ASSERT_THAT(status, StartsWith("✅ 已基于模板[prefixed.xlsx]"));
  const fs::path out = output_of(status);
  const Json wb = read_workbook(out);
  // One sheet comes from the template, the other is the default 附表 that fill adds.
  ASSERT_EQ(wb["sheets"].size(), 2u);
  const Json& c = sheet_of(wb, "汇总")["cells"];
  EXPECT_EQ(c["A1"]["value"], "月报");  // shared string
  EXPECT_EQ(c["A2"]["value"], "摘要：本月平稳");  // inline string
  EXPECT_EQ(c["B1"]["value"], 7);
  EXPECT_EQ(sheet_of(wb, "附表")["cells"]["A3"]["value"], "项");
  // Changed parts keep the writer's prefix.
  EXPECT_THAT(entry_of(out, "xl/workbook.xml"), HasSubstr("<x:sheet name=\"附表\""));
  EXPECT_THAT(libreoffice_csv(out, dir_ / "lo"), HasSubstr("月报"));
}

// The placeholder sits in a bold run between two others. The raw XML is checked because the cell
// value openpyxl returns is the joined text, which would not show a lost run.
TEST_F(ExcelTemplateFiles, RichTextKeepsItsRunsAndSheetsThatOnlyShowItStayByteForByte) {
  const std::string status = fill("rich.xlsx", {{"owner", "李雷"}});
  ASSERT_THAT(status, StartsWith("✅ 已基于模板[rich.xlsx]"));
  const fs::path out = output_of(status);
  const std::string sst = entry_of(out, "xl/sharedStrings.xml");
  EXPECT_THAT(sst, HasSubstr("<r><t xml:space=\"preserve\">负责人 </t></r>"));
  EXPECT_THAT(sst, HasSubstr("<r><rPr><b/><sz val=\"11\"/></rPr><t xml:space=\"preserve\">李雷</t></r>"));
  EXPECT_THAT(sst, HasSubstr("<r><rPr><i/><sz val=\"11\"/></rPr><t>。</t></r>"));
  // Cells point to a shared string by index, so changing the text under the same index leaves the
  // sheet part untouched.
  EXPECT_EQ(entry_of(out, "xl/worksheets/sheet1.xml"), entry_of(source("rich.xlsx"), "xl/worksheets/sheet1.xml"));
  const Json wb = read_workbook(out);
  EXPECT_EQ(sheet_of(wb, "报表")["cells"]["A1"]["value"], "负责人 李雷。");
  EXPECT_EQ(sheet_of(wb, "报表")["cells"]["A2"]["value"], "月报");
  EXPECT_THAT(libreoffice_csv(out, dir_ / "lo"), HasSubstr("负责人 李雷。"));
}

TEST_F(ExcelTemplateFiles, OneLargeSharedStringShownByManyCellsIsReplacedOnce) {
  const std::string status = fill("big.xlsx");
  ASSERT_THAT(status, StartsWith("✅ 已基于模板[big.xlsx]"));
  const fs::path out = output_of(status);
  EXPECT_EQ(entry_of(out, "xl/worksheets/sheet1.xml"), entry_of(source("big.xlsx"), "xl/worksheets/sheet1.xml"));
  const std::string sst = entry_of(out, "xl/sharedStrings.xml");
  EXPECT_THAT(sst, HasSubstr(">月报 长文本长文本"));
  EXPECT_THAT(sst, Not(HasSubstr("{{title}}")));
  // The end of the part is checked too, so a long string cut short would be noticed.
  EXPECT_THAT(sst, EndsWith("长文本</t></si></sst>"));
}

// Each refusal must come back as a status naming the reason, not as an exception out of execute.
TEST_F(ExcelTemplateFiles, FilesThatCannotBeTemplatesSayWhatTheyAre) {
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"dup.xlsx", "dup.xlsx 中有两个同名的部件 xl/worksheets/sheet1.xml"},
      {"strict.xlsx", "是严格 Open XML (Strict) 格式的工作簿，不能用作模板"},
      {"book.xlsb", "是二进制工作簿 (.xlsb)，不能用作模板"},
      {"encrypted.xlsx", "encrypted.xlsx 受密码保护（已加密），无法作为模板读取"},
      {"legacy.xls", "legacy.xls 是旧版二进制 Office 文件"},
  };
  for (const auto& c : cases) {
    const std::string status = fill(c.file);
    EXPECT_THAT(status, StartsWith("❌ 执行失败，请检查控制台日志。原因: ")) << c.file;
    EXPECT_THAT(status, HasSubstr(c.reason)) << c.file;
  }
  // The folder may not exist after refused runs, and is_empty throws on a missing path, so
  // existence is tested first. A missing or an empty folder passes.
  EXPECT_FALSE(fs::exists(output_dir()) && !fs::is_empty(output_dir()));
}

TEST_F(ExcelTemplateFiles, WorkbookWithoutStylesGetsAStylesPart) {
  const std::string status = fill("nostyles.xlsx");
  ASSERT_THAT(status, StartsWith("✅ 已基于模板[nostyles.xlsx]"));
  const fs::path out = output_of(status);
  const Json wb = read_workbook(out);
  EXPECT_EQ(sheet_of(wb, "Sheet")["cells"]["A1"]["value"], "月报");
  // The header colour can only be read back if the added sheet's cells refer to styles that exist
  // in the new part.
  EXPECT_EQ(sheet_of(wb, "附表")["cells"]["A3"]["fill"], "FF0F766E");  // the header style
  EXPECT_THAT(entry_of(out, "[Content_Types].xml"), HasSubstr("spreadsheetml.styles+xml"));
  EXPECT_TRUE(libreoffice_converts(out, dir_ / "lo"));
}

TEST_F(ExcelTemplateFiles, MacroTemplateAndSignedInputsComeOutAsFilesOftheirKind) {
  // Macro-enabled: the macros stay, and so does the kind in the name.
  std::string status = fill("macro.xlsm");
  ASSERT_THAT(status, StartsWith("✅ 已基于模板[macro.xlsm]生成 Excel 工作簿: macro_已生成_"));
  EXPECT_THAT(status, EndsWith(".xlsm"));
  fs::path out = output_of(status);
  // The content type must agree with the .xlsm extension, since Excel refuses a workbook where the
  // two differ.
  EXPECT_THAT(entry_of(out, "[Content_Types].xml"), HasSubstr("application/vnd.ms-excel.sheet.macroEnabled.main+xml"));
  EXPECT_EQ(entry_of(out, "xl/vbaProject.bin"), "VBA-PROJECT-BYTES");
  EXPECT_EQ(sheet_of(read_workbook(out), "Sheet")["cells"]["A1"]["value"], "月报");

  // A template becomes a workbook.
  status = fill("form.xltx");
  ASSERT_THAT(status, StartsWith("✅ 已基于模板[form.xltx]生成 Excel 工作簿: form_已生成_"));
  EXPECT_THAT(status, EndsWith(".xlsx"));
  out = output_of(status);
  // The kind is recorded in the content type as well as in the extension, so renaming .xltx to
  // .xlsx would not be enough.
  const std::string types = entry_of(out, "[Content_Types].xml");
  EXPECT_THAT(types, HasSubstr("spreadsheetml.sheet.main+xml"));
  EXPECT_THAT(types, Not(HasSubstr("template.main")));
  EXPECT_TRUE(libreoffice_converts(out, dir_ / "lo"));

  // A signature no longer matches the filled content: it is taken out, with a log line.
  status = fill("signed.xlsx");
  ASSERT_THAT(status, StartsWith("✅ 已基于模板[signed.xlsx]"));
  out = output_of(status);
  // A signature leaves traces in three places: its own parts, the package relationships and the
  // content types. A leftover reference would point to a part that is gone.
  for (const std::string& name : entry_names(out)) EXPECT_THAT(name, Not(StartsWith("_xmlsignatures/")));
  EXPECT_THAT(entry_of(out, "_rels/.rels"), Not(HasSubstr("digital-signature")));
  EXPECT_THAT(entry_of(out, "[Content_Types].xml"), Not(HasSubstr("/_xmlsignatures/sig1.xml")));
  EXPECT_THAT(console, HasSubstr("[EXCEL] 模板带有数字签名，填充后签名不再有效，已移除签名"));
  EXPECT_EQ(sheet_of(read_workbook(out), "Sheet")["cells"]["A1"]["value"], "月报");
}

}  // namespace
