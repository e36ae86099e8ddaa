/*
 * Pins down how a loose JSON request becomes decisions: whether to use a template, which file that
 * is, what text, metadata and title to take from it, and what the output is called. Most checks
 * are pure calls on literal requests. The template tests also build a temporary folder, and
 * settle_template reports through the returned name, path and error, plus an optional callback for
 * log lines.
 */
#include "skills/document_core/doc_request.hpp"

#include "core/temp_dir.hpp"  // tests/core

#include <fstream>
#include <gtest/gtest.h>

using zelvo::Json;
using namespace zelvo::skills;
namespace fs = std::filesystem;

TEST(DocRequest, TruthValuesAreExact) {
  for (const Json& v : {Json(true), Json(1), Json("1"), Json("ON"), Json("on"), Json("Yes"), Json("yes"), Json("True"),
                        Json("true")})
    EXPECT_TRUE(is_truthy(v)) << v.dump();
  for (const Json& v : {Json(false), Json(0), Json("0"), Json("No"), Json("no"), Json("OFF"), Json("off"),
                        Json("False"), Json("false")})
    EXPECT_TRUE(is_falsy(v)) << v.dump();
  // The accepted spellings are a fixed list, not a comparison without case: "ON" and "True" pass,
  // "TRUE" and "YES" do not. Such values are neither true nor false, so a caller must handle a
  // third outcome and cannot treat "not truthy" as "falsy".
  for (const Json& v : {Json("TRUE"), Json("YES"), Json(2), Json(), Json("x")}) {
    EXPECT_FALSE(is_truthy(v)) << v.dump();
    EXPECT_FALSE(is_falsy(v)) << v.dump();
  }
}

