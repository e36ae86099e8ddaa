/*
 * Runs the application without a window: log messages go to standard output, to a captured list or
 * to both, and one mutex guards that list and the recorded window calls. Threads blocked in
 * wait_for_log are woken by emit_log whenever a message is captured.
 */
#include "app/headless_app.hpp"

#include <cstdio>

namespace zelvo {

HeadlessApp::HeadlessApp(ConfigStore& store) : HeadlessApp(store, Options{}) {}
HeadlessApp::HeadlessApp(ConfigStore& store, Options options) : Application(store), options_(options) {
  attach_ui(&ui_side_, &ui_side_);
}
// Jobs and runs end here, not in a base destructor, because their log lines reach emit_log, which
// needs this class's members alive.
HeadlessApp::~HeadlessApp() {
  // No job's result may reach after() once the timer thread has gone.
  end_background_work();
  end_runs();
  ui_.stop();
  detach_ui();
}

void HeadlessApp::emit_log(const std::string& msg) {
  std::lock_guard lock(mutex_);
  // Writing under the lock keeps lines from different threads whole and in the same order as the
  // captured list.
  if (options_.echo) {
    const std::string line = format_log_line(msg) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (options_.capture) {
    lines_.push_back(log_entry_text(msg));
    cv_.notify_all();
  }
}

void HeadlessApp::record_window_call(const char* what) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back(what);
}

std::vector<std::string> HeadlessApp::log_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool HeadlessApp::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Messages captured before the call count too, so a repeated wait for the same text needs
  // clear_log first. A timeout returns false.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  });
}

void HeadlessApp::clear_log() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::vector<std::string> HeadlessApp::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}

}  // namespace zelvo
