#pragma once
// What the application offers to the engine, the browser control, the tools and the
// agent channel. The desktop window and the headless programs implement it.
#include "core/config_store.hpp"
#include "core/confirm.hpp"
#include "core/json.hpp"
#include "core/run_flag.hpp"
#include "core/stop_event.hpp"
#include "core/work_pool.hpp"

#include <atomic>
#include <functional>
#include <memory>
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

class AppContext {
 public:
  using ResultSender = std::function<bool(const Json&)>;

  explicit AppContext(ConfigStore& store);
  virtual ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // One log line "[HH:MM:SS] msg"; safe from any thread, keeps each thread's order.
  // The line also goes to the log tap, when one is set (its line breaks shown as the
  // panel shows them, see log_entry_text).
  void write_log(const std::string& msg);
  // Sees every line written from now on (any thread) until it is replaced or cleared
  // (nullptr). The run history uses it to keep the lines of each step.
  using LogTap = std::function<void(const std::string&)>;
  void set_log_tap(LogTap tap);
  // Runs fn on the user-interface thread after delay_ms (0 = as soon as possible).
  virtual void after(int delay_ms, std::function<void()> fn) = 0;
  virtual void iconify() {}
  virtual void deiconify() {}

  // The stop branch of toggle_robot, carried out on the user-interface thread: sets
  // stop_event and shows the robot as stopped. Does nothing when no run is in progress.
  virtual void stop_robot();
  // Posts stop_robot() to the user-interface thread (the engine's error paths).
  void request_stop();

  // Sends one message over the agent channel when a channel is connected.
  virtual void ws_send_result(const Json& data);
  void set_result_sender(ResultSender sender);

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
  // The application's pool for background work; its results come back through after().
  // Shut down by shutdown() (waiting at most ZELVO_SHUTDOWN_WAIT_MS for running jobs).
  WorkPool& work_pool() { return *pool_; }
  RunFlag& run_flag() { return run_flag_; }
  bool is_running() const { return run_flag_.is_running(); }
  ConfigStore& config() { return store_; }
  const Paths& paths() const { return store_.paths(); }

  RemoteRunContext remote_run() const;
  void set_remote_run(RemoteRunContext context);
  // The name of the task the run in progress is executing (the last one started); the
  // status the agent channel reports. Any thread.
  std::string current_task() const;
  void set_current_task(std::string name);

  // A yes/no question to the user; blocks the calling worker thread until the answer (the
  // window answers on its own thread, so never call this there). No asker, no answer within
  // `timeout`, or the application shutting down all count as no.
  bool confirm(const std::string& title, const std::string& text,
               std::chrono::milliseconds timeout = kConfirmTimeout) const;
  // The window sets its dialog; programs without a window set fixed_confirm_answer(flag).
  void set_confirm_asker(ConfirmAsker asker);

 protected:
  // Shows or prints one log line (write_log without the tap).
  virtual void emit_log(const std::string& msg) = 0;
  // What the application object itself ends at shutdown, after the hooks (posted calls).
  virtual void end_posted_calls() {}
  // Shuts the pool down and reports what it gave up on. shutdown() calls it; a derived
  // class whose after() ends with it calls it in its destructor too, so that no job's
  // result reaches after() once the object is going.
  void end_background_work();

 private:
  ConfigStore& store_;
  StopEvent stop_event_;
  StopEvent shutdown_event_;
  std::mutex run_gate_;  // begin_run and shutdown, so that a start cannot undo a shutdown's stop
  std::mutex hooks_mutex_;
  std::vector<std::function<void()>> shutdown_hooks_;
  RunFlag run_flag_;
  mutable std::mutex remote_mutex_;
  RemoteRunContext remote_;
  std::string current_task_;  // under remote_mutex_
  mutable std::mutex sender_mutex_;
  ResultSender sender_;
  mutable std::mutex confirm_mutex_;
  ConfirmAsker confirm_asker_;
  std::atomic<bool> has_tap_{false};
  std::mutex tap_mutex_;
  LogTap tap_;
  std::unique_ptr<WorkPool> pool_;
};

// The text of one log entry: every line break inside msg (CR, LF, CR LF, U+2028,
// U+2029) shown as "⏎", so that a value with line breaks stays one line of the log.
std::string log_entry_text(const std::string& msg);
// "[HH:MM:SS] " + log_entry_text(msg), in local time.
std::string format_log_line(const std::string& msg);

}  // namespace zelvo
