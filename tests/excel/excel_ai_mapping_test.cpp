// The Excel generator's AI requests through the real zelvo-service and its scripted
// responder: the outline of a request that has only a description, and the placeholder
// mapping of a template.
#include "excel_support.hpp"
#include "service/account_helpers.hpp"
#include "skills/excel_generator/excel_generator.hpp"
#include "skills/excel_generator/excel_placeholders.hpp"
#include "webapi/ai_client.hpp"

#include <gmock/gmock.h>

using namespace zelvo;
using namespace zelvo::testing;
using zelvo::skills::ExcelGenerator;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives each test its own service process and account on top of the folder that ExcelFolder
// manages.
class ExcelAi : public ExcelFolder {
 protected:
  // The base folder comes first, then the service, then the account, since signing in needs both.
  // TearDown undoes this in reverse and clears the token, which is held outside the fixture and
  // would otherwise reach later tests.
  void SetUp() override {
    ExcelFolder::SetUp();
    ServiceProcess::Options o;
    o.ai_script = fixture("ai_script.json");
    service_ = std::make_unique<ServiceProcess>(o);
    use_service(*service_);
    ASSERT_EQ(webapi::register_account("excel", "s3cret-pw", "excel@example.com", "公司")["ok"], true);
    webapi::set_ai_token(sign_in_token(*service_, "excel", "s3cret-pw"));
  }
  void TearDown() override {
    webapi::set_ai_token("");
    service_.reset();
    ExcelFolder::TearDown();
  }
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ExcelAi, OutlineFromTheDescription) {
  ExcelGenerator g;
  g.console = [](const std::string&) {};
  // No sheets are given, so the sheet name and cells checked below can only come from the scripted
  // outline.
  const std::string status = g.execute(Json{{"description", "帮我做一个库存表。纸和笔"}, {"open_after_generate", false}});
  EXPECT_THAT(status, StartsWith("✅ 已生成 Excel 工作簿: 库存台账_已生成_"));
  const Json wb = read_workbook(only_output());
  ASSERT_EQ(wb["sheets"].size(), 1u);
  const Json& s = wb["sheets"][0];
  EXPECT_EQ(s["name"], "库存");
  EXPECT_EQ(s["cells"]["A4"]["value"], "纸");
  EXPECT_EQ(s["cells"]["B4"]["value"], 10);
  // The outline's formula must be stored as a real formula cell, type "f", and not as text that
  // begins with an equals sign.
  EXPECT_EQ(s["cells"]["B5"]["value"], "=B4*2");
  EXPECT_EQ(s["cells"]["B5"]["type"], "f");
}

TEST_F(ExcelAi, TemplateMappingMergedOverTheDefaults) {
  fs::create_directories("templates");
  const fs::path tpl = fs::current_path() / "templates" / "template.xlsx";
  int rc = 0;
  run_command("/usr/bin/python3 " + quoted(fixture("make_template.py")) + " " + quoted(tpl), &rc);
  ASSERT_EQ(rc, 0);
  ExcelGenerator g;
  std::vector<std::string> console;
  g.console = [&](const std::string& l) { console.push_back(l); };
  // The title and owner are set to values that differ from the scripted answer's, so the cells
  // show which source won.
  const std::string status = g.execute(Json{{"use_template", true}, {"title", "默认标题"}, {"summary", "概要"},
                                            {"owner", "李雷"}, {"sheets", {"附表"}}, {"open_after_generate", false}});
  EXPECT_THAT(status, StartsWith("✅ 已基于模板[template.xlsx]生成 Excel 工作簿: template_已生成_"));
  // A fallback would log a line with 兜底. Its absence shows that the AI's answer was used, which
  // the cells that keep default values could not prove.
  for (const auto& l : console) EXPECT_THAT(l, Not(HasSubstr("兜底")));
  const Json wb = read_workbook(only_output());
  const Json& c = sheet_of(wb, "报表")["cells"];
  EXPECT_EQ(c["A1"]["value"], "AI 标题");       // the AI's "Title" reaches {{title}}
  EXPECT_EQ(c["C5"]["value"], "负责人：韩梅梅");  // the AI wins over the metadata
  EXPECT_THAT(c["A2"]["value"].get<std::string>(), HasSubstr(zelvo::skills::excel::today_text()));  // empty AI value: default kept
  EXPECT_EQ(c["A3"]["value"], "概要");  // not in the AI's answer: default
  // The template has no slot for this requested sheet, yet it must appear in the result as a sheet
  // of its own.
  EXPECT_EQ(sheet_of(wb, "附表")["cells"]["A4"]["value"], "附表");
}
