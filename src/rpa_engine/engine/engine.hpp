#pragma once
// The services a run needs, put together once by the program: the step executors by
// type, the browser connector and the clock of the work schedules. Read-only while
// runs use it.
#include "rpa_engine/engine/browser.hpp"
#include "rpa_engine/engine/step_executor.hpp"
#include "rpa_engine/engine/work_schedule.hpp"

#include <functional>
#include <memory>

namespace zelvo {
class AppContext;
}
namespace zelvo::rpa_engine {
class RunHistory;
}

namespace zelvo::rpa_engine {

struct Engine {
  ExecutorRegistry executors;
  std::shared_ptr<BrowserConnector> browser = std::make_shared<UnavailableBrowserConnector>();
  int debug_port = 9222;
  int attach_timeout_ms = 3000;
  // The local time the work schedules are evaluated against.
  Clock clock = local_time_now;
  // Per-thread set-up of a robot thread (COM on Windows); may throw.
  std::function<void()> init_robot_thread;
  // Pause after a failed loop cycle, in seconds.
  double error_pause_seconds = 5.0;
  // Where every run is recorded; none: runs are not recorded (their summaries still go
  // to the agent channel).
  std::shared_ptr<rpa_engine::RunHistory> history;
};

// Posts a stop request for the run in progress now: carried out on the user-interface
// thread, it stops that run as the stop button does, unless it has ended by then.
// Does nothing when no run is in progress.
void post_stop_request(AppContext& app);

}  // namespace zelvo::rpa_engine
