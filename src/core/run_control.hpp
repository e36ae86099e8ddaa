#pragma once
// Run control: the stop of the run in progress, the running flag every starter claims,
// the application's shutdown signal, and the remote-run state of the agent channel.
#include "core/json.hpp"
#include "core/run_flag.hpp"
#include "core/stop_event.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo {

// The remote-run context set by the agent channel. Each run takes a copy when it
// starts; the values carry over to later runs until a remote run replaces them.
struct RemoteRunContext {
  Json ws_task_params = Json::object();
  std::string ws_task_name;
  std::string ws_req_id;
};

class RunControl {
 public:
  RunControl() = default;
  virtual ~RunControl() = default;
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // The stop of the run in progress: set by the stop button, a remote stop or an error
  // path, cleared when the next run starts (begin_run).
  StopEvent& stop_event() { return stop_event_; }
  // Clears the stop event for a run that starts; false, with nothing cleared, once the
  // application shuts down.
  bool begin_run();

  // The application's end (the window closes, the agent is told to quit): set once and
  // never cleared. It ends the browser status light, the agent channel and the posted
  // calls; it also sets the stop event, and no run starts after it.
  const StopEvent& shutdown_event() const { return shutdown_event_; }
  bool shutting_down() const { return shutdown_event_.is_set(); }
  // Sets the shutdown signal and the stop event, then runs the shutdown hooks once
  // (newest first) and ends the posted calls. Later calls do nothing.
  void shutdown();
  // Runs `hook` at shutdown; at once when the application is already shutting down.
  void on_shutdown(std::function<void()> hook);
  RunFlag& run_flag() { return run_flag_; }
  bool is_running() const { return run_flag_.is_running(); }

  RemoteRunContext remote_run() const;
  void set_remote_run(RemoteRunContext context);
  // The name of the task the run in progress is executing (the last one started); the
  // status the agent channel reports. Any thread.
  std::string current_task() const;
  void set_current_task(std::string name);

 protected:
  // What the application ends at shutdown after the hooks: its background work (the
  // pool), then its posted calls.
  virtual void end_background_work() {}
  virtual void end_posted_calls() {}

 private:
  StopEvent stop_event_;
  StopEvent shutdown_event_;
  std::mutex run_gate_;  // begin_run and shutdown, so that a start cannot undo a shutdown's stop
  std::mutex hooks_mutex_;
  std::vector<std::function<void()>> shutdown_hooks_;
  RunFlag run_flag_;
  mutable std::mutex remote_mutex_;
  RemoteRunContext remote_;
  std::string current_task_;  // under remote_mutex_
};

}  // namespace zelvo
