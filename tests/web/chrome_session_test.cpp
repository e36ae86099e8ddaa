// The Chrome session operations against the shared headless Chromium, the fixture
// server (an HTTP server that answers 404 on the probe address) and a browser that
// launch_chrome starts itself.
#include "core/settings.hpp"
#include "platform/process.hpp"
#include "rpa_engine/browser/chrome_session.hpp"
#include "web/web_test_support.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace zelvo::test {
namespace {

using namespace std::chrono_literals;

// Exercises probing, recognising, launching and watching the automation Chrome, along with its
// profile repair and its settings. Most browser tests use the shared Chromium, while the launch
// test starts its own through a wrapper script. Configuration travels through environment
// variables, so a ScopedEnv has to exist before the call that depends on it. free_port() binds to
// port 0 on loopback so that the kernel picks an unused number, then closes the socket at once.
// That number serves either as a port where nothing answers or as the debug port of a new browser.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned. An empty optional
    // means the variable was not set, which differs from being set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    // Settings are reloaded after each change to the environment, here and in the destructor, so
    // the code under test sees the new value.
    zelvo::reload_settings();
  }
  // Objects for the same variable unwind in reverse order. In the launch test the missing
  // program's path is replaced by the wrapper's path first, and then by whatever was there before
  // the test.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
    zelvo::reload_settings();
  }

 private:
  // Holds the pointer only, so the name must outlive the object. The callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ChromeSessionTest : public SharedBrowserTest {};