TEST(DocRequest, TemplateDecision) {
  const auto& k = word_kind();
  // Explicit fields come before wording: use_template "yes" wins over no_template true, and
  // no_template false is enough for a yes. Without such fields the text decides, and there a mere
  // reference to a file, as in the Report.DOCX row, does not ask for a template.
  struct Case {
    const char* request;
    bool want;
  } cases[] = {
      {R"({"use_template":"yes","no_template":true})", true},
      {R"({"no_template":false})", true},
      {R"({"template":"none"})", false},
      {R"({"template":"   "})", false},
      {R"({"description":"用报告模板.docx 写"})", true},
      {R"({"description":"不要模板，参考 weekly.docx"})", false},
      {R"({"description":"参考 Report.DOCX"})", false},
      {R"({"description":"请使用模板写周报"})", true},
      {R"({"description":"blank doc please"})", false},
      {R"({"description":"写周报"})", false},
      // The rendered content belongs to the material text.
      {R"({"sections":["使用模板"]})", true},
      {R"({"sections":["不要模板"],"description":"参考 weekly.docx"})", false},
      {R"({"slides":[{"title":"t","bullets":["按模板写"]}]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_use_template(k, Json::parse(c.request)), c.want) << c.request;
  const auto& x = excel_kind();
  // For a workbook the wording may sit in a cell, so the rendered rows are searched as well.
  EXPECT_TRUE(should_use_template(x, Json::parse(R"({"sheets":[{"sheet_name":"s","rows":[["使用模板"]]}]})")));
  EXPECT_FALSE(should_use_template(x, Json::parse(R"({"sections":[{"heading":"周报","summary":"不要模板"}],"description":"参考 weekly.xlsx"})")));
}

TEST(DocRequest, TemplateFileResolution) {
  zelvo::test::TempDir dir;
  const auto& k = word_kind();
  auto touch = [&](const std::string& n) { std::ofstream(dir.path() / n) << "x"; };
  touch("a.docx");
  touch("B.docx");
  // This name has the form of the lock files Office leaves beside an open document, and the next
  // line adds a folder with a document's extension. Neither is a usable template.
  touch("~$lock.docx");
  fs::create_directories(dir.path() / "folder.docx");
  // A named generic default that is missing falls back to the first file in code-point order.
  auto c = settle_template(k, Json{{"template_file", "template.docx"}}, dir.path(), {});
  // By code point "B" (0x42) comes before "a" (0x61); an order that ignores case would pick
  // a.docx.
  EXPECT_EQ(c.name, "B.docx");
  EXPECT_TRUE(c.error.empty());
  // A named template that is missing is an error.
  c = settle_template(k, Json{{"description", "按 报告模板.docx 写"}}, dir.path(), {});
  // A file name found in the free description counts as named, so no other file is silently used
  // in its place, unlike the generic template.docx above.
  EXPECT_EQ(c.error, "❌ 找不到指定模板文件: 报告模板.docx");
  // Case-insensitive only when exactly one file matches.
  c = settle_template(k, Json{{"template", "A.DOCX"}}, dir.path(), {});
  EXPECT_EQ(c.name, "a.docx");
  // These two names are separate files only on a file system that tells case apart. "DUP.docx"
  // then matches both and neither exactly, so the choice is ambiguous and ends in an error.
  touch("Dup.docx");
  touch("dup.docx");
  c = settle_template(k, Json{{"template", "DUP.docx"}}, dir.path(), {});
  EXPECT_FALSE(c.error.empty());
  // Paths are refused, not followed.
  for (const char* bad : {"../a.docx", "sub/a.docx", "..\\a.docx", ".", ".."})
    EXPECT_FALSE(find_template_file(dir.path(), bad).has_value()) << bad;
  // The folder does exist, so existence alone is not enough: the match must be a file.
  EXPECT_FALSE(find_template_file(dir.path(), "folder.docx").has_value());
}

TEST(DocRequest, RequiredTemplateAndFallback) {
  zelvo::test::TempDir dir;
  std::vector<std::string> lines;
  // The folder is empty in both calls. A demanded template, here given as the string "true", makes
  // that an error; without the demand the result has neither error nor path, which means a blank
  // document.
  auto c = settle_template(word_kind(), Json{{"template_required", "true"}}, dir.path(), {});
  EXPECT_EQ(c.error, "❌ 已要求基于模板生成，但 templates 目录下没有可用的 Word 模板。");
  c = settle_template(word_kind(), Json::object(), dir.path(), [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(c.error.empty());
  EXPECT_TRUE(c.path.empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[WORD] No Word template available; falling back to blank document mode");
}

TEST(DocRequest, MaterialMetadataTitle) {
  const auto& k = word_kind();
  Json req = Json::parse(R"({"title":"T","description":"D","company":"某公司","Project Name":"P","note":"D",
                            "template":"x.docx","open_after_generate":"false"})");
  // The output follows the order of the request, with blank lines between the entries. The
  // template field is left out, and so is note, whose value "D" repeats the description.
  EXPECT_EQ(extract_material_text(k, req), "title: T\n\ndescription: D\n\ncompany: 某公司\n\nProject Name: P\n\nopen_after_generate: false");
  Json meta = extract_metadata(k, req);
  // Metadata keeps the repeated note and normalises the key "Project Name", but leaves out
  // template and open_after_generate, which steer the run rather than describe the document.
  EXPECT_EQ(meta, Json::parse(R"({"title":"T","description":"D","company":"某公司","project_name":"P","note":"D"})"));

  // The title is sought in the description up to its first sentence end, then in the first section
  // heading, then in a fixed default.
  EXPECT_EQ(infer_title(k, Json{{"description", "帮我写一份周报。本周完成了三件事"}}, Json::array()), "帮我写一份周报");
  EXPECT_EQ(infer_title(k, Json::object(), Json::parse(R"([{"heading":"背景"}])")), "背景");
  EXPECT_EQ(infer_title(k, Json::object(), Json::array()), "AI生成文档");
  // The dot inside "v1.2" does not end the sentence; the full-width exclamation mark does.
  EXPECT_EQ(infer_title(excel_kind(), Json{{"description", "v1.2 汇总！x"}}, Json::array()), "v1.2 汇总");
}

TEST(DocRequest, JsonReplyExtraction) {
  EXPECT_EQ(extract_json_block("好的，如下：\n```json\n{\"a\": 1}\n```"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(extract_json_block("```json\n{\"a\": [1]}\n```"), Json::parse(R"({"a":[1]})"));
  EXPECT_TRUE(extract_json_block("[1,2]").is_array());
  // An empty reply gives an empty object, whereas text without any JSON throws.
  EXPECT_EQ(extract_json_block(""), Json::object());
  EXPECT_THROW(extract_json_block("no json here"), std::runtime_error);
}

TEST(DocRequest, OpeningAndNames) {
  EXPECT_TRUE(open_after_generate(Json::object()));
  // The string "false" still opens the file: this field goes by plain emptiness, so false, 0, ""
  // and null turn it off. The word lists of is_falsy do not apply here.
  EXPECT_TRUE(open_after_generate(Json{{"open_after_generate", "false"}}));
  for (const Json& off : {Json(false), Json(0), Json(""), Json()})
    EXPECT_FALSE(open_after_generate(Json{{"open_after_generate", off}})) << off.dump();
  EXPECT_EQ(sanitize_filename_component("Q3/销售:汇总?"), "Q3_销售_汇总_");
  EXPECT_EQ(sanitize_filename_component("  "), "AI表格");
  const std::string n = output_file_name("AI文档", ".docx");
  EXPECT_EQ(n.rfind("AI文档_已生成_", 0), 0u);
  // The stamp depends on the clock, so only the length is compared, against a sample with a stamp
  // of the same width.
  EXPECT_EQ(n.size(), std::string("AI文档_已生成_0315_142507.docx").size());
}
