// The named browser commands of system steps, run through the task runner with the
// program's command table against a real headless Chromium whose debug port is given by
// ZELVO_CHROME_DEBUG_PORT.
#include "core/settings.hpp"
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "rpa_engine/browser/cdp_page_access.hpp"
#include "platform/process.hpp"
#include "rpa_engine/browser/chrome_commands.hpp"
#include "rpa_engine/browser/chrome_session.hpp"
#include "rpa_engine/steps/system_steps.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zelvo::test {
namespace {

class ChromeCommandsBrowser : public ::testing::Test {
 protected:
  RunFixture fx;

  void SetUp() override {
    (setenv("ZELVO_CHROME_DEBUG_PORT", std::to_string(Chromium::shared().port()).c_str(), 1), zelvo::reload_settings());
    rpa_engine::SystemStepOptions options;
    options.commands = rpa_engine::chrome_system_commands();
    rpa_engine::register_system_executors(fx.engine.executors, std::move(options));
    fx.engine.browser = rpa_engine::make_cdp_page_connector();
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

TEST_F(ChromeCommandsBrowser, LoginOpensOnlyWebAddresses) {
  // The login page is open where the login acts; a script address would run in its origin,
  // a file address would show a local file.
  const std::string url = FixtureServer::shared().url("glue/login.html");
  for (const std::string bad : {"javascript:document.title='pwned';void 0", "JavaScript:document.title='pwned'",
                                "file:///etc/hostname", "data:text/html,<title>pwned</title>"}) {
    {
      auto browser = cdp::Browser::connect(Chromium::shared().port());
      auto pages = browser.pages();
      ASSERT_FALSE(pages.empty());
      pages.back().navigate(url);
      browser.disconnect();
    }
    fx.app.clear_log();
    const auto lines = fx.run(Json::array({sys({{"command", "login_site_in_chrome"},
                                                {"args",
                                                 {{"label", "演示站"},
                                                  {"login_url", bad},
                                                  {"submit_selectors", Json::array({"#go"})}}}})}));
    EXPECT_TRUE(has_line(lines, "演示站 login failed: 只能打开 http 或 https 网址")) << bad << "\n" << joined(lines);
    EXPECT_TRUE(has_line(lines, "[ok] = False")) << joined(lines);
    auto browser = cdp::Browser::connect(Chromium::shared().port());
    for (const auto& p : browser.pages()) {
      EXPECT_NE(p.title(), "pwned") << bad;
      EXPECT_NE(p.url().rfind("file:", 0), 0u) << bad;
      EXPECT_NE(p.url().rfind("data:", 0), 0u) << bad;
      EXPECT_NE(p.evaluate("() => document.getElementById('result') ? document.getElementById('result').textContent "
                           ": ''"),
                "submitted:")
          << bad << ": the refused login clicked nothing";
    }
    browser.disconnect();
  }
}

TEST_F(ChromeCommandsBrowser, CloseChromeEndsOnlyTheAutomationBrowser) {
  // Two real browsers: the shared one stands for the user's own Chrome, a second one with a
  // profile of its own is the automation browser.
  Chromium automation;
  rpa_engine::SystemCommands commands = rpa_engine::chrome_system_commands();
  commands.chrome_profile_dir = automation.profile_dir();
  EXPECT_TRUE(rpa_engine::execute_system_command(fx.app, "close_chrome", commands));
  // The browser is this test's child: ended, it stays a zombie until the fixture reaps it.
  for (int i = 0; i < 200 && platform::process_alive(automation.pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(platform::process_alive(automation.pid()));
  // Every helper of it ends too (a killed process takes a moment to go).
  const auto remaining = [&] {
    std::vector<std::string> left;
    for (const auto& p : platform::list_processes())
      if (p.command_line().find(automation.profile_dir()) != std::string::npos && platform::process_alive(p.pid))
        left.push_back(std::to_string(p.pid) + " " + p.command_line().substr(0, 120));
    return left;
  };
  for (int i = 0; i < 200 && !remaining().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(remaining(), std::vector<std::string>{});
  EXPECT_TRUE(Chromium::shared().running());
  EXPECT_TRUE(rpa_engine::is_chrome_debug_port_ready(Chromium::shared().port())) << "the user's browser still answers";
  const auto lines = fx.app.log_lines();
  EXPECT_TRUE(has_line(lines, " killed (pid " + std::to_string(automation.pid()) + ")")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ✅ Chrome 已关闭 (exit=0)")) << joined(lines);
}

TEST_F(ChromeCommandsBrowser, OpenUrlWithoutAnAddressIsRefused) {
  const auto lines = fx.run(Json::array({sys({{"command", "open_url_in_chrome"}, {"args", {{"display_name", "报表"}}}})}));
  EXPECT_TRUE(has_line(lines, "❌ 缺少 报表 的目标网址。")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "[ok] = False")) << joined(lines);
}

}  // namespace
}  // namespace zelvo::test
