// The named browser commands of system steps, run through the task runner with the
// program's command table against a real headless Chromium whose debug port is given by
// ZELVO_CHROME_DEBUG_PORT.
#include "core/settings.hpp"
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "rpa_engine/browser/cdp_page_access.hpp"
#include "rpa_engine/browser/chrome_commands.hpp"
#include "rpa_engine/steps/system_steps.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelvo::test {
namespace {

class ChromeCommandsBrowser : public ::testing::Test {
 protected:
  RunFixture fx;

  void SetUp() override {
    (setenv("ZELVO_CHROME_DEBUG_PORT", std::to_string(Chromium::shared().port()).c_str(), 1), zelvo::reload_settings());
    engine::SystemStepOptions options;
    options.commands = engine::chrome_system_commands();
    engine::register_system_executors(fx.engine.executors, std::move(options));
    fx.engine.browser = engine::make_cdp_page_connector();
    fx.engine.debug_port = Chromium::shared().port();
  }
  void TearDown() override {
    (unsetenv("ZELVO_CHROME_DEBUG_PORT"), zelvo::reload_settings());
    // The login opens its page in a tab of its own choosing: leave no login page behind
    // for later element searches across tabs.
    auto browser = cdp::Browser::connect(Chromium::shared().port());
    for (const auto& p : browser.pages())
      if (p.url().find("glue/login.html") != std::string::npos) p.navigate("about:blank");
    browser.disconnect();
  }
};

Json sys(Json fields) {
  fields["type"] = "system";
  fields["wait"] = 0;
  fields["bind_var"] = "ok";
  return fields;
}

TEST_F(ChromeCommandsBrowser, LaunchChromeFindsTheRunningBrowser) {
  const auto lines = fx.run(Json::array({sys({{"command", "launch_chrome"}})}));
  EXPECT_TRUE(has_line(lines, "🟡 浏览器已经在运行。")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "[ok] = True")) << joined(lines);
}

TEST_F(ChromeCommandsBrowser, LoginSiteTakesItsArgumentsFromTheStep) {
  const std::string url = FixtureServer::shared().url("glue/login.html");
  const auto lines = fx.run(Json::array({sys({{"command", "login_site_in_chrome"},
                                              {"args",
                                               {{"site_label", "演示站"},
                                                {"login_url", url},
                                                {"username_selector", "#user"},
                                                {"submit_selectors", Json::array({"#missing", "#go"})}}}})}));
  EXPECT_TRUE(has_line(lines, "[ok] = True")) << joined(lines);
  auto browser = cdp::Browser::connect(Chromium::shared().port());
  bool submitted = false;
  for (const auto& p : browser.pages())
    if (p.url() == url && p.evaluate("() => document.getElementById('result').textContent") == "submitted:")
      submitted = true;
  browser.disconnect();
  EXPECT_TRUE(submitted) << joined(lines);
}

TEST_F(ChromeCommandsBrowser, LoginWithoutAMatchingButtonFails) {
  const auto lines = fx.run(Json::array({sys({{"command", "login_site_in_chrome"},
                                              {"args",
                                               {{"label", "演示站"},
                                                {"login_url", FixtureServer::shared().url("glue/login.html")},
                                                {"submit_texts", Json::array({"不存在的按钮"})}}}})}));
  EXPECT_TRUE(has_line(lines, "[ok] = False")) << joined(lines);
}

TEST_F(ChromeCommandsBrowser, OpenUrlWithoutAnAddressIsRefused) {
  const auto lines = fx.run(Json::array({sys({{"command", "open_url_in_chrome"}, {"args", {{"display_name", "报表"}}}})}));
  EXPECT_TRUE(has_line(lines, "❌ 缺少 报表 的目标网址。")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "[ok] = False")) << joined(lines);
}

}  // namespace
}  // namespace zelvo::test
