// Starting the automation browser for "launch_chrome": the command line, the settings,
// and a program that cannot be started.
#include "rpa_engine/chrome_launch.hpp"

#include "rpa_engine/system_steps.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

using namespace zelvo;
using namespace zelvo::engine;
using zelvo::test::has_line;
using zelvo::test::joined;

namespace {

bool runs_as_root() { return ::geteuid() == 0; }

}  // namespace

TEST(ChromeLaunch, CommandLineCarriesPortAndProfile) {
  ChromeLaunchSettings s;
  s.profile_dir = "/data/AutomationProfile";
  s.debug_port = 9333;
  // The whole vector is compared, so a changed order or an additional switch fails as well. It
  // also shows that no_sandbox is off unless it is set.
  EXPECT_EQ(chrome_arguments(s),
            (std::vector<std::string>{"--remote-debugging-port=9333", "--user-data-dir=/data/AutomationProfile",
                                      "--no-first-run", "--no-default-browser-check",
                                      "--disable-session-crashed-bubble", "--disable-infobars"}));
  // The switch is appended after the fixed ones, which is why back() finds it.
  s.no_sandbox = true;
  EXPECT_EQ(chrome_arguments(s).back(), "--no-sandbox");
  // Without a program the candidates are two names, google-chrome ahead of chromium. A program
  // that is set replaces both instead of being put in front of them.
  EXPECT_EQ(chrome_candidates(s), (std::vector<std::string>{"google-chrome", "chromium"}));
  s.program = "/opt/browser/chrome";
  EXPECT_EQ(chrome_candidates(s), (std::vector<std::string>{"/opt/browser/chrome"}));
}

TEST(ChromeLaunch, EnvironmentDefaults) {
  // Runs in its own process (one ctest test per case), so the environment is ours.
  ::unsetenv("ZELVO_CHROME_PATH");
  ::unsetenv("ZELVO_CHROME_PROFILE");
  ::setenv("ZELVO_CHROME_DEBUG_PORT", "9555", 1);
  const Paths paths = Paths::make("/home/u/Zelvo", {});
  // With no profile in the environment, the folder is AutomationProfile below the root given to
  // Paths::make.
  ChromeLaunchSettings s = ChromeLaunchSettings::from_environment(paths);
  EXPECT_EQ(s.program, "");
  EXPECT_EQ(s.profile_dir, std::filesystem::path("/home/u/Zelvo/AutomationProfile"));
  EXPECT_EQ(s.debug_port, 9555);
  // The default follows the effective user, so the expected value is computed the same way and the
  // case holds for root and for ordinary users.
  EXPECT_EQ(s.no_sandbox, runs_as_root());
  ::setenv("ZELVO_CHROME_PATH", "/x/chrome", 1);
  ::setenv("ZELVO_CHROME_PROFILE", "/x/profile", 1);
  ::setenv("ZELVO_CHROME_DEBUG_PORT", "not a port", 1);
  // The environment is read again on each call: the new values show up although the same paths
  // were used before.
  s = ChromeLaunchSettings::from_environment(paths);
  EXPECT_EQ(s.program, "/x/chrome");
  EXPECT_EQ(s.profile_dir, std::filesystem::path("/x/profile"));
  // Text that is no number gives the default port 9222; the 9555 read by the earlier call does not
  // linger.
  EXPECT_EQ(s.debug_port, 9222);
}

TEST(ChromeLaunch, AProgramThatDoesNotExistReportsFalse) {
  // Locals are destroyed in reverse order, so the folder outlives the store and the app that are
  // built on it.
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}));
  HeadlessApp app(store, HeadlessApp::Options{false, true});
  ChromeLaunchSettings s;
  s.program = (dir.path() / "no-such-chrome").string();
  s.profile_dir = dir.path() / "profile";
  EXPECT_FALSE(launch_automation_chrome(app, s));
  EXPECT_TRUE(has_line(app.log_lines(), "❌ 启动浏览器失败: ")) << joined(app.log_lines());
  EXPECT_FALSE(has_line(app.log_lines(), "🌐 全新浏览器进程已启动。"));

  // The same through the catalogue's default launch with ZELVO_CHROME_PATH (this case
  // runs in its own process).
  ::setenv("ZELVO_CHROME_PATH", s.program.c_str(), 1);
  // Without this the failure line of the first launch would satisfy the check below.
  app.clear_log();
  // default_system_commands() is called after the variable is set, so the path is seen whether it
  // is read there or at launch.
  EXPECT_FALSE(execute_system_command(app, "launch_chrome", default_system_commands()));
  EXPECT_TRUE(has_line(app.log_lines(), "❌ 启动浏览器失败: ")) << joined(app.log_lines());
}

TEST(ChromeLaunch, AFailedLaunchFailsTheSystemStep) {
  test::RunFixture fx;
  SystemStepOptions options;
  // Holds a reference to fx, which has to stay alive until the run is over.
  options.commands.browser.launch_chrome = [&fx](AppContext& app) {
    ChromeLaunchSettings s;
    s.program = (fx.dir.path() / "no-such-chrome").string();
    s.profile_dir = fx.dir.path() / "profile";
    return launch_automation_chrome(app, s);
  };
  register_system_executors(fx.engine.executors, std::move(options));
  // The failed launch is not lost in the run: its false result is what gets bound to "up", as the
  // text False.
  const auto lines = fx.run(Json::array({Json{{"type", "system"}, {"action", "launch_chrome"}, {"wait", 0}, {"bind_var", "up"}}}));
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [up] = False")) << joined(lines);
}
