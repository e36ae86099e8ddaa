/*
 * Drives a recording from start to saved task and test run, without a desktop. The test thread
 * plays the user: it starts the recorder through on_ui, "presses" F9 on a ScriptedHotkey, then
 * waits for a log line that marks the stage it needs. The recorder waits for the key on another
 * thread, so a test drains the user-interface queue before it reads button or window changes.
 */
#include "rpa_engine/engine/recorder.hpp"

#include "core/config.hpp"
#include "engine_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zelvo::rpa_engine {
namespace {

using test::AppFixture;

// Stands in for the desktop's global key grab (covered by the desktop tests): F9 is
// "pressed" by the test.
class ScriptedHotkey : public HotkeySource {
 public:
  bool available() const override { return true; }
  // Waits in short slices so that a cancel is noticed between them. Nothing clears pressed_, so
  // after one press each later wait returns true at once; use a new object for another recording.
  bool wait_for_key(const std::string& key, const StopEvent& cancel) override {
    {
      // The inner block frees the lock before the wait, otherwise asked() would block until the
      // key is pressed.
      std::lock_guard lock(mutex_);
      asked_ = key;
    }
    for (;;) {
      if (pressed_.wait_for(0.01)) return true;
      if (cancel.is_set()) return false;
    }
  }
  void press() { pressed_.set(); }
  std::string asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  StopEvent pressed_;
  std::mutex mutex_;
  std::string asked_;
};

// Runs fn on the application's user-interface thread and waits for it.
template <class Fn>
void on_ui(HeadlessApp& app, Fn fn) {
  // As the call returns after fn has run, callers can capture locals by reference.
  app.after(0, fn);
  app.drain_ui();
}

// Reads the file on disk rather than the store's memory, so it proves that the task was really
// written.
Json saved_tasks(const AppFixture& f) {
  std::ifstream in(f.store.paths().config_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str())["Tasks"];
}

TEST(Recorder, WithoutHotkeyReportsAndResets) {
  AppFixture f;
  RobotController robot(f.app, std::make_shared<Engine>());
  Recorder rec(f.app, robot, std::make_shared<NoHotkeySource>());
  std::vector<std::string> looks;
  rec.set_button_callback([&](const Recorder::ButtonLook& l) { looks.push_back(l.text); });
  EXPECT_EQ(rec.button_look().text, "🧠 动作教学 (F9)");
  bool started = false;
  on_ui(f.app, [&] { started = rec.start_learning(); });
  ASSERT_TRUE(started);
  ASSERT_TRUE(f.app.wait_for_log("❌ 录制模块发生异常: 全局热键 F9 不可用", std::chrono::seconds(3)));
  // The log line can appear before the button reset has run on the user-interface thread; draining
  // makes `looks` complete.
  f.app.drain_ui();
  on_ui(f.app, [&] { EXPECT_FALSE(rec.is_learning()); });
  // The callback reports changes, not the look at the time it was set, so the first text is absent
  // here. The idle text after a recording also differs from the initial one.
  EXPECT_THAT(looks, ::testing::ElementsAre("🔴 录制中... (按F9保存)", "🧠 开启全局录制 (F9保存)"));
  EXPECT_EQ(rec.button_look().color, "#B8860B");
  EXPECT_EQ(f.lines()[0], "🔴 动作录制守护已启动...");
  EXPECT_EQ(f.lines()[1], "💡 提示：此时您可以去操作其他软件，完成后【再次按下 F9】结束录制。");
  EXPECT_TRUE(f.store.tasks().empty());
  EXPECT_THAT(f.app.window_calls(), ::testing::ElementsAre("iconify", "deiconify"));
}

TEST(Recorder, F9SavesTheFallbackTaskAndStartsItsTestRun) {
  AppFixture f;
  RobotController robot(f.app, std::make_shared<Engine>());
  auto hotkey = std::make_shared<ScriptedHotkey>();
  Recorder rec(f.app, robot, hotkey);
  // A fixed time makes the generated name predictable: 9, 5 and 7 are padded to 090507.
  LocalTime t;
  t.hour = 9;
  t.minute = 5;
  t.second = 7;
  rec.set_clock([t] { return t; });
  int saved = 0;
  rec.set_saved_callback([&] { ++saved; });
  on_ui(f.app, [&] { EXPECT_TRUE(rec.start_learning()); });
  on_ui(f.app, [&] { EXPECT_FALSE(rec.start_learning()); });  // already recording
  hotkey->press();
  ASSERT_TRUE(f.app.wait_for_log("✅ 试运行跑通！", std::chrono::seconds(5)));
  EXPECT_EQ(hotkey->asked(), "F9");
  EXPECT_TRUE(f.has_line("⏹️ 检测到 F9，录制动作结束，正在打包流程..."));
  EXPECT_TRUE(f.has_line("⚠️ 未捕获到有效动作，已自动生成一个启动浏览器的基础流程包。"));
  EXPECT_TRUE(f.has_line("💾 任务 '自动流程_090507' 已生成！"));
  EXPECT_TRUE(f.has_line("🚀 正在启动【单次试运行】验证流程..."));
  EXPECT_TRUE(f.has_line("▶️ 执行任务: [自动流程_090507] "));
  EXPECT_EQ(saved, 1);
  const Json tasks = saved_tasks(f);
  ASSERT_EQ(tasks.size(), 1u);
  // Compares the whole task, so an added or missing field fails too.
  EXPECT_EQ(tasks[0], Json::parse(R"({"name":"自动流程_090507","steps":[{"type":"system","action":"execute",
      "command":"launch_chrome","wait":3.0}],"keep_alive":false})"));
  // The success line is logged while the run is still finishing, so its end is awaited separately.
  ASSERT_TRUE(robot.wait_idle(std::chrono::seconds(3)));
  on_ui(f.app, [&] { EXPECT_FALSE(rec.is_learning()); });
}

TEST(Recorder, DoesNothingWhileARunIsInProgress) {
  AppFixture f;
  RobotController robot(f.app, std::make_shared<Engine>());
  Recorder rec(f.app, robot, std::make_shared<ScriptedHotkey>());
  // Holding the claim is enough to look like a run in progress. The refused start must leave no
  // trace, neither a log line nor a minimised window.
  const auto claim = f.app.run_flag().try_claim();
  on_ui(f.app, [&] { EXPECT_FALSE(rec.start_learning()); });
  EXPECT_TRUE(f.lines().empty());
  EXPECT_TRUE(f.app.window_calls().empty());
  f.app.run_flag().release(claim);
}

TEST(Recorder, TestRunIsRefusedWhenALoopStartedMeanwhile) {
  AppFixture f;
  RobotController robot(f.app, std::make_shared<Engine>());
  auto hotkey = std::make_shared<ScriptedHotkey>();
  Recorder rec(f.app, robot, hotkey);
  on_ui(f.app, [&] { rec.start_learning(); });
  // Claimed after the start and before F9, so the recording is let through and the test run is
  // what meets the taken flag.
  const auto claim = f.app.run_flag().try_claim();  // another run started during the recording
  hotkey->press();
  ASSERT_TRUE(f.app.wait_for_log("⚠️ 机器人正在运行其他任务，已取消本次试运行。", std::chrono::seconds(5)));
  EXPECT_EQ(f.store.tasks().size(), 1u);  // the task is saved all the same
  ASSERT_TRUE(robot.wait_idle(std::chrono::seconds(3)));
  f.app.run_flag().release(claim);
}

}  // namespace
}  // namespace zelvo::rpa_engine