TEST_F(ChromeSessionTest, ProbeAnswersOnlyForTheDebugPortAndIgnoresProxies) {
  // Nothing useful is expected at these proxy addresses, so a probe that went through them would
  // also fail for the running browser. The first expectation therefore shows that the proxies are
  // bypassed.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  EXPECT_TRUE(rpa_engine::is_chrome_debug_port_ready(Chromium::shared().port()));
  EXPECT_FALSE(rpa_engine::is_chrome_debug_port_ready(FixtureServer::shared().port()));  // 404
  // Here nothing listens at all, while the fixture server above does answer, only with the wrong
  // status.
  EXPECT_FALSE(rpa_engine::is_chrome_debug_port_ready(free_port()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rpa_engine::wait_for_chrome_debug_port(free_port(), 0.0, 0.0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(ChromeSessionTest, AutomationBrowserIsKnownByItsProfileFolder) {
  const auto& chrome = Chromium::shared();
  EXPECT_TRUE(rpa_engine::is_automation_browser_process(chrome.pid(), chrome.profile_dir()));
  // The trailing "/." names the same folder, so a plain comparison of the two strings would not be
  // enough.
  EXPECT_TRUE(rpa_engine::is_automation_browser_process(chrome.pid(), chrome.profile_dir() + "/."));
  EXPECT_FALSE(rpa_engine::is_automation_browser_process(chrome.pid(), "/tmp/some-other-profile"));
  EXPECT_FALSE(rpa_engine::is_automation_browser_process(::getpid(), chrome.profile_dir()));
  // The browser's helpers (renderers, GPU) carry the folder too but are not the browser.
  for (const auto& p : platform::list_processes()) {
    // Helpers are picked out by two signs: they are children of the browser, and Chromium gives
    // them a --type= switch that the main process lacks.
    if (p.parent_pid == chrome.pid() && p.command_line().find("--type=") != std::string::npos) {
      EXPECT_FALSE(rpa_engine::is_automation_browser_process(p.pid, chrome.profile_dir())) << p.command_line();
    }
  }
}

TEST_F(ChromeSessionTest, LaunchReusesARunningBrowser) {
  AppFixture f;
  // Finding a running browser counts as success. The absent clean-up line shows that launching did
  // not go on to end old processes.
  EXPECT_TRUE(rpa_engine::launch_chrome(f.app));
  EXPECT_TRUE(f.has_line("🟡 浏览器已经在运行。"));
  EXPECT_FALSE(f.has_line("🧹 清理旧 Chrome 进程..."));
}

TEST_F(ChromeSessionTest, StatusLightFollowsThePortAndEndsAtShutdown) {
  for (const bool up : {true, false}) {
    AppFixture f;
    ScopedEnv port("ZELVO_CHROME_DEBUG_PORT", std::to_string(up ? Chromium::shared().port() : free_port()));
    // Guards lights, which the callback fills and this thread reads.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> lights;
    rpa_engine::monitor_chrome_port(f.app, [&](const std::string& text, const std::string& color) {
      std::lock_guard lock(mu);
      lights.emplace_back(text, color);
    });
    for (int i = 0; i < 50; ++i) {
      // Called before the lock is taken: if draining runs the callback on this thread, it needs
      // the same mutex, and std::mutex cannot be locked twice by one thread.
      f.app.drain_ui();
      std::lock_guard lock(mu);
      if (!lights.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The callback refers to mu and lights, which are destroyed before f. Shutting down here ends
    // the monitor while both still exist.
    f.app.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    std::lock_guard lock(mu);
    ASSERT_FALSE(lights.empty());
    EXPECT_EQ(lights.front().first, up ? "🟢 浏览器已就绪" : "🔴 浏览器未连接");
    EXPECT_EQ(lights.front().second, up ? "#00FF00" : "#FF4444");
  }
}

TEST_F(ChromeSessionTest, OpenUrlRefusesBadAddressesAndForeignWindows) {
  AppFixture f;
  // A blank display name falls back to 目标网站, which is why the message below names that and not an
  // empty string.
  EXPECT_FALSE(rpa_engine::open_url_in_chrome(f.app, "   ", " "));
  EXPECT_TRUE(f.has_line("❌ 缺少 目标网站 的目标网址。"));
  EXPECT_FALSE(rpa_engine::open_url_in_chrome(f.app, "http://a.example/\nrm", "站点"));
  EXPECT_TRUE(f.has_line("❌ 打开 站点 失败: 网址含有控制字符"));
  // Addresses that would run script or open local or browser pages are refused.
  for (const char* url : {"javascript:alert(document.cookie)", " JavaScript:alert(1)", "javascript://x%0aalert(1)",
                          "file:///etc/passwd", "FILE:/etc/passwd", "data:text/html,<script>x()</script>",
                          "chrome://settings", "chrome:version", "view-source:http://a.example/", "about:blank"}) {
    EXPECT_FALSE(rpa_engine::open_url_in_chrome(f.app, url, "站点")) << url;
  }
  // Each line equal to the message adds one, so ten addresses must give exactly ten. The two
  // earlier refusals have other texts and do not count.
  int refused = 0;
  for (const auto& line : f.lines()) refused += line == "❌ 打开 站点 失败: 只能打开 http 或 https 网址";
  EXPECT_EQ(refused, 10);
  // None of the refusals touched the browser.
  EXPECT_FALSE(f.has_line("🟡 浏览器已经在运行。"));
  // No desktop at all: nothing is typed anywhere.
  EXPECT_FALSE(rpa_engine::open_url_in_chrome(f.app, "http://127.0.0.1:9/", "站点"));
  EXPECT_TRUE(any_line_contains(f.lines(), "❌ 打开 站点 失败: "));
  EXPECT_FALSE(any_line_contains(f.lines(), "页面打开指令已发送"));
  // Web addresses, a bare host name among them, get as far as the browser.
  for (const char* url : {"localhost:9/x", "a.example/path?q=javascript:x"}) {
    // A fresh fixture, because f already holds refusal lines that would spoil the checks below.
    AppFixture g;
    EXPECT_FALSE(rpa_engine::open_url_in_chrome(g.app, url, "站点"));
    // Opening still fails without a desktop, so this line is the sign that the address passed the
    // check. The colon in "localhost:9" is not taken for a scheme, nor is "javascript:" inside a
    // query.
    EXPECT_TRUE(g.has_line("🟡 浏览器已经在运行。")) << url;
    EXPECT_FALSE(g.has_line("❌ 打开 站点 失败: 只能打开 http 或 https 网址")) << url;
  }
}

TEST(ChromeLaunch, StartsTheAutomationBrowserWithItsProfileAndPort) {
  TempDir dir;
  const int port = free_port();
  const std::filesystem::path wrapper = dir.path() / "chrome.sh";
  {
    // The inner block closes the stream before the launch. The script must be fully written, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream w(wrapper);
    // "$@" passes on the switches chosen by launch_chrome, and the wrapper adds those needed to
    // run headless. With exec, Chromium replaces the shell and keeps its process id.
    w << "#!/bin/sh\nexec \"" << Chromium::binary()
      << "\" --headless=new --disable-background-networking --disable-component-update --disable-sync \"$@\" "
         "about:blank\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const std::filesystem::path profile = dir.path() / "Profile";
  std::filesystem::create_directories(profile / "Default");
  {
    std::ofstream p(profile / "Default" / "Preferences");
    // Leaves the profile as a crash would, with unrelated keys beside the exit state.
    p << R"({"profile":{"exit_type":"Crashed","exited_cleanly":false,"name":"x"},"other":1})";
  }
  ScopedEnv path("ZELVO_CHROME_PATH", wrapper.string());
  ScopedEnv prof("ZELVO_CHROME_PROFILE", profile.string());
  ScopedEnv p("ZELVO_CHROME_DEBUG_PORT", std::to_string(port));
  ::unsetenv("DISPLAY");
  AppFixture f;
  const bool started = rpa_engine::launch_chrome(f.app);
  // Matching on the port switch spares the shared Chromium. The browser must be gone before the
  // second launch, which could otherwise reuse it and succeed despite the missing program. The
  // returned list also proves that a process with this port was running.
  const auto ended = platform::end_processes_with_arg("chrom", "--remote-debugging-port=" + std::to_string(port), true);
  EXPECT_TRUE(started);
  EXPECT_TRUE(f.has_line("🧹 清理旧 Chrome 进程..."));
  EXPECT_TRUE(f.has_line("🌐 全新浏览器进程已启动。")) << testing::PrintToString(f.lines());
  EXPECT_FALSE(ended.empty());

  // A program that cannot be started is a failure, not a success.
  ScopedEnv bad("ZELVO_CHROME_PATH", (dir.path() / "missing-chrome").string());
  AppFixture g;
  EXPECT_FALSE(rpa_engine::launch_chrome(g.app));
  EXPECT_TRUE(any_line_contains(g.lines(), "❌ 启动浏览器失败: "));
}

TEST(ChromeProfile, ExitStateRepair) {
  struct Case {
    std::string before;
    std::string after;  // empty: the file is left as it was
  };
  // Only an existing "profile" entry is changed: "Crashed" with false becomes "Normal" with true,
  // and "a" is kept. The second case gains no such entry, and the cut-off JSON stays byte for byte
  // the same.
  const Case cases[] = {
      {R"({"profile":{"exit_type":"Crashed","exited_cleanly":false},"a":[1]})",
       R"({"profile":{"exit_type":"Normal","exited_cleanly":true},"a":[1]})"},
      {R"({"b":2})", R"({"b":2})"},
      {R"({"profile": )", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "Default");
    const auto file = dir.path() / "Default" / "Preferences";
    // The temporary stream is closed at the end of this statement, so the repair reads a complete
    // file.
    std::ofstream(file) << c.before;
    rpa_engine::repair_profile_exit_state(dir.path());
    std::ifstream in(file);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, c.after.empty() ? c.before : c.after);
  }
  TempDir empty;
  rpa_engine::repair_profile_exit_state(empty.path());  // no file: nothing happens
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "Default"));
}

TEST(ChromeSettingsTest, CommandLineAndDefaults) {
  // Empty values count as not set, so the port becomes 9222 and the profile folder is placed under
  // the given base, /data.
  ScopedEnv port("ZELVO_CHROME_DEBUG_PORT", "");
  ScopedEnv prof("ZELVO_CHROME_PROFILE", "");
  ScopedEnv path("ZELVO_CHROME_PATH", "/opt/c/chrome");
  const auto s = rpa_engine::ChromeSettings::from_environment("/data");
  EXPECT_EQ(s.port, 9222);
  EXPECT_EQ(s.profile_dir, std::filesystem::path("/data/AutomationProfile"));
  std::vector<std::string> want = {"/opt/c/chrome", "--remote-debugging-port=9222", "--user-data-dir=/data/AutomationProfile",
                                   "--no-first-run", "--no-default-browser-check", "--disable-session-crashed-bubble",
                                   "--disable-infobars"};
  // Chromium refuses to start as root with its sandbox on, so the switch is expected only then,
  // and as the last one, since the vectors are compared in order.
  if (::geteuid() == 0) want.push_back("--no-sandbox");
  EXPECT_EQ(s.command_line(), want);
}

}  // namespace
}  // namespace zelvo::test
