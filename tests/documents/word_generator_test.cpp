// The word_generator skill end to end: AI outlines and template mappings from the real
// zelvo-service (scripted responder), documents read back by python-docx and converted by
// LibreOffice.
#include "skills/word_generator/word_generator.hpp"

#include "core/settings.hpp"
#include "core/temp_dir.hpp"
#include "documents/py_reader.hpp"
#include "documents/template_fixture.hpp"
#include "service/account_helpers.hpp"
#include "webapi/ai_client.hpp"
#include "webapi/auth_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zelvo;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Fixture with one service process for the whole suite, and a data folder, a list of opened files
// and a console log that are new for each test. googletest builds a new fixture object per test,
// so only what lives in the service, such as the account, carries over from one test to the next.
class WordGeneratorTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The order matters: the client has to be pointed
  // at the service before the account is registered there, and the account has to exist before
  // signing in can yield the token that the AI calls use.
  static void SetUpTestSuite() {
    zelvo::testing::ServiceProcess::Options o;
    o.ai_script = fs::path(ZELVO_TEST_FIXTURES) / "service" / "doc_ai_script.json";
    service_ = new zelvo::testing::ServiceProcess(o);
    zelvo::testing::use_service(*service_);
    webapi::register_account("writer", "s3cret-pw", "writer@example.com", "公司");
    webapi::set_ai_token(zelvo::testing::sign_in_token(*service_, "writer", "s3cret-pw"));
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Builds a generator whose folders lie in this test's temporary directory. Both callbacks
  // capture `this`, so a generator must not outlive the fixture object.
  skills::WordGenerator generator() {
    skills::WordGeneratorOptions o;
    o.templates_dir = dir.path() / "templates";
    o.output_dir = dir.path() / "Output";
    // Records the path instead of launching a desktop program, so tests can check whether a
    // document would have been opened. The empty string it returns stands for no error.
    o.opener = [this](const fs::path& p) {
      opened.push_back(p);
      return std::string();
    };
    o.console = [this](const std::string& l) { console += l + "\n"; };
    return skills::WordGenerator(o);
  }
  // Takes the file name from the end of a success status: the text after the last ": ", so "… 文档:
  // a.docx" gives Output/a.docx. Check the status prefix first, because an error status holds no
  // file name to find.
  fs::path output_of(const std::string& status) {
    return dir.path() / "Output" / status.substr(status.rfind(": ") + 2);
  }
  // Converts the document to PDF and returns its text, which proves that LibreOffice can load and
  // render it and not just that the XML reads back. HOME points into the temporary folder so that
  // soffice keeps its profile there, away from the user's. The steps are joined with &&, so a
  // failed or timed-out conversion gives an empty string and the caller's text checks fail.
  std::string pdf_text(const fs::path& docx) {
    const std::string cmd = "cd '" + dir.path().string() + "' && HOME='" + dir.path().string() +
                            "' timeout 120 soffice --headless --convert-to pdf --outdir pdf '" + docx.string() +
                            "' >/dev/null 2>&1 && pdftotext pdf/" + docx.stem().string() + ".pdf -";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // Static because SetUpTestSuite and TearDownTestSuite are static and run outside any fixture
  // object.
  static zelvo::testing::ServiceProcess* service_;
  zelvo::test::TempDir dir;
  // Filled by the opener callback, in call order; tests check its size to learn whether opening
  // was requested.
  std::vector<fs::path> opened;
  std::string console;
};

zelvo::testing::ServiceProcess* WordGeneratorTest::service_ = nullptr;

TEST_F(WordGeneratorTest, FreshDocumentFromAnAiOutline) {
  auto g = generator();
  const std::string status = g.execute(Json{{"description", "帮我写一份周报。\n本周完成了三件事"}});
  ASSERT_THAT(status, StartsWith("✅ 已按无模板模式生成 周报 文档: AI文档_已生成_"));
  EXPECT_THAT(console, HasSubstr("[WORD] 进入无模板文档生成模式"));
  // The request has no open_after_generate, so this also pins the default: a finished document is
  // opened once.
  ASSERT_EQ(opened.size(), 1u);
  const fs::path out = output_of(status);
  // The path is spliced between two raw literals and lands inside a Python r'' string. The script
  // prints style, text and East Asian font for each paragraph. It reads w:eastAsia directly
  // because python-docx's font.name reports only the Latin font, and Chinese text is drawn with
  // the East Asian one.
  const std::string got = zelvo::test::run_python(R"(
from docx import Document
from docx.oxml.ns import qn
d = Document(r')" + out.string() + R"(')
for p in d.paragraphs:
    f = p.runs[0]._r.rPr.rFonts if p.runs else None
    print(p.style.name, '|', p.text, '|', f.get(qn('w:eastAsia')) if f is not None else '')
print(d.styles['Normal'].font.name, d.styles['Normal'].font.size.pt, d.styles['Title'].font.size.pt)
)", dir.path());
  // The title comes from the outline's first heading, not from the request's description.
  EXPECT_EQ(got,
            "Title | 本周工作回顾与总结 | Microsoft YaHei\n"
            "Normal | 本周完成三件事 | Microsoft YaHei\n"
            "Heading 1 | 本周工作回顾与总结 | Microsoft YaHei\n"
            "Normal | 完成了接口联调。 | Microsoft YaHei\n"
            "List Bullet | 联调 | Microsoft YaHei\n"
            "List Bullet | 测试 | Microsoft YaHei\n"
            "Heading 1 | 下周计划 | Microsoft YaHei\n"
            "Normal | 继续推进。 | Microsoft YaHei\n"
            "Normal | 以上。 | Microsoft YaHei\n"
            "Microsoft YaHei 11.0 20.0\n");
  // The body texts must also survive rendering; a document can read back well in python-docx and
  // still convert badly.
  const std::string pdf = pdf_text(out);
  EXPECT_THAT(pdf, HasSubstr("下周计划"));
  EXPECT_THAT(pdf, HasSubstr("联调"));
}

TEST_F(WordGeneratorTest, TemplateFilledByRulesAndTheAi) {
  // The folder must exist before the template script runs, since python-docx's save does not
  // create directories.
  fs::create_directories(dir.path() / "templates");
  // run_python merges stderr into its result, so comparing with exactly "ok\n" also catches a
  // traceback or a warning.
  ASSERT_EQ(zelvo::test::make_word_template(dir.path(), dir.path() / "templates" / "周报模板.docx"), "ok\n");
  auto g = generator();
  // The request names no company and no date, so whatever fills those two slots must come from
  // somewhere other than these fields.
  const Json req = {{"template", "周报模板.docx"},
                    {"title", "第十周周报"},
                    {"sections", Json::array({"背景", "计划"})},
                    {"open_after_generate", "false"}};
  const std::string status = g.execute(req);
  ASSERT_THAT(status, StartsWith("✅ 已基于模板 [周报模板.docx] 生成 Word 文档: 周报模板_已生成_"));
  EXPECT_EQ(opened.size(), 1u);  // the text "false" leaves opening on
  // Besides the texts, this looks into the second paragraph's XML for the picture and the
  // hyperlink: filling {{company}} must not rebuild the paragraph and lose them. The date is only
  // checked for being replaced, because its value changes from day to day.
  const std::string got = zelvo::test::run_python(R"(
from docx import Document
d = Document(r')" + output_of(status).string() + R"(')
print(d.paragraphs[0].text)
x = d.paragraphs[1]._p.xml
print(d.paragraphs[1].text, 'graphicData' in x, 'w:hyperlink' in x)
print('{{date}}' in d.tables[0].cell(0, 1).tables[0].cell(0, 0).text)
print(d.sections[0].header.paragraphs[0].text, '|', d.sections[0].footer.paragraphs[0].text)
print([(p.style.name, p.text) for p in d.paragraphs[2:]])
)", dir.path());
  // The first line shows a placeholder split over three runs replaced as one. The two spaces
  // before 某公司 are the end of the "图片 " run and the start of the placeholder's run, with the
  // picture between them. The last line lists what follows the template's own two paragraphs: the
  // mapping's extra section, not the requested 背景 and 计划.
  EXPECT_EQ(got,
            "报告：第十周周报（结束）\n"
            "图片  某公司 True True\n"
            "False\n"
            "页眉 第十周周报 | 页脚 某公司\n"
            "[('Heading 1', '附加章节'), ('List Bullet', '附加要点')]\n");
  EXPECT_THAT(pdf_text(output_of(status)), HasSubstr("附加要点"));
}

// What is appended after a filled template depends on which slots were filled.
TEST_F(WordGeneratorTest, AppendDecisionAfterFilling) {
  fs::create_directories(dir.path() / "templates");
  // Read the cases as a rule. With title and body both filled, nothing is added. With only the
  // title filled, the sections and the closing follow. With neither filled, as for a lone date or
  // no placeholder, a Title paragraph comes first as well. An unfilled {{company}} changes nothing
  // in that choice.
  struct Case {
    const char* name;
    const char* body;  // template paragraphs
    const char* want;  // paragraphs after the template's own
  } cases[] = {
      {"both.docx", "{{title}}|{{content}}", "[]"},
      {"title.docx", "{{title}}", "[('Heading 1', '背景'), ('Normal', '完')]"},
      {"date.docx", "{{date}}", "[('Title', '周报'), ('Heading 1', '背景'), ('Normal', '完')]"},
      {"none.docx", "无占位符", "[('Title', '周报'), ('Heading 1', '背景'), ('Normal', '完')]"},
      {"unfilled.docx", "{{title}}|{{company}}", "[('Heading 1', '背景'), ('Normal', '完')]"},
  };
  for (const auto& c : cases) {
    std::string paras;
    std::string body = c.body;
    // Writes one add_paragraph call per part of the body. For "{{title}}|{{content}}" the bar is
    // at 9, so the first part is characters 0 to 8 and the next search starts at 10. No further
    // bar is found, substr clamps the huge length to the rest, and the loop ends after that last
    // part.
    for (std::size_t start = 0;;) {
      const auto bar = body.find('|', start);
      paras += "d.add_paragraph('" + body.substr(start, bar - start) + "')\n";
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    const fs::path tpl = dir.path() / "templates" / c.name;
    ASSERT_EQ(zelvo::test::run_python("from docx import Document\nd = Document()\nd.add_paragraph('NOAPPEND')\n" + paras +
                                          "d.save(r'" + tpl.string() + "')\nprint('ok')\n",
                                      dir.path()),
              "ok\n");
    auto g = generator();
    const std::string status = g.execute(Json{{"template", c.name},
                                              {"title", "周报"},
                                              {"sections", Json::array({"背景"})},
                                              {"closing", "完"},
                                              {"open_after_generate", false}});
    ASSERT_THAT(status, StartsWith("✅ 已基于模板 [")) << c.name;
    // Counts the template's own paragraphs: the fixed first one, plus one more than the number of
    // bars. "{{title}}|{{content}}" gives 1 + 1 + 1 = 3, so the slice [3:] holds just what the
    // generator appended.
    const int own = 1 + static_cast<int>(std::count(body.begin(), body.end(), '|')) + 1;
    const std::string got = zelvo::test::run_python(
        "from docx import Document\nd = Document(r'" + output_of(status).string() + "')\nprint([(p.style.name, p.text) for p in d.paragraphs[" +
            std::to_string(own) + ":]])\n",
        dir.path());
    EXPECT_EQ(got, std::string(c.want) + "\n") << c.name;
  }
  // A placeholder without a value stays and is named in the log.
  EXPECT_THAT(console, HasSubstr("⚠️ [WORD] 模板中有 1 个占位符未填充: {{company}}"));
}

TEST_F(WordGeneratorTest, RequestErrorsAndOpening) {
  auto g = generator();
  EXPECT_EQ(g.execute(Json{{"template", "缺失.docx"}}), "❌ 找不到指定模板文件: 缺失.docx");
  // A name that climbs out of the templates folder gets the same answer as a missing file.
  EXPECT_EQ(g.execute(Json{{"template", "../../etc/x.docx"}}), "❌ 找不到指定模板文件: ../../etc/x.docx");
  EXPECT_EQ(g.execute(Json::object()), "❌ 整理 Word 内容失败: 没有可用于生成 Word 的材料，请补充需求说明或正文内容。");
  // Sections alone are enough material. Without a document type the status says "Word 文档", where
  // the weekly report request gave "周报 文档". The boolean false does switch opening off, unlike the
  // text "false" in the template test.
  const std::string s = g.execute(Json{{"sections", Json::array({"背景"})}, {"open_after_generate", false}});
  EXPECT_THAT(s, StartsWith("✅ 已按无模板模式生成 Word 文档: AI文档_已生成_"));
  EXPECT_TRUE(opened.empty());
  // Nothing in this test creates the templates folder, so the write relies on the generator having
  // made it. If it were absent, the stream would fail silently and the next call would report a
  // missing template instead of an unreadable one.
  std::ofstream(dir.path() / "templates" / "broken.docx") << "no zip";
  EXPECT_THAT(g.execute(Json{{"template", "broken.docx"}, {"sections", Json::array({"a"})}}),
              StartsWith("❌ 执行失败，请检查控制台日志。原因: "));
  EXPECT_THAT(console, HasSubstr("❌ Word 生成异常:\n"));
}

// zelvo-cli with `args` in the data folder `dir` (environment assignments go in front of
// the program); its exit status, standard output in *out.
int run_cli(const fs::path& dir, const std::string& env, const std::string& args, std::string* out) {
  // `env` goes first so that it can set or unset variables for the program. `args` is pasted in
  // unquoted and split by the shell, so callers put their own single quotes around JSON. Standard
  // error is dropped, which leaves only what the program prints on standard output to compare.
  const std::string cmd = env + " " + std::string(ZELVO_BINARY_DIR) + "/src/app/zelvo-cli --data-dir '" +
                          dir.string() + "' " + args + " 2>/dev/null";
  std::string o;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.append(buf, n);
  // pclose returns a wait status, not the exit code: exit 1 arrives as 256 on Linux, and
  // WEXITSTATUS turns it back into 1.
  const int rc = ::pclose(p);
  if (out) *out = o;
  return WEXITSTATUS(rc);
}

TEST_F(WordGeneratorTest, CliSkillCallsTheAiUnderTheSessionAndFailsWithTheReason) {
  // The command runs as a separate process and cannot see the token set in this one, so it is
  // handed over through ZELVO_TOKEN.
  const std::string token = zelvo::testing::sign_in_token(*service_, "writer", "s3cret-pw");
  const std::string data = "skill word_generator --data '{\"description\":\"帮我写一份周报。\",\"open_after_generate\":0}'";
  std::string out;
  EXPECT_EQ(run_cli(dir.path(), "env ZELVO_TOKEN='" + token + "'", data, &out), 0);
  EXPECT_THAT(out, HasSubstr("✅ 已按无模板模式生成 周报 文档: AI文档_已生成_"));  // the AI outline's kind
  // Without a session the outline fails: the status says so and the exit status is 1.
  EXPECT_EQ(run_cli(dir.path(), "env -u ZELVO_TOKEN", data, &out), 1);
  EXPECT_THAT(out, HasSubstr("❌ 整理 Word 内容失败: "));
  // A template that cannot be read: the generic text, then the reason.
  std::ofstream(dir.path() / "templates" / "broken.docx") << "no zip";
  EXPECT_EQ(run_cli(dir.path(), "env ZELVO_TOKEN='" + token + "'",
                    "skill word_generator --data '{\"template\":\"broken.docx\",\"sections\":[\"a\"]}'", &out),
            1);
  EXPECT_THAT(out, HasSubstr("❌ 执行失败，请检查控制台日志。原因: "));
  // The reason must name the file, since the generic text alone would not tell a command-line user
  // what failed.
  EXPECT_THAT(out, HasSubstr("broken.docx"));
}

// Without an AI backend the service answers every outline request with its notice; the
// status passes that notice on instead of a parser's message about the first byte.
TEST(WordWithoutAiBackend, StatusSaysWhatTheServiceSaid) {
  // Started without an ai_script, unlike the suite's shared service. It is a separate instance, so
  // it needs its own account and token.
  zelvo::testing::ServiceProcess service;
  zelvo::testing::use_service(service);
  webapi::register_account("plain", "s3cret-pw", "plain@example.com", "公司");
  webapi::set_ai_token(zelvo::testing::sign_in_token(service, "plain", "s3cret-pw"));
  zelvo::test::TempDir dir;
  skills::WordGeneratorOptions o;
  o.templates_dir = dir.path() / "templates";
  o.output_dir = dir.path() / "Output";
  o.console = [](const std::string&) {};
  const std::string status = skills::WordGenerator(o).execute(Json{{"description", "写一份本周工作周报"}});
  EXPECT_THAT(status, StartsWith("❌ 整理 Word 内容失败: AI 返回的内容不是有效的 JSON，AI 的回答是：服务端没有配置 AI 后端"));
  EXPECT_THAT(status, HasSubstr("ZELVO_AI_URL"));
  EXPECT_THAT(status, HasSubstr("--ai-script"));
  // The JSON library's own exception text must not leak into the status.
  EXPECT_THAT(status, ::testing::Not(HasSubstr("json.exception")));
  // A failed outline may leave the output folder behind, but no document in it.
  EXPECT_FALSE(fs::exists(dir.path() / "Output") && !fs::is_empty(dir.path() / "Output"));
}

// Pins the exit codes: 0 for success, 1 when the skill ran and failed, 2 when the call itself is
// wrong, as with data that is not an object, an unknown skill or no skill name. The first request
// carries its own sections and sets no token.
TEST(WordCli, ExitStatusAndStatusLine) {
  zelvo::test::TempDir dir;
  auto run = [&](const std::string& args, std::string* out) { return run_cli(dir.path(), "", args, out); };
  std::string out;
  EXPECT_EQ(run("skill word_generator --data '{\"sections\":[\"背景\"],\"open_after_generate\":0}'", &out), 0);
  EXPECT_THAT(out, StartsWith("✅ 已按无模板模式生成 Word 文档: "));
  EXPECT_TRUE(fs::is_directory(dir.path() / "templates"));  // the data folder is the working folder
  EXPECT_EQ(run("skill word_generator --data '[1]'", nullptr), 2);
  EXPECT_EQ(run("skill computer_operator --data '{\"action\":\"teleport\"}'", &out), 1);
  EXPECT_THAT(out, HasSubstr("Computer operation failed: unsupported action: teleport"));
  EXPECT_EQ(run("skill no_such_skill", nullptr), 2);
  EXPECT_EQ(run("skill", nullptr), 2);
}

}  // namespace
