/*
 * Checks that one run at most is active, however runs are started, stopped or queued. BusyEngine
 * supplies steps of a chosen length and counts overlaps, so a test can act while a step is under
 * way. The usual order is start, wait for `entered` or a log line, stop, then wait_idle: stopping
 * changes the state at once, but the run's thread finishes its step first.
 */
#include "rpa_engine/engine/robot_controller.hpp"

#include "core/records.hpp"
#include "engine_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <thread>

namespace zelvo::rpa_engine {
namespace {

using test::AppFixture;
using State = RobotController::State;

// An engine whose execute_skill step takes `step_ms` and ignores the stop event, as a
// step in progress does; it records how many steps ran at the same time.
struct BusyEngine {
  // The executor below captures `this`, so the BusyEngine must stay in place until the last run
  // has ended.
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  std::atomic<int> steps{0};
  StopEvent entered;  // set when a step has begun
  explicit BusyEngine(int step_ms) {
    engine->executors.add("execute_skill", [this, step_ms](StepContext&) {
      entered.set();
      const int now = ++active;
      int m = max_active.load();
      // Raises the maximum without a lock. A failed exchange loads the current value into m, so
      // the loop ends when this thread has stored its count or another has stored one at least as
      // high.
      while (now > m && !max_active.compare_exchange_weak(m, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
      ++steps;
      --active;
      return StepResult{true, std::nullopt};
    });
  }
};

// A wait of 0 leaves the step's own length as the only delay.
Json busy_task(const std::string& name) {
  return records::new_task(name, Json::parse(R"([{"type":"execute_skill","wait":0}])"));
}

TEST(RobotController, StartAndStopChangeButtonAndWindow) {
  AppFixture f(Json::array({busy_task("a")}));
  BusyEngine e(1);
  // Declared after f and e, and so destroyed before them; its runs use both.
  RobotController robot(f.app, e.engine);
  std::vector<State> seen;
  robot.set_state_callback([&](State s) { seen.push_back(s); });

  // An empty task list must not claim the run flag or report a state.
  EXPECT_EQ(robot.toggle_robot({}), RobotController::Toggle::nothing);
  EXPECT_FALSE(f.app.is_running());
  EXPECT_TRUE(seen.empty());

  EXPECT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::started);
  EXPECT_TRUE(f.app.is_running());
  EXPECT_EQ(robot.state(), State::running);
  EXPECT_STREQ(RobotController::button_look(robot.state()).text, "⏹️ 停止流程");
  EXPECT_STREQ(RobotController::button_look(robot.state()).color, "red");
  ASSERT_TRUE(f.app.wait_for_log("✅ 本轮执行结束。进入休眠等待期...", std::chrono::seconds(5)));

  EXPECT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::stopped);
  EXPECT_TRUE(f.app.stop_event().is_set());
  EXPECT_EQ(robot.state(), State::stopped);
  EXPECT_STREQ(RobotController::button_look(robot.state()).text, "▶️ 开始循环执行打勾任务");
  EXPECT_STREQ(RobotController::button_look(robot.state()).color, "green");
  ASSERT_TRUE(robot.wait_idle(std::chrono::seconds(2)));
  EXPECT_FALSE(f.app.is_running());
  // Window calls go through the user-interface queue, so they are drained before being compared.
  f.app.drain_ui();
  EXPECT_THAT(f.app.window_calls(), ::testing::ElementsAre("iconify", "deiconify"));
  EXPECT_THAT(seen, ::testing::ElementsAre(State::running, State::stopped));
}

TEST(RobotController, StartWhileTheStoppedRunIsStillInAStepIsRefused) {
  AppFixture f(Json::array({busy_task("slow")}));
  BusyEngine e(400);
  RobotController robot(f.app, e.engine);
  ASSERT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::started);
  // Without this the stop could arrive before the step begins, and the refusal below would not be
  // tested.
  ASSERT_TRUE(e.entered.wait_for(5.0));
  EXPECT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::stopped);
  // The old thread is still inside its step: a new start must not run beside it.
  EXPECT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::refused);
  EXPECT_TRUE(f.has_line("⚠️ 上一次运行仍在结束当前步骤，请稍后再启动。"));
  // The refused start must leave the stop event set; clearing it would let the old run carry on.
  EXPECT_TRUE(f.app.stop_event().is_set());
  ASSERT_TRUE(robot.wait_idle(std::chrono::seconds(3)));
  EXPECT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::started);
  robot.stop_robot();
  ASSERT_TRUE(robot.wait_idle(std::chrono::seconds(3)));
  // The restarted run came after the old thread had ended, so no two steps overlapped.
  EXPECT_EQ(e.max_active, 1);
}

