/*
 * Runs a recording from the button press to the saved task and its test run. Starting it launches
 * a worker thread that waits for F9 and then posts the next step to the user-interface thread,
 * where the task is saved, the button reset and the test run started. A cancel or an error posts
 * only the reset, so the learning flag is cleared on that thread too.
 */
#include "rpa_engine/engine/recorder.hpp"

#include "core/records.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace zelvo::rpa_engine {

Json fallback_steps() {
  return Json::array({Json{{"type", "system"}, {"action", "execute"}, {"command", "launch_chrome"}, {"wait", 3.0}}});
}

std::string recorded_task_name(const LocalTime& now) {
  char buf[16];
  // Each part is padded to two digits: 09:05:07 gives "090507".
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", now.hour, now.minute, now.second);
  return std::string("自动流程_") + buf;
}

Recorder::Recorder(AppContext& app, RobotController& robot, std::shared_ptr<HotkeySource> hotkeys)
    : app_(app), robot_(robot), hotkeys_(std::move(hotkeys)), alive_(std::make_shared<Recorder*>(this)) {}

Recorder::~Recorder() {
  alive_.reset();
  // The worker may be waiting for the key, so the cancel must come before the join, or the join
  // could wait until F9 is pressed.
  cancel_.set();
  if (worker_.joinable()) worker_.join();
}

// The queued call holds only a weak pointer, so one that is still waiting when the recorder is
// gone does nothing.
void Recorder::post(std::function<void(Recorder&)> fn) {
  std::weak_ptr<Recorder*> weak = alive_;
  app_.after(0, [weak, fn = std::move(fn)] {
    if (auto alive = weak.lock()) fn(**alive);
  });
}

void Recorder::set_look(ButtonLook look) {
  look_ = std::move(look);
  if (on_button_) on_button_(look_);
}

bool Recorder::start_learning() {
  if (app_.is_running() || is_learning_) return false;
  is_learning_ = true;
  set_look({"🔴 录制中... (按F9保存)", "red"});
  app_.iconify();
  // The learning flag is cleared by a posted call, possibly just before the thread returns.
  // Assigning a new thread to one still joinable would end the program.
  if (worker_.joinable()) worker_.join();  // the previous recording's thread has ended
  // Must come before the new thread starts, or a cancel left from earlier would end this recording
  // at once.
  cancel_.clear();
  worker_ = std::thread([this] { learning_worker(); });
  return true;
}

void Recorder::learning_worker() {
  try {
    app_.write_log("🔴 动作录制守护已启动...");
    app_.write_log("💡 提示：此时您可以去操作其他软件，完成后【再次按下 F9】结束录制。");
    if (!hotkeys_ || !hotkeys_->available()) {
      throw std::runtime_error("全局热键 F9 不可用（此桌面无法监听全局按键），无法结束录制");
    }
    // A cancel during the first second or during the key wait ends here: the button is reset and
    // no task is made.
    if (cancel_.wait_for(1.0) || !hotkeys_->wait_for_key("F9", cancel_)) {
      post([](Recorder& r) { r.reset_learning_ui(); });
      return;
    }
    app_.write_log("⏹️ 检测到 F9，录制动作结束，正在打包流程...");
    // Nothing is collected between start and F9.
    app_.write_log("⚠️ 未捕获到有效动作，已自动生成一个启动浏览器的基础流程包。");
    Json steps = fallback_steps();
    post([steps](Recorder& r) { r.prompt_task_name(steps); });
  } catch (const std::exception& e) {
    // The reset is queued before the line is written, so whoever sees the line finds the
    // reset already on its way.
    post([](Recorder& r) { r.reset_learning_ui(); });
    app_.write_log("❌ 录制模块发生异常: " + std::string(e.what()));
  } catch (...) {
    post([](Recorder& r) { r.reset_learning_ui(); });
    app_.write_log("❌ 录制模块发生异常: 未知错误");
  }
}

void Recorder::prompt_task_name(const Json& steps) {
  app_.deiconify();
  // An empty clock passed to set_clock falls back to the local time.
  const std::string name = recorded_task_name(clock_ ? clock_() : local_time_now());
  const Json task = records::new_task(name, steps, false);
  try {
    app_.config().edit_and_save([&](Json& doc) {
      // A missing or non-array entry is replaced by an empty array, since the append below needs
      // one.
      if (!doc["Tasks"].is_array()) doc["Tasks"] = Json::array();
      doc["Tasks"].push_back(task);
    });
  } catch (const std::exception& e) {
    // The task stays in memory; the user can save it again from the settings view.
    app_.write_log("❌ 录制模块发生异常: " + std::string(e.what()));
    if (on_saved_) on_saved_();
    reset_learning_ui();
    return;
  }
  if (on_saved_) on_saved_();
  app_.write_log("💾 任务 '" + name + "' 已生成！");
  app_.write_log("🚀 正在启动【单次试运行】验证流程...");
  // The recording is put back to idle before the test run starts, so the window is restored first.
  reset_learning_ui();
  robot_.start_test_run(task);
}

void Recorder::reset_learning_ui() {
  is_learning_ = false;
  set_look({"🧠 开启全局录制 (F9保存)", "#B8860B"});
  app_.deiconify();
}

}  // namespace zelvo::rpa_engine
