// Planning through the real zelvo-service with a scripted AI: the request payload must carry
// the real desktop folder and its listing, or the script gives no plan.
#include "core/settings.hpp"
#include "service/account_helpers.hpp"
#include "skills/computer_operator/computer_operator.hpp"
#include "webapi/ai_client.hpp"
#include "webapi/auth_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace zelvo;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Puts a backslash before each regex metacharacter so that a real path matches literally:
// "/tmp/a.b" becomes "\/tmp\/a\.b". The bytes of Chinese characters pass through unchanged, since
// none of them equals an ASCII character.
std::string regex_quote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string("\\^$.|?*+()[]{}/").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The service, the account and the home folder are created once and shared by all tests of the
// suite, so a test that changes the desktop must restore it. The recorded prompts and console text
// belong to the fixture object, which GoogleTest creates anew for each test.
class OperatorPlanning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "zelvo-op-plan-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // writable buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    home_ = new fs::path(tmpl);
    const fs::path desktop = *home_ / "Desktop";
    fs::create_directories(desktop / "Inbox");
    std::ofstream(desktop / "季度报告.DOCX") << "x";

    // Spells out the end of the request payload, with "$" ruling out anything after it. Key order,
    // entry order and the lower-case ".docx" for a file named ".DOCX" all have to agree, or the
    // pattern does not match.
    const std::string expected_context =
        "\"special_paths\":\\{\"desktop\":\"" + regex_quote(desktop.string()) +
        "\"\\},\"directory_snapshots\":\\{\"desktop\":\\[\\{\"name\":\"Inbox\",\"kind\":\"directory\"\\},"
        "\\{\"name\":\"季度报告.DOCX\",\"kind\":\"file\",\"extension\":\".docx\"\\}\\]\\},"
        "\"desktop_layout_intent\":false\\}$";
    // The reply is deliberately untidy: a code fence, a padded summary and the aliases mkdir,
    // move, from and target_directory. The status expected later shows the trimmed and canonical
    // forms.
    const std::string plan =
        "```json\n{\"plan_summary\": \" 归档报告 \", \"steps\": ["
        "{\"action\": \"mkdir\", \"path\": \"{desktop}/归档\"},"
        "{\"action\": \"move\", \"from\": \"desktop:季度报告.DOCX\", \"target_directory\": \"{desktop}/归档\"}]}\n```";
    // The last pattern matches any payload, so it serves as the fallback behind the other two. Its
    // reply holds no JSON, which makes a wrong payload show up as a failed plan.
    const Json script = Json::array({
        Json{{"match", "^\\{\"instruction\":\"把报告放到归档文件夹\",.*" + expected_context}, {"reply", plan}},
        Json{{"match", "桌面图标"}, {"reply", "我无法处理"}},
        Json{{"match", "."}, {"reply", "payload not as expected"}},
    });
    std::ofstream(*home_ / "script.json") << script.dump();

    zelvo::testing::ServiceProcess::Options o;
    o.ai_script = *home_ / "script.json";
    service_ = new zelvo::testing::ServiceProcess(o);
    // The service has to be running and selected before the account is registered, and the account
    // has to exist before it can sign in for the token.
    zelvo::testing::use_service(*service_);
    webapi::register_account("operator", "s3cret-pw", "operator@example.com", "公司");
    webapi::set_ai_token(zelvo::testing::sign_in_token(*service_, "operator", "s3cret-pw"));
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(*home_, ec);
    delete home_;
  }

  // Wraps the real AI call to record the system prompt of each request before passing it on. The
  // callbacks capture the fixture, so the operator must not outlive the test.
  skills::ComputerOperator make() {
    skills::OperatorOptions o;
    auto real = skills::default_ai_call();
    o.ai = [this, real](const std::string& system, const std::string& user) {
      system_prompts.push_back(system);
      return real(system, user);
    };
    o.console = [this](const std::string& l) { console += l + "\n"; };
    o.home = *home_;
    return skills::ComputerOperator(o);
  }

  static zelvo::testing::ServiceProcess* service_;
  static fs::path* home_;
  std::vector<std::string> system_prompts;
  std::string console;
};
zelvo::testing::ServiceProcess* OperatorPlanning::service_ = nullptr;
fs::path* OperatorPlanning::home_ = nullptr;

}  // namespace