TEST(RobotController, TwoStartersRacingNeverBothStart) {
  AppFixture f(Json::array({busy_task("a")}));
  BusyEngine e(20);  // the winner is still inside its step when the loser tries
  RobotController robot(f.app, e.engine);
  const auto tasks = f.store.tasks();
  for (int round = 0; round < 50; ++round) {
    // Releases both threads together, which makes them compete for the claim; the rounds give
    // different interleavings a chance.
    std::barrier sync(2);
    std::atomic<int> started{0};
    auto single = std::async(std::launch::async, [&] {
      sync.arrive_and_wait();
      if (robot.start_single_run(tasks)) ++started;
    });
    auto loop = std::async(std::launch::async, [&] {
      sync.arrive_and_wait();
      if (robot.start_loop(tasks)) ++started;
    });
    single.wait();
    loop.wait();
    // Exactly one: a round in which both starters were refused would fail as well.
    EXPECT_EQ(started, 1) << "round " << round;
    // Needed when the loop won, since it would otherwise sit in its pause and never become idle.
    robot.stop_robot();
    ASSERT_TRUE(robot.wait_idle(std::chrono::seconds(3)));
  }
  // An upper bound rather than equality, because a stop may come before the winner reaches its
  // step.
  EXPECT_LE(e.max_active, 1);
}

TEST(RobotController, TestRunIsRefusedWhileTheLoopRuns) {
  AppFixture f(Json::array({busy_task("a")}));
  BusyEngine e(0);
  RobotController robot(f.app, e.engine);
  ASSERT_EQ(robot.toggle_robot(f.store.tasks()), RobotController::Toggle::started);
  // The refusal must not disturb the loop: its state stays running and its stop event stays clear.
  EXPECT_FALSE(robot.run_task_once_for_test(busy_task("trial")));
  EXPECT_TRUE(f.has_line("⚠️ 机器人正在运行其他任务，已取消本次试运行。"));
  EXPECT_EQ(robot.state(), State::running);
  EXPECT_FALSE(f.app.stop_event().is_set());
}

TEST(RobotController, SingleRunWhenIdleStartsAfterTheStoppedRun) {
  AppFixture f(Json::array({busy_task("a")}));
  BusyEngine e(300);
  RobotController robot(f.app, e.engine);
  ASSERT_TRUE(robot.start_loop(f.store.tasks()));
  ASSERT_TRUE(e.entered.wait_for(5.0));
  robot.stop_robot();
  robot.start_single_run_when_idle(f.store.tasks());
  // Waiting for this line first matters: wait_idle alone could return in the gap between the
  // stopped run and the new one.
  ASSERT_TRUE(f.app.wait_for_log("🤖 模式: 🚀 单次试运行验证", std::chrono::seconds(5)));
  ASSERT_TRUE(robot.wait_idle(std::chrono::seconds(5)));
  // One step is the stopped loop's, which runs to its end, and one is the single run's.
  EXPECT_EQ(e.steps, 2);
  EXPECT_EQ(e.max_active, 1);
  EXPECT_FALSE(f.app.is_running());
}

}  // namespace
}  // namespace zelvo::rpa_engine
