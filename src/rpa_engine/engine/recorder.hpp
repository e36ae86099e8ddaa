#pragma once
// Action recording: the recording waits for F9 and turns into a new task, which is
// saved and run once as a test. No user input is captured, so every recording yields
// the fallback task that launches the automation browser.
//
// start_learning, prompt_task_name and reset_learning_ui belong to the user-interface
// thread; the wait for F9 runs on the recorder's own thread.
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/hotkey_source.hpp"
#include "rpa_engine/engine/robot_controller.hpp"
#include "rpa_engine/engine/work_schedule.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zelvo::rpa_engine {

// The step list of a recording that captured nothing.
Json fallback_steps();
// "自动流程_HHMMSS".
std::string recorded_task_name(const LocalTime& now);

class Recorder {
 public:
  struct ButtonLook {
    std::string text;
    std::string color;
  };
  using ButtonCallback = std::function<void(const ButtonLook&)>;

  Recorder(AppContext& app, RobotController& robot, std::shared_ptr<HotkeySource> hotkeys);
  // Ends a waiting recording and joins its thread. Destroy on the user-interface thread.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts a recording; false (nothing happens) while a run or a recording is in
  // progress.
  bool start_learning();
  bool is_learning() const { return is_learning_; }
  ButtonLook button_look() const { return look_; }
  void set_button_callback(ButtonCallback callback) { on_button_ = std::move(callback); }
  // Called after the new task was saved (the window rebuilds its task board).
  void set_saved_callback(std::function<void()> callback) { on_saved_ = std::move(callback); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  // Ends a waiting recording without a task (program closing).
  void cancel() { cancel_.set(); }

  // The end of a recording: restores the window, saves the new task, starts its test run.
  void prompt_task_name(const Json& steps);
  // Back to idle: the button reads "🧠 开启全局录制 (F9保存)".
  void reset_learning_ui();

 private:
  void learning_worker();
  void post(std::function<void(Recorder&)> fn);
  void set_look(ButtonLook look);

  AppContext& app_;
  RobotController& robot_;
  std::shared_ptr<HotkeySource> hotkeys_;
  Clock clock_ = local_time_now;
  bool is_learning_ = false;
  ButtonLook look_{"🧠 动作教学 (F9)", "#B8860B"};
  ButtonCallback on_button_;
  std::function<void()> on_saved_;
  StopEvent cancel_;
  std::thread worker_;
  std::shared_ptr<Recorder*> alive_;
};

}  // namespace zelvo::rpa_engine
