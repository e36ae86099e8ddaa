// What launch_app starts for text the AI wrote: plain application names at once, anything
// else (arguments, a path to an executable) only after the user's consent, which shows the
// exact program and arguments; file addresses and paths only inside the home folder. The
// programs started are real (sh); nothing here needs a display.
#include "core/config_store.hpp"
#include "app/headless_app.hpp"
#include "core/temp_dir.hpp"
#include "platform/applications.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "skills/builtin_skills.hpp"
#include "skills/computer_operator/computer_operator.hpp"
#include "skills/computer_operator/operator_files.hpp"
#include "skills/computer_operator/operator_launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace zelvo;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Polls up to 40 times with 50 ms pauses, about two seconds, because a launched program runs on
// its own and may create the file only after execute has returned. A false result costs the full
// two seconds, and that wait is what gives the "nothing ran" checks their weight.
bool appears(const fs::path& p) {
  for (int i = 0; i < 40; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Keeps each consent question as a title and text pair and gives every one the same answer. The
// default answer refuses, so a test has to opt in before a launch that asks can go ahead.
struct Asked {
  std::vector<std::pair<std::string, std::string>> questions;
  bool answer = false;
};

// The confirm callback keeps a reference to asked, so asked must outlive the returned operator.
// The AI callback throws, which turns any unexpected attempt at planning into a failed status
// instead of a request.
skills::ComputerOperator make_operator(const fs::path& home, Asked& asked) {
  skills::OperatorOptions o;
  o.home = home;
  o.ai = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("no AI in this test"); };
  o.console = [](const std::string&) {};
  o.confirm = [&asked](const std::string& title, const std::string& text) {
    asked.questions.emplace_back(title, text);
    return asked.answer;
  };
  return skills::ComputerOperator(o);
}

}  // namespace

TEST(OperatorLaunch, ProgramsWithArgumentsStartOnlyWithConsentShowingExactlyWhatRuns) {
  test::TempDir dir;
  const fs::path mark = dir.path() / "pwned";
  const std::string sh = platform::find_program("sh");
  ASSERT_FALSE(sh.empty());
  // The single quotes keep "touch <path>" together as one argument for sh. They are consumed when
  // the command is split, which is why the expected question shows parameter 2 without them.
  const std::string app = "sh -c 'touch " + mark.string() + "'";
  // The same launch as a direct skill call and as nested steps.
  for (const Json& data : {Json{{"action", "launch_app"}, {"app", app}},
                           Json{{"steps", Json::array({Json{{"action", "launch_app"}, {"command", app}}})}}}) {
    // A fresh record for each form, so that the count of one question below belongs to this launch
    // alone.
    Asked asked;
    auto op = make_operator(dir.path(), asked);
    EXPECT_EQ(op.execute(data), "Computer operation failed: launch was not confirmed by the user: " + app);
    ASSERT_EQ(asked.questions.size(), 1u);
    EXPECT_EQ(asked.questions[0].first, "确认执行 AI 生成的步骤");
    EXPECT_EQ(asked.questions[0].second, "AI 生成的桌面操作要启动以下程序：\n\n程序: " + sh +
                                             "\n参数 1: -c\n参数 2: touch " + mark.string() + "\n\n是否执行？");
    // The refusal text alone would not prove that nothing was started; the missing file does.
    EXPECT_FALSE(appears(mark));
  }
  Asked yes;
  // The same command as above with only the answer changed, so the file can appear only because of
  // the consent.
  yes.answer = true;
  auto op = make_operator(dir.path(), yes);
  EXPECT_THAT(op.execute(Json{{"action", "launch_app"}, {"app", app}}), HasSubstr("launched sh"));
  EXPECT_TRUE(appears(mark));

  // A program on PATH named alone starts without a question; a path to an executable asks.
  Asked none;
  auto plain = make_operator(dir.path(), none);
  EXPECT_THAT(plain.execute(Json{{"action", "launch_app"}, {"app", "sh"}}), HasSubstr("launched sh"));
  // The record is shared by both launches of this operator: it is still empty after the bare name,
  // and the full path to the same program then raises it to one. What decides is how the program
  // is written, not which program it is.
  EXPECT_TRUE(none.questions.empty());
  EXPECT_EQ(plain.execute(Json{{"action", "launch_app"}, {"app", sh}}),
            "Computer operation failed: launch was not confirmed by the user: " + sh);
  EXPECT_EQ(none.questions.size(), 1u);
}

TEST(OperatorLaunch, ThroughTheRegistryTheApplicationIsAsked) {
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), dir.path()), platform::atomic_write_file);
  HeadlessApp app(store, HeadlessApp::Options{false, true});
  std::vector<std::string> questions;
  app.set_confirm_asker([&](const std::string& title, const std::string& text, std::chrono::milliseconds,
                            std::function<void(bool)> answer) {
    questions.push_back(title + "|" + text);
    // The decision goes back through the callback rather than as a return value, here before the
    // asker itself returns.
    answer(false);
  });
  skills::SkillEnv env;
  env.app = &app;
  const fs::path mark = dir.path() / "pwned";
  const auto registry = skills::make_builtin_skill_registry();
  const std::string status = registry->run(
      "computer_operator", Json{{"action", "launch_app"}, {"app", "sh -c 'touch " + mark.string() + "'"}}, env);
  EXPECT_THAT(status, HasSubstr("launch was not confirmed by the user"));
  ASSERT_EQ(questions.size(), 1u);
  // Title and text were joined with "|", so this single substring checks the title in full and the
  // beginning of the text together.
  EXPECT_THAT(questions[0], HasSubstr("确认执行 AI 生成的步骤|AI 生成的桌面操作要启动以下程序："));
  EXPECT_FALSE(appears(mark));
}

