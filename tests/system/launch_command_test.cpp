// "launch_chrome" through the command catalogue when the browser cannot be started.
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "rpa_engine/browser/command_catalogue.hpp"
#include "rpa_engine/steps/system_steps.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace zelvo;
using namespace zelvo::rpa_engine;
using zelvo::test::has_line;
using zelvo::test::joined;

namespace {

// A browser program that does not exist, on a debug port nothing listens on (each case
// runs in its own process, so the environment is ours).
void point_at_missing_browser(const std::filesystem::path& dir) {
  (::setenv("ZELVO_CHROME_PATH", (dir / "no-such-chrome").c_str(), 1), zelvo::reload_settings());
  (::setenv("ZELVO_CHROME_PROFILE", (dir / "profile").c_str(), 1), zelvo::reload_settings());
  (::setenv("ZELVO_CHROME_DEBUG_PORT", std::to_string(20000 + ::getpid() % 20000).c_str(), 1), zelvo::reload_settings());
}

}  // namespace

TEST(LaunchCommand, AProgramThatDoesNotExistReportsFalse) {
  test::TempDir dir;
  point_at_missing_browser(dir.path());
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  HeadlessApp app(store, HeadlessApp::Options{false, true});
  EXPECT_FALSE(execute_system_command(app, "launch_chrome", default_system_commands()));
  EXPECT_TRUE(has_line(app.log_lines(), "❌ 启动浏览器失败: ")) << joined(app.log_lines());
  EXPECT_FALSE(has_line(app.log_lines(), "🌐 全新浏览器进程已启动。"));
}

TEST(LaunchCommand, AFailedLaunchFailsTheSystemStep) {
  test::RunFixture fx;
  point_at_missing_browser(fx.dir.path());
  register_system_executors(fx.engine.executors);
  const auto lines = fx.run(Json::array({Json{{"type", "system"}, {"action", "launch_chrome"}, {"wait", 0}, {"bind_var", "up"}}}));
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [up] = False")) << joined(lines);
}
