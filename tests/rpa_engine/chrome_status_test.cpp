// The browser status light against a run's stop and the application's shutdown: the
// real probes on the application's work pool against a closed port on this machine, and
// the robot controller.
#include "core/records.hpp"
#include "core/settings.hpp"
#include "engine_test_support.hpp"
#include "rpa_engine/browser/chrome_session.hpp"
#include "rpa_engine/engine/robot_controller.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace zelvo::rpa_engine {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;

// A loopback port nothing listens on.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The status light of a window, counting the lights it shows.
struct StatusLight {
  explicit StatusLight(AppContext& app) : count(std::make_shared<std::atomic<int>>(0)), lights(*count) {
    monitor_chrome_port(app, [c = count](const std::string& text, const std::string&) {
      if (text == kChromeDownText) ++*c;
    });
  }
  // Waits until `count` more lights have been shown than `from`.
  bool grows_past(int from, int count, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (lights.load() >= from + count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::shared_ptr<std::atomic<int>> count;
  std::atomic<int>& lights;
};

struct PortEnv {
  PortEnv() {
    ::setenv("ZELVO_CHROME_DEBUG_PORT", std::to_string(closed_port()).c_str(), 1);
    reload_settings();
  }
  ~PortEnv() {
    ::unsetenv("ZELVO_CHROME_DEBUG_PORT");
    reload_settings();
  }
};

Json quick_task(const std::string& name) {
  return records::new_task(name, Json::parse(R"([{"type":"execute_skill","wait":0}])"));
}

TEST(ChromeStatusLight, KeepsUpdatingAfterAStopAndEndsAtShutdown) {
  PortEnv port;
  AppFixture f(Json::array({quick_task("a")}));
  auto e = std::make_shared<Engine>();
  std::atomic<int> steps{0};
  e->executors.add("execute_skill", [&](StepContext&) {
    ++steps;
    return StepResult{true, std::nullopt};
  });
  RobotController robot(f.app, e);
  StatusLight light(f.app);
  ASSERT_TRUE(light.grows_past(0, 1, 5s));

  // The stop button, with a run and with nothing running (as an administrator's stop).
  ASSERT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::started);
  ASSERT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::stopped);
  ASSERT_TRUE(robot.wait_idle(5s));
  f.app.stop_event().set();
  EXPECT_TRUE(light.grows_past(light.lights.load(), 2, 8s)) << "the light froze after a stop";

  // A run after the stop runs its steps.
  const int before = steps.load();
  ASSERT_TRUE(robot.start_single_run(f.store.tasks()));
  ASSERT_TRUE(robot.wait_idle(5s));
  EXPECT_GT(steps.load(), before);
  EXPECT_TRUE(f.has_line("▶️ 执行任务: [a] "));

  // The shutdown ends the status light promptly: no light after it.
  const auto t0 = std::chrono::steady_clock::now();
  f.app.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  const int at_shutdown = light.lights.load();
  EXPECT_FALSE(light.grows_past(at_shutdown, 1, 3s)) << "a light after the shutdown";
}

TEST(RobotController, NoRunStartsAfterShutdownAndNoneClearsIt) {
  AppFixture f(Json::array({quick_task("a")}));
  auto e = std::make_shared<Engine>();
  std::atomic<int> steps{0};
  e->executors.add("execute_skill", [&](StepContext&) {
    ++steps;
    return StepResult{true, std::nullopt};
  });
  RobotController robot(f.app, e);
  f.app.shutdown();
  EXPECT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::refused);
  EXPECT_FALSE(robot.start_loop(f.store.tasks()));
  EXPECT_FALSE(robot.start_single_run(f.store.tasks()));
  robot.start_single_run_when_idle(f.store.tasks());
  robot.run_task_once_for_test(quick_task("t"));
  ASSERT_TRUE(robot.wait_idle(5s));
  EXPECT_EQ(steps.load(), 0);
  EXPECT_FALSE(f.app.is_running());  // every refused start gave its claim back
  EXPECT_TRUE(f.app.shutting_down());
  EXPECT_TRUE(f.app.stop_event().is_set());
  EXPECT_EQ(robot.state(), RobotController::State::stopped);
}

}  // namespace
}  // namespace zelvo::rpa_engine