TEST(OperatorLaunch, FilesAndAddressesStayInsideTheHomeFolder) {
  test::TempDir dir;
  Asked asked;
  auto op = make_operator(dir.path() / "home", asked);
  fs::create_directories(dir.path() / "home");
  // Each target tries another spelling of a place outside home. The scheme is matched in any case,
  // localhost counts as this machine, and %77 decodes to "w", so "pass%77d" is reported as
  // "passwd". The "home/../x" path begins with the home folder's own text but names its sibling,
  // so comparing prefixes would let it through; the error keeps the path as it was written.
  const std::pair<std::string, std::string> cases[] = {
      {"file:///etc/passwd", "path outside the home folder is refused: /etc/passwd"},
      {"FILE://localhost/etc/pass%77d", "path outside the home folder is refused: /etc/passwd"},
      {"file:" + (dir.path() / "home/../x").string(), "path outside the home folder is refused: " + (dir.path() / "home/../x").string()},
      {"file://evil.example/share/x", "file address on another host is refused: file://evil.example/share/x"},
      {"/etc/passwd", "path outside the home folder is refused: /etc/passwd"},
      {"/etc", "path outside the home folder is refused: /etc"},
  };
  for (const auto& [target, error] : cases)
    EXPECT_EQ(op.execute(Json{{"action", "launch_app"}, {"app", target}}), "Computer operation failed: " + error) << target;
  // These targets are refused outright: no question is put, so consent cannot open a path outside
  // home.
  EXPECT_TRUE(asked.questions.empty());
}

TEST(OperatorLaunch, WindowsNamesOfBrowsersAndShells) {
  // Chrome's names reach the automation browser or the system's Chromium/Chrome.
  const std::string chromium = platform::find_program("chromium");
  const std::string chrome = platform::find_program("google-chrome");
  for (const char* name : {"chrome", "Google Chrome", "googlechrome", "chrome.exe"}) {
    // Only resolves the name and starts nothing, so the test can run on a machine where the
    // browser is installed.
    auto t = skills::resolve_launch(name);
    if (chrome.empty() && chromium.empty()) {
      EXPECT_FALSE(t) << name;
      continue;
    }
    ASSERT_TRUE(t) << name;
    // google-chrome wins when both programs are installed, and the command is the bare program
    // path without arguments.
    EXPECT_EQ(t->argv, std::vector<std::string>{chrome.empty() ? chromium : chrome}) << name;
    EXPECT_FALSE(t->needs_consent);
  }
  // A browser that is not installed is named in the error.
  Asked asked;
  auto op = make_operator(fs::temp_directory_path(), asked);
  for (const auto& [name, program, product] :
       {std::tuple{"edge", "microsoft-edge", "Microsoft Edge"}, std::tuple{"brave", "brave-browser", "Brave"},
        std::tuple{"firefox", "firefox", "Firefox"}}) {
    // An installed browser is skipped because execute would really start it. Firefox counts as
    // installed under the name firefox-esr too.
    if (!platform::find_program(program).empty() || (std::string(name) == "firefox" && !platform::find_program("firefox-esr").empty()))
      continue;
    EXPECT_EQ(op.execute(Json{{"action", "launch_app"}, {"app", name}}),
              std::string("Computer operation failed: ") + product + " was not found on this machine");
  }
  // cmd and powershell are the desktop's terminal, where there is one.
  const auto cmd = platform::resolve_application("cmd.exe");
  const auto ps = platform::resolve_application("powershell");
  // Both names must resolve or neither, whichever terminal the machine has.
  EXPECT_EQ(cmd.has_value(), ps.has_value());
  if (!platform::find_program("x-terminal-emulator").empty()) {
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->argv[0], platform::find_program("x-terminal-emulator"));
  }
}

TEST(OperatorLaunch, VariablesExpandInBothFormsAndPathsStayInsideHome) {
  test::TempDir dir;
  const fs::path home = dir.path();
  ::setenv("ZELVO_TEST_SUB", "docs", 1);
  ::setenv("ZELVO_TEST_OUT", "/etc", 1);
  // One string covers the three ways to write a variable, %X%, $X and ${X}, besides the leading
  // "~". Each becomes "docs", which gives "<home>/docs/docs/docs".
  EXPECT_EQ(skills::expand_user_and_vars("~/%ZELVO_TEST_SUB%/$ZELVO_TEST_SUB/${ZELVO_TEST_SUB}", home),
            home.string() + "/docs/docs/docs");
  // An unknown variable stays as written instead of becoming empty, and a lone percent sign as in
  // "50%" is ordinary text.
  EXPECT_EQ(skills::expand_user_and_vars("%NO_SUCH_ZELVO_VAR%/50%", home), "%NO_SUCH_ZELVO_VAR%/50%");
  const skills::SpecialPaths special = {{"desktop", home / "Desktop"}};
  EXPECT_EQ(skills::expand_runtime_path("~/%ZELVO_TEST_SUB%", special, home), home / "docs");
  // The variable expands to /etc first and the result is then checked against home, so the outcome
  // is a throw rather than a path.
  EXPECT_THROW(skills::expand_runtime_path("%ZELVO_TEST_OUT%/x", special, home), std::runtime_error);
  Asked asked;
  auto op = make_operator(home, asked);
  // The same order holds for a launch: the error names /etc, the expanded value, not the variable.
  EXPECT_EQ(op.execute(Json{{"action", "launch_app"}, {"app", "%ZELVO_TEST_OUT%"}}),
            "Computer operation failed: path outside the home folder is refused: /etc");
}
