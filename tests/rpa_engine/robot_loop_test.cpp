/*
 * Follows the robot's cycle from choosing a mode through running tasks to the pause, and the ways
 * it ends. LoopEngine fixes the clock and records which steps ran, so a test sets the hour and
 * then compares log and record. Loop tests run robot_backend on a second thread and must set the
 * stop event before waiting for it; single runs return by themselves on the test's thread. The
 * last tests cover the claim on the run flag, which decides who may run and whom a stop request
 * concerns.
 */
#include "rpa_engine/engine/robot_loop.hpp"

#include "core/records.hpp"
#include "engine_test_support.hpp"
#include "rpa_engine/engine/robot_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace zelvo::rpa_engine {
namespace {

using test::AppFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Weekdays from 08:00 to 20:00 with a 30-minute interval. Against this, hour 12 is on duty while 6
// and 22 fall outside.
const char* const kOfficeHours =
    R"([{"start_date":"2026-01-01","end_date":"2026-12-31","days_of_week":[1,2,3,4,5],"start_time":"08:00","end_time":"20:00","interval_minutes":30}])";

// The date lies in the schedule's range and weekday 3 is among its days, so the hour alone decides
// between on and off duty.
LocalTime wednesday(int hour) {
  LocalTime t;
  t.year = 2026;
  t.month = 3;
  t.day = 18;
  t.weekday = 3;
  t.hour = hour;
  return t;
}

// The step's text is the task's name, so LoopEngine's record reads as a list of the tasks that
// ran.
Json skill_task(const std::string& name, bool keep_alive = false) {
  return records::new_task(name, Json::array({Json{{"type", "execute_skill"}, {"text", name}}}), keep_alive);
}

// An engine that stands at a fixed time and whose execute_skill steps record their text.
struct LoopEngine {
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::mutex mutex;
  std::vector<std::string> ran;
  // The default of 12 falls within kOfficeHours.
  explicit LoopEngine(int hour = 12) {
    engine->clock = [hour] { return wednesday(hour); };
    engine->executors.add("execute_skill", [this](StepContext& ctx) {
      // Steps run on the robot's thread while the test reads `ran` through snapshot().
      std::lock_guard lock(mutex);
      ran.push_back(records::text_field(ctx.step, "text"));
      return StepResult{true, std::nullopt};
    });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return ran;
  }
};

TEST(RobotLoop, StopDuringThirtyMinutePauseEndsWithin100ms) {
  AppFixture f(Json::array({skill_task("a")}), Json::parse(kOfficeHours));
  LoopEngine e;
  auto done = std::async(std::launch::async, [&] { robot_backend(*e.engine, f.app, f.store.tasks(), false); });
  ASSERT_TRUE(f.app.wait_for_log("✅ 本轮执行结束。进入休眠等待期...", std::chrono::seconds(5)));
  EXPECT_TRUE(f.has_line("🤖 模式: 🚀 正常工作 | 下次检查间隔: 30分钟"));
  // The line above is logged just before the pause; this gives the loop time to be inside it when
  // the stop comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = test::Clock::now();
  f.app.stop_event().set();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Shows that the stop wakes the pause itself: a loop that slept in long slices would overrun the
  // limit.
  EXPECT_LT(test::ms_since(t0), 100.0);
  EXPECT_THAT(e.snapshot(), ElementsAre("a"));
}

TEST(RobotLoop, OffDutyRunsOnlyKeepAliveTasks) {
  AppFixture f(Json::array({skill_task("a"), skill_task("keeper", true), skill_task("c")}), Json::parse(kOfficeHours));
  // At 22:00 the schedule has ended, so the mode line shows 5 minutes instead of the schedule's
  // 30.
  LoopEngine e(22);
  auto done = std::async(std::launch::async, [&] { robot_backend(*e.engine, f.app, f.store.tasks(), false); });
  ASSERT_TRUE(f.app.wait_for_log("✅ 本轮执行结束。进入休眠等待期...", std::chrono::seconds(5)));
  f.app.stop_event().set();
  done.wait();
  EXPECT_THAT(e.snapshot(), ElementsAre("keeper"));
  EXPECT_TRUE(f.has_line("🤖 模式: 💤 空转保活 | 下次检查间隔: 5分钟"));
  EXPECT_TRUE(f.has_line("⏭️ 跳过任务: [a] (非保活任务，空转中不执行)"));
  EXPECT_TRUE(f.has_line("⏭️ 跳过任务: [c] (非保活任务，空转中不执行)"));
  EXPECT_TRUE(f.has_line("▶️ 执行任务: [keeper] (空转保活模式)"));
}

TEST(RobotLoop, OffDutyWithoutKeepersSkipsTheCycle) {
  AppFixture f(Json::array({skill_task("a"), skill_task("b")}), Json::parse(kOfficeHours));
  LoopEngine e(6);
  auto done = std::async(std::launch::async, [&] { robot_backend(*e.engine, f.app, f.store.tasks(), false); });
  ASSERT_TRUE(f.app.wait_for_log("✅ 本轮执行结束。进入休眠等待期...", std::chrono::seconds(5)));
  f.app.stop_event().set();
  done.wait();
  EXPECT_TRUE(e.snapshot().empty());
  // The complete log: with no keep-alive task there is neither a mode line nor a skip line for
  // each task.
  EXPECT_THAT(f.lines(), ElementsAre("=============================", "🔕 无保活任务，本轮跳过。 | 下次检查间隔: 5分钟",
                                     "✅ 本轮执行结束。进入休眠等待期..."));
}

TEST(RobotLoop, EachCycleReadsItsRecordsAfreshAndKeepsItsList) {
  // No pause between cycles; a short sleep step keeps the cycles from spinning.
  Json paced = skill_task("a");
  // Added to the same task, so each cycle takes at least this short sleep.
  paced["steps"].push_back(Json{{"type", "system"}, {"command", "sleep"}, {"wait", 0.01}});
  AppFixture f(Json::array({paced}), Json::parse(R"([{"interval_minutes":0}])"));
  LoopEngine e;
  const auto tasks = f.store.tasks();
  auto done = std::async(std::launch::async, [&] { robot_backend(*e.engine, f.app, tasks, false); });
  ASSERT_TRUE(f.app.wait_for_log("▶️ 执行任务: [a] ", std::chrono::seconds(5)));
  // Changes the name but not the step's text, so the new name shows in the log while the record
  // still says "a".
  f.store.update_task(tasks[0], [](Json& t) { t["name"] = "renamed"; });
  f.store.edit([](Json& doc) { doc["Tasks"].push_back(skill_task("added")); });
  ASSERT_TRUE(f.app.wait_for_log("▶️ 执行任务: [renamed] ", std::chrono::seconds(5)));
  f.app.stop_event().set();
  done.wait();
  // The loop keeps the list it was started with; a task added to the store later is not picked up.
  for (const auto& r : e.snapshot()) EXPECT_NE(r, "added");
}

TEST(RobotLoop, RunOnceModeRunsOnce) {
  AppFixture f(Json::array({skill_task("a")}));
  LoopEngine e;
  // Called directly, with no stop event: the run-once flag makes it return after a single cycle.
  robot_backend(*e.engine, f.app, f.store.tasks(), true);
  EXPECT_THAT(e.snapshot(), ElementsAre("a"));
  EXPECT_EQ(f.lines()[1], "🤖 模式: 🚀 单次试运行验证");
}

TEST(RobotLoop, ThreadSetUpFailureIsAWarningOnly) {
  AppFixture f(Json::array({skill_task("a")}));
  LoopEngine e;
  // Throws before the first cycle. The warning must come first in the log and the task must still
  // run.
  e.engine->init_robot_thread = [] { throw std::runtime_error("CoInitialize failed"); };
  robot_backend(*e.engine, f.app, f.store.tasks(), true);
  EXPECT_EQ(f.lines().front(), "⚠️ COM 初始化警告: CoInitialize failed");
  EXPECT_THAT(e.snapshot(), ElementsAre("a"));
}

TEST(RobotLoop, CycleErrorIsLoggedRestoresTheWindowAndStopsTheLoop) {
  AppFixture f(Json::array({skill_task("a")}));
  LoopEngine e;
  // The loop needs the time to choose its mode, so this fails the cycle itself and not a task.
  e.engine->clock = []() -> LocalTime { throw std::runtime_error("时钟不可用"); };
  RobotController robot(f.app, e.engine);
  ASSERT_TRUE(robot.start_loop(f.store.tasks()));
  // Nothing here asks for a stop, so becoming idle shows that the loop ended by its own request.
  ASSERT_TRUE(robot.wait_idle(std::chrono::seconds(3)));  // the 5 s error pause ends on the stop
  f.app.drain_ui();
  EXPECT_EQ(f.count("❌ 后台致命错误: 时钟不可用"), 1);
  EXPECT_FALSE(f.app.is_running());
  const auto calls = f.app.window_calls();
  // Only the first and last calls are fixed, which leaves room for the window to be restored more
  // than once.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), "iconify");
  EXPECT_EQ(calls.back(), "deiconify");
}

TEST(RobotLoop, WaitThatIsNoNumberEndsTheRunAndStopsTheLoop) {
  AppFixture f(Json::array({records::new_task("bad", Json::parse(R"([{"type":"execute_skill","wait":"soon"}])")),
                            skill_task("next")}));
  LoopEngine e;
  RobotController robot(f.app, e.engine);
  ASSERT_TRUE(robot.start_loop(f.store.tasks()));
  ASSERT_TRUE(robot.wait_idle(std::chrono::seconds(3)));
  f.app.drain_ui();
  EXPECT_TRUE(f.has_line("❌ 运行引擎报错: 等待时间 (wait) 不是数字: 'soon'"));
  // Empty even for "bad": the wait is read before the step is carried out, and the error also
  // keeps "next" from starting.
  EXPECT_TRUE(e.snapshot().empty());
  EXPECT_TRUE(f.app.stop_event().is_set());
  EXPECT_EQ(robot.state(), RobotController::State::stopped);
  // A count of one shows that no second cycle began. Without a schedule the interval is 10
  // minutes.
  EXPECT_EQ(f.count("🤖 模式: 🚀 正常工作 | 下次检查间隔: 10分钟"), 1);
}

TEST(TestRun, RunsOnceClaimsAndReleasesTheFlag) {
  AppFixture f;
  LoopEngine e;
  // Runs on the calling thread, so the record is complete when it returns; just the window calls
  // still need draining.
  EXPECT_TRUE(run_task_once_for_test(*e.engine, f.app, skill_task("trial")));
  f.app.drain_ui();
  EXPECT_THAT(e.snapshot(), ElementsAre("trial"));
  EXPECT_EQ(f.lines().back(), "✅ 试运行跑通！如果业务操作正确，请在左侧看板【打勾】以开启日常重复执行。");
  EXPECT_FALSE(f.app.is_running());
  EXPECT_THAT(f.app.window_calls(), ElementsAre("iconify", "deiconify"));
}

TEST(TestRun, IsRefusedWhileAnotherRunIsInProgress) {
  AppFixture f;
  LoopEngine e;
  const auto claim = f.app.run_flag().try_claim();
  // Set beforehand to show that a refused run does not clear it, as that would cancel a stop meant
  // for the run in progress.
  f.app.stop_event().set();
  EXPECT_FALSE(run_task_once_for_test(*e.engine, f.app, skill_task("trial")));
  EXPECT_THAT(f.lines(), ElementsAre("⚠️ 机器人正在运行其他任务，已取消本次试运行。"));
  EXPECT_TRUE(e.snapshot().empty());
  EXPECT_TRUE(f.app.stop_event().is_set());  // nothing changed
  EXPECT_EQ(f.app.run_flag().owner(), claim);
}

TEST(StopRequest, StopsOnlyTheRunThatFailed) {
  AppFixture f;
  const auto failed = f.app.run_flag().try_claim();
  std::promise<void> gate;
  // share() gives a copyable future, which the callback can capture by value.
  auto opened = gate.get_future().share();
  f.app.after(0, [opened] { opened.wait(); });  // hold the UI thread
  // Queued behind the blocked callback, so it is handled after the flag has changed hands:
  // `failed` owns it when the request is posted, `next` when it runs. The request must notice this
  // and leave the new run alone.
  post_stop_request(f.app);
  f.app.run_flag().release(failed);
  const auto next = f.app.run_flag().try_claim();
  // Has to come before drain_ui, which would otherwise wait for a callback that can't finish.
  gate.set_value();
  f.app.drain_ui();
  EXPECT_FALSE(f.app.stop_event().is_set());
  EXPECT_EQ(f.app.run_flag().owner(), next);
}

}  // namespace
}  // namespace zelvo::rpa_engine
