#pragma once
// Start and stop of runs, shared by the main window and the headless programs: the
// start/stop button (toggle_robot), remote loop and single runs, and test runs. Every
// run claims the running flag; only the run that claimed it releases it, when its
// thread ends. A stop sets the stop event at once; a start while a stopped run's thread
// is still finishing its step is refused with a log line.
//
// Calls marked "UI thread" are meant for the user-interface thread (they may call
// iconify/deiconify directly); the others are safe from any thread.
#include "core/app_context.hpp"
#include "core/config_store.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "rpa_engine/history/run_record.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

class RobotController {
 public:
  // What the start button shows.
  enum class State { stopped, running };
  struct ButtonLook {
    const char* text;
    const char* color;
  };
  static ButtonLook button_look(State state);
  using StateCallback = std::function<void(State)>;

  enum class Toggle { started, stopped, nothing, refused };

  RobotController(AppContext& app, std::shared_ptr<const Engine> engine);
  // Sets the stop event and waits for the run threads it started.
  ~RobotController();
  RobotController(const RobotController&) = delete;
  RobotController& operator=(const RobotController&) = delete;

  // The start button (UI thread): with no run in progress, starts the robot loop with
  // the ticked tasks (none: nothing happens); with a run in progress, stops it.
  Toggle toggle_robot(const std::vector<TaskRef>& ticked);
  // The stop branch: sets the stop event at once, shows "stopped" and restores the
  // window; nothing when no run is in progress and the button shows "stopped".
  void stop_robot();
  // Starts the robot loop as the start button does; false (nothing changes) when a run
  // is in progress or there are no tasks. UI thread.
  bool start_loop(const std::vector<TaskRef>& tasks, rpa_engine::Trigger trigger = rpa_engine::Trigger::loop);
  // A remote single run: run once on a new thread; refused silently (false) when a run
  // is in progress. The window is minimised and stays so. UI thread.
  bool start_single_run(const std::vector<TaskRef>& tasks, rpa_engine::Trigger trigger = rpa_engine::Trigger::remote);
  // The same, but waits on its own thread for a run in progress to end first.
  void start_single_run_when_idle(const std::vector<TaskRef>& tasks);
  // The test run on the calling worker thread; false when it was refused.
  bool run_task_once_for_test(const Json& task, rpa_engine::Trigger trigger = rpa_engine::Trigger::manual,
                              const RunLimits& limits = {});
  // The test run on a new thread.
  void start_test_run(const Json& task);

  State state() const;
  // Called on the thread that changes the state: the caller of toggle_robot /
  // stop_robot, or the user-interface thread (through after) when a loop ends.
  void set_state_callback(StateCallback callback);
  // Waits until every run thread this controller started has ended.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  AppContext& app() { return app_; }
  const Engine& engine() const { return *engine_; }

 private:
  struct Shared;
  void spawn(std::function<void()> body);
  void set_state(State state, bool only_if_generation, unsigned long long generation);
  bool start_loop_claimed(const std::vector<TaskRef>& tasks, unsigned long long claim, rpa_engine::Trigger trigger);

  AppContext& app_;
  std::shared_ptr<const Engine> engine_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelvo::rpa_engine
