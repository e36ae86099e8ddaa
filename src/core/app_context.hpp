#pragma once
// What the application offers to the engine, the browser control, the tools and the
// agent channel, made of the small interfaces each lower unit asks for: the log sink,
// the user-interface queue, window control, run control and the result channel, plus
// the configuration store and the confirmation question. The application object
// (app::Application) implements it, for the window and the headless programs alike.
#include "core/config_store.hpp"
#include "core/confirm.hpp"
#include "core/log_sink.hpp"
#include "core/result_channel.hpp"
#include "core/run_control.hpp"
#include "core/ui_queue.hpp"
#include "core/window_control.hpp"
#include "core/work_pool.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace zelvo {

class AppContext : public LogSink, public UiQueue, public WindowControl, public RunControl, public ResultChannel {
 public:
  explicit AppContext(ConfigStore& store);
  ~AppContext() override;

  // The stop branch of toggle_robot, carried out on the user-interface thread: sets
  // stop_event and shows the robot as stopped. Does nothing when no run is in progress.
  virtual void stop_robot();
  // Posts stop_robot() to the user-interface thread (the engine's error paths).
  void request_stop();

  // The application's pool for background work; its results come back through after().
  // Shut down by shutdown() (waiting at most ZELVO_SHUTDOWN_WAIT_MS for running jobs).
  WorkPool& work_pool() { return *pool_; }

  ConfigStore& config() { return store_; }
  const Paths& paths() const { return store_.paths(); }

  // A yes/no question to the user; blocks the calling worker thread until the answer (the
  // window answers on its own thread, so never call this there). No asker, no answer within
  // `timeout`, or the application shutting down all count as no.
  bool confirm(const std::string& title, const std::string& text,
               std::chrono::milliseconds timeout = kConfirmTimeout) const;
  // The window sets its dialog; programs without a window set fixed_confirm_answer(flag).
  void set_confirm_asker(ConfirmAsker asker);

 protected:
  // Shuts the pool down and reports what it gave up on. shutdown() calls it; a derived
  // class whose after() ends with it calls it in its destructor too, so that no job's
  // result reaches after() once the object is going.
  void end_background_work() override;

 private:
  ConfigStore& store_;
  mutable std::mutex confirm_mutex_;
  ConfirmAsker confirm_asker_;
  std::unique_ptr<WorkPool> pool_;
};

}  // namespace zelvo
