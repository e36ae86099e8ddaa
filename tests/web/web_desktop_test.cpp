// The automation browser with a real window on the test display: launching it, bringing
// it to the front, typing an address into its address bar and copying a marked page
// region through the desktop clipboard.
#include "core/settings.hpp"
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "platform/process.hpp"
#include "platform/windows.hpp"
#include "rpa_engine/browser/chrome_session.hpp"
#include "rpa_engine/engine_test_support.hpp"
#include "web/web_test_support.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace zelvo::test {
namespace {

using namespace std::chrono_literals;

// Runs the automation browser as a real process on the test display, through a small wrapper
// script and the environment variables that name program, profile and debugging port. One test
// follows an address from the address bar to the loaded page and then copies page text through the
// clipboard; the other puts a foreign window in front and expects the typing to be refused. Each
// test picks its own port and profile, so it cannot attach to the shared browser. The settings
// must be reloaded after the variables are set and before the launch.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zero-initialised, so the port is 0 and the kernel picks a free one;
  // getsockname then reads back which.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(WebDesktop, AddressBarTypingAndClipboardCaptureInTheAutomationBrowser) {
  const char* display = std::getenv("ZELVO_TEST_DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs an X display: ZELVO_TEST_DISPLAY is not set (scripts/test sets it)";
  ::setenv("DISPLAY", display, 1);
  TempDir dir;
  const int port = free_port();
  const std::filesystem::path wrapper = dir.path() / "chrome.sh";
  {
    // The inner scope closes the script before it is started: its text is flushed, and Linux does
    // not execute a file still open for writing. In the script, exec replaces the shell with the
    // browser, so the process started is the browser itself, and "$@" passes on the launcher's own
    // arguments.
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nexec \"" << Chromium::binary()
      << "\" --window-position=0,0 --window-size=1000,700 --disable-background-networking "
         "--disable-component-update --disable-sync --password-store=basic \"$@\" about:blank\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  (::setenv("ZELVO_CHROME_PATH", wrapper.c_str(), 1), zelvo::reload_settings());
  (::setenv("ZELVO_CHROME_PROFILE", (dir.path() / "Profile").c_str(), 1), zelvo::reload_settings());
  (::setenv("ZELVO_CHROME_DEBUG_PORT", std::to_string(port).c_str(), 1), zelvo::reload_settings());
  // The destructor ends the browser even when an ASSERT leaves the test early. It matches on the
  // port argument, so other browsers keep running, and since it is declared after the directory it
  // runs before the profile's directory object is destroyed.
  struct Ender {
    int port;
    ~Ender() { platform::end_processes_with_arg("chrom", "--remote-debugging-port=" + std::to_string(port), true); }
  } ender{port};

  AppFixture f;
  ASSERT_TRUE(rpa_engine::launch_chrome(f.app));
  ASSERT_TRUE(f.has_line("🌐 全新浏览器进程已启动。")) << testing::PrintToString(f.lines());
  EXPECT_FALSE(any_line_contains(f.lines(), "未能将 Chrome 窗口置为前台")) << testing::PrintToString(f.lines());
  // The window in front belongs to the browser with our profile.
  platform::DesktopWindows windows;
  const auto pid = windows.active_window_pid();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(rpa_engine::is_automation_browser_process(*pid, dir.path() / "Profile"));

  // The address is typed into the focused tab's address bar.
  const std::string target = fixture_url("target.html");
  ASSERT_TRUE(rpa_engine::open_url_in_chrome(f.app, target, "测试站"));
  EXPECT_TRUE(f.has_line("🌐 测试站 页面打开指令已发送。"));
  auto browser = cdp::Browser::connect(port);
  bool arrived = false;
  // Typing only sends keys, so the page arrives some time later; this polls for up to ten seconds.
  // A tab that fails to answer during a look is passed over.
  for (int i = 0; i < 100 && !arrived; ++i) {
    for (const auto& p : browser.pages()) {
      try {
        arrived = arrived || p.url() == target;
      } catch (...) {
      }
    }
    if (!arrived) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(arrived);

  // A marked region copied with Control+c comes back through the desktop clipboard.
  cdp::Page page = browser.pages().back();
  page.navigate(fixture_url("ocr.html"));
  browser.disconnect();
  AppFixture g;
  WebEngine web(port);
  // Both ends have y = 50, so the region is 378 wide and has no height: it marks along a single
  // line of text.
  const std::vector<Json> tasks = {task("copy", Json::array({
                                                     {{"type", "clipboard"}, {"x1", 22}, {"y1", 50}, {"x2", 400}, {"y2", 50},
                                                      {"data_var", "copied"}, {"wait", 0}},
                                                 }))};
  rpa_engine::run_process(web.e, g.app, tasks);
  ASSERT_TRUE(web.vars->contains("copied")) << testing::PrintToString(g.lines());
  EXPECT_NE((*web.vars)["copied"].get<std::string>().find("ZELVO"), std::string::npos);
  EXPECT_TRUE(any_line_contains(g.lines(), "      ✅ 剪贴板提取成功: "));
}

TEST(WebDesktop, NothingIsTypedWhenAnotherProgramHasTheForeground) {
  const char* display = std::getenv("ZELVO_TEST_DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs an X display: ZELVO_TEST_DISPLAY is not set (scripts/test sets it)";
  ::setenv("DISPLAY", display, 1);
  TempDir dir;
  const int port = free_port();
  // The automation browser runs without a window; another program's window is in front.
  const std::filesystem::path wrapper = dir.path() / "chrome.sh";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nexec \"" << Chromium::binary()
      << "\" --headless=new --disable-background-networking --disable-component-update --disable-sync \"$@\" "
         "about:blank\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  (::setenv("ZELVO_CHROME_PATH", wrapper.c_str(), 1), zelvo::reload_settings());
  (::setenv("ZELVO_CHROME_PROFILE", (dir.path() / "Profile").c_str(), 1), zelvo::reload_settings());
  (::setenv("ZELVO_CHROME_DEBUG_PORT", std::to_string(port).c_str(), 1), zelvo::reload_settings());
  // It is set up with 0 for the other program, meaning nothing to end yet, and gets the process id
  // once the window's program has started. This way an early failure still cleans up what exists
  // by then.
  struct Ender {
    int port;
    int other;
    ~Ender() {
      platform::end_processes_with_arg("chrom", "--remote-debugging-port=" + std::to_string(port), true);
      if (other > 0) platform::end_process(other, true);
    }
  } ender{port, 0};
  const auto other = platform::start_detached({"xmessage", "-name", "zelvo-foreign", "-geometry", "300x100+0+0", "foreign window"});
  ASSERT_TRUE(other) << other.error();
  ender.other = *other;
  platform::DesktopWindows windows;
  bool active = false;
  // The window appears some time after its process starts, so finding and activating it is tried
  // for up to five seconds.
  for (int i = 0; i < 50 && !active; ++i) {
    if (auto w = windows.find_by_class("zelvo-foreign"); w && windows.activate(w->id)) active = true;
    if (!active) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(active);

  AppFixture f;
  EXPECT_FALSE(rpa_engine::open_url_in_chrome(f.app, fixture_url("target.html"), "测试站"));
  EXPECT_TRUE(f.has_line("❌ 打开 测试站 失败: 前台窗口不是自动化浏览器")) << testing::PrintToString(f.lines());
  EXPECT_FALSE(any_line_contains(f.lines(), "页面打开指令已发送"));
  // The refusal must leave the foreign program alone: it is still running afterwards.
  EXPECT_TRUE(platform::process_alive(*other));
}

}  // namespace
}  // namespace zelvo::test