TEST_F(OperatorPlanning, InstructionIsPlannedFromTheRealDesktopAndCarriedOut) {
  auto op = make();
  const fs::path desktop = *home_ / "Desktop";
  // The instruction is padded with spaces while the scripted pattern has none, so the plan arrives
  // only if the text is trimmed before it is sent.
  const std::string status =
      op.execute(Json{{"instruction", " 把报告放到归档文件夹 "}, {"desktop_path", desktop.string()}});
  // Steps repeat the paths as the plan wrote them, with {desktop} in place, while Results show the
  // real paths that were used.
  EXPECT_EQ(status, "Plan: 归档报告 ; Steps: create_directory({desktop}/归档) -> move_path(desktop:季度报告.DOCX -> "
                    "{desktop}/归档) ; Results: Created directory: " +
                        (desktop / "归档").string() + " | Moved 季度报告.DOCX -> " +
                        (desktop / "归档/季度报告.DOCX").string());
  EXPECT_TRUE(fs::exists(desktop / "归档/季度报告.DOCX"));
  ASSERT_EQ(system_prompts.size(), 1u);
  EXPECT_THAT(system_prompts[0], StartsWith("You are a Windows desktop task planner.\n"));
  EXPECT_THAT(system_prompts[0], HasSubstr("12. Keep the plan concise and directly executable."));
  EXPECT_THAT(console, HasSubstr("[computer_operator] Step 2/2: move_path"));
  // Restores the shared desktop: a leftover folder would change the listing and the scripted
  // pattern would no longer match it.
  fs::rename(desktop / "归档/季度报告.DOCX", desktop / "季度报告.DOCX");
  fs::remove(desktop / "归档");
}

TEST_F(OperatorPlanning, GivenStepsNeedNoAi) {
  auto op = make();
  // Waiting leaves no result text, so the status ends after the steps.
  EXPECT_EQ(op.execute(Json{{"action", "Sleep"}, {"seconds", 0}}), "Steps: wait");
  // A number is no step, and an object without an action is dropped too, so nothing is left to
  // run.
  EXPECT_EQ(op.execute(Json{{"steps", Json::array({1, Json{{"x", 1}}})}}),
            "No executable computer-operation steps were provided. Please pass instruction or steps.");
  EXPECT_TRUE(system_prompts.empty());
}

TEST_F(OperatorPlanning, LayoutRequestFallsBackWhenThePlanFails) {
  auto op = make();
  // Resolves the steps without running them, so no display is touched. The scripted reply is prose
  // without JSON, and the built-in layout plan takes its place.
  const Json steps = op.resolve_steps(Json{{"instruction", "把桌面图标对齐"}});
  EXPECT_EQ(op.last_plan_summary(), "Show the desktop and arrange desktop icons into an orderly grid.");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], (Json{{"action", "show_desktop"}, {"wait", 0.8}}));
  EXPECT_EQ(steps[1]["action"], "arrange_desktop_icons");
  // The AI was asked once before the fallback was used.
  EXPECT_EQ(system_prompts.size(), 1u);
}

TEST_F(OperatorPlanning, OtherPlanningFailuresEndTheRun) {
  auto op = make();
  // This instruction gets the catch-all reply without JSON. It is no layout request, so no
  // built-in plan stands in and the error ends the run.
  const std::string status = op.execute(Json{{"instruction", "打开记事本"}});
  EXPECT_THAT(status, StartsWith("Computer operation failed: "));
  EXPECT_THAT(console, HasSubstr("computer_operator execution failed:"));
}
