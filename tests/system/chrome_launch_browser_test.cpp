// launch_chrome against a real Chromium: the browser answers on its debug port with the
// profile of the settings, and the system step attaches to it late.
#include "rpa_engine/chrome_launch.hpp"

#include "platform/process.hpp"
#include "rpa_engine/system_steps.hpp"
#include "system/run_support.hpp"
#include "webapi/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace zelvo;
using namespace zelvo::engine;
using zelvo::test::has_line;
using zelvo::test::joined;

namespace {

// Binding to port 0 lets the kernel pick an unused port, and getsockname then reads back which one
// it was. The socket is closed before returning so that the browser can bind the port itself. A
// result of 0 means that bind or getsockname failed.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Status 200 alone is not enough: the body must also name webSocketDebuggerUrl, so some other HTTP
// server on the port does not count as a browser.
bool debug_port_answers(int port) {
  webapi::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/json/version";
  // Keeps a single probe short, because attach() calls this in a polling loop.
  req.timeout_seconds = 1;
  const auto res = webapi::http_request(req);
  return res.answered && res.status == 200 && res.body.find("webSocketDebuggerUrl") != std::string::npos;
}

// Stands in for the DevTools client at attach time: the attachment succeeds when the
// browser's debug endpoint answers within the time-out. The client itself is tested
// with the browser layer.
class ProbeSession : public BrowserSession {
 public:
  std::vector<std::shared_ptr<BrowserTab>> tabs() override { return {}; }
  void detach() override {}
};
class ProbeConnector : public BrowserConnector {
 public:
  // The do-while probes at least once, even with a zero time-out. The deadline is checked only
  // after a failed probe and the pause, so a call can run somewhat past it. Failure is an
  // exception, never a null session.
  std::unique_ptr<BrowserSession> attach(int port, std::chrono::milliseconds timeout) override {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (debug_port_answers(port)) return std::make_unique<ProbeSession>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    throw std::runtime_error("debug port does not answer");
  }
};

// Ends the browser processes of this test's profile, by their ids.
void end_browser(const std::filesystem::path& profile) {
  // Has to be spelled like the switch that chrome_arguments builds, since the processes are found
  // by this argument.
  const std::string arg = "--user-data-dir=" + profile.string();
  // The process list is read afresh each round, and the loop ends at the first round that finds no
  // live match. Fifty rounds with 100 ms pauses give the browser at least 5 seconds to go.
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    for (const auto& p : platform::list_processes())
      if (p.has_arg(arg) && platform::process_alive(p.pid)) {
        platform::end_process(p.pid, true);
        any = true;
      }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

TEST(ChromeLaunchBrowser, StartsChromiumWithTheDebugPortAndAttachesLate) {
  test::RunFixture fx;
  const int port = free_port();
  ASSERT_GT(port, 0);
  const auto profile = fx.dir.path() / "AutomationProfile";
  fx.engine.debug_port = port;
  fx.engine.attach_timeout_ms = 200;
  fx.engine.browser = std::make_shared<ProbeConnector>();

  SystemStepOptions options;
  // Captures by reference, so port and profile must outlive the run; both are locals of this test.
  options.commands.browser.launch_chrome = [&](AppContext& app) {
    ChromeLaunchSettings s;
    s.program = std::string(ZELVO_TEST_FIXTURES) + "/system/headless-chromium";
    s.profile_dir = profile;
    s.debug_port = port;
    // Chromium refuses to start as root while its sandbox is on.
    s.no_sandbox = ::geteuid() == 0;
    return launch_automation_chrome(app, s);
  };
  register_system_executors(fx.engine.executors, std::move(options));
  const auto lines =
      fx.run(Json::array({Json{{"type", "system"}, {"action", "launch_chrome"}, {"wait", 0.5}, {"bind_var", "up"}}}));
  // Taken while the browser still runs; after end_browser the port would no longer answer.
  const bool answered = debug_port_answers(port);
  const bool profile_made = std::filesystem::exists(profile);
  // A second launch finds the running browser and starts nothing.
  fx.app.clear_log();
  ChromeLaunchSettings again;
  // This program does not exist, so a true result can only come from finding the browser that is
  // already running.
  again.program = std::string(ZELVO_TEST_FIXTURES) + "/system/no-such-browser";
  again.profile_dir = profile;
  again.debug_port = port;
  const bool relaunched = launch_automation_chrome(fx.app, again);
  const auto again_lines = fx.app.log_lines();
  end_browser(profile);
  EXPECT_FALSE(automation_chrome_running(again));

  EXPECT_TRUE(has_line(lines, "⚠️ 未检测到运行中的浏览器。")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "🌐 全新浏览器进程已启动。")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ✅ Chrome 挂载成功。")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [up] = True"));
  EXPECT_TRUE(answered);
  EXPECT_TRUE(profile_made);
  EXPECT_TRUE(relaunched);
  EXPECT_TRUE(has_line(again_lines, "🟡 浏览器已经在运行。")) << joined(again_lines);
}
