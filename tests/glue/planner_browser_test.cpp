// A built-in browser command made by the AI planner, run by the task runner against a real
// headless Chromium: "登录 zelvo" runs the site profile's login (pointed at a fixture page).
#include "ai_planner/planner.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "core/temp_dir.hpp"
#include "rpa_engine/browser/cdp_page_access.hpp"
#include "rpa_engine/browser/chrome_commands.hpp"
#include "rpa_engine/steps/system_steps.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelvo::test {
namespace {

// Follows one chat phrase from planning to the browser: the planner turns it into a command, the
// command and its arguments are copied into a step, and the task runner carries that step out. The
// addresses go into the environment and are reloaded before planner or runner is created. The
// result is checked twice, by the bound variable and by the page itself.
TEST(PlannerBrowser, LogIntoKnownSiteFromTheChat) {
  const std::string url = FixtureServer::shared().url("ai_planner/zelvo_portal.html");
  setenv("ZELVO_CHROME_DEBUG_PORT", std::to_string(Chromium::shared().port()).c_str(), 1);
  setenv("ZELVO_VUR_LOGIN_URL", url.c_str(), 1);
  setenv("ZELVO_VUR_DOMAIN", "127.0.0.1", 1);
  reload_settings();

  TempDir dir;
  std::filesystem::create_directories(dir.path() / "data");
  ConfigStore store(Paths::make(dir.path() / "data", dir.path() / "resources"), platform::atomic_write_file);
  store.load();
  ai_planner::AIPlanner::Options options;
  // Stands in for the language model and throws if asked, so the expected command can only come
  // from the planner's local rules.
  options.complete = [](const Json&, const Json&) -> std::string { throw std::runtime_error("answered locally"); };
  ai_planner::AIPlanner planner(store, options);
  const Json result = planner.plan_task("登录 zelvo");
  ASSERT_EQ(result["command"], "login_site_in_chrome") << result.dump();

  RunFixture fx;
  rpa_engine::SystemStepOptions step_options;
  // Has to be set before the options are moved into the registration below.
  step_options.commands = rpa_engine::chrome_system_commands();
  rpa_engine::register_system_executors(fx.engine.executors, std::move(step_options));
  fx.engine.browser = rpa_engine::make_cdp_page_connector();
  fx.engine.debug_port = Chromium::shared().port();
  const Json step = {{"type", "system"}, {"command", result["command"]}, {"args", result["args"]}, {"wait", 0},
                     {"bind_var", "ok"}};
  const auto lines = fx.run(Json::array({step}));
  EXPECT_TRUE(has_line(lines, "[ok] = True")) << joined(lines);

  auto browser = cdp::Browser::connect(Chromium::shared().port());
  bool submitted = false;
  for (const auto& p : browser.pages()) {
    // The address is compared first because other open tabs may have no result element, and
    // reading textContent of null would make the script fail.
    if (p.url() == url && p.evaluate("() => document.getElementById('result').textContent") == "submitted") submitted = true;
    if (p.url() == url) p.navigate("about:blank");  // no login page left for later searches across tabs
  }
  browser.disconnect();
  // Checked after the tabs are reset and the connection is closed, and without stopping the test,
  // so the environment is still restored below.
  EXPECT_TRUE(submitted) << joined(lines);
  (unsetenv("ZELVO_CHROME_DEBUG_PORT"), unsetenv("ZELVO_VUR_LOGIN_URL"), unsetenv("ZELVO_VUR_DOMAIN"), reload_settings());
}

}  // namespace
}  // namespace zelvo::test
