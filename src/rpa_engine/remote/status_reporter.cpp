#include "rpa_engine/remote/status_reporter.hpp"

#include "core/ignored.hpp"
#include "core/team_forms.hpp"

namespace zelvo::rpa_engine {

StatusReporter::StatusReporter(AppContext& app, Send send, Connections connections, std::chrono::milliseconds period)
    : app_(app), send_(std::move(send)), connections_(std::move(connections)), period_(period) {
  thread_ = std::thread([this] { loop(); });
}

StatusReporter::~StatusReporter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string StatusReporter::current_status(const AppContext& app) {
  return forms::run_status_text(app.is_running(), app.current_task());
}

void StatusReporter::loop() {
  std::uint64_t reported_connection = 0;
  std::string reported;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    try {
      const std::uint64_t connection = connections_();
      const std::string status = current_status(app_);
      // A new connection starts idle on the service: report only what differs from that.
      const bool fresh = connection != reported_connection;
      if (connection == 0) {
        // not connected: nothing to tell
      } else if (fresh && status.empty()) {
        reported_connection = connection;
        reported.clear();
      } else if ((fresh || status != reported) && send_(Json{{"type", "status"}, {"status", status}})) {
        reported_connection = connection;
        reported = status;
      }
    } catch (...) {
      // A failed send is tried again on the next look.
      ignore_exception("发送运行状态");
    }
    lock.lock();
    cv_.wait_for(lock, period_, [this] { return stop_; });
  }
}

}  // namespace zelvo::rpa_engine
