#pragma once
// The application object of zelvo-cli and the tests: log lines go to standard output
// (flushed) exactly as the log panel shows them; after() runs on a timer thread that
// stands in for the user-interface thread and ends at shutdown.
#include "core/app_context.hpp"
#include "core/timer_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo {

class HeadlessApp : public AppContext {
 public:
  struct Options {
    bool echo = true;      // print each line to standard output
    bool capture = false;  // keep the messages for log_lines()/wait_for_log()
  };
  explicit HeadlessApp(ConfigStore& store);
  HeadlessApp(ConfigStore& store, Options options);
  ~HeadlessApp() override;

  void after(int delay_ms, std::function<void()> fn) override;
  void iconify() override;
  void deiconify() override;

  // Captured messages (without the time prefix), in the order written.
  std::vector<std::string> log_lines() const;
  // Waits until a captured message contains `needle`.
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const;
  void clear_log();
  // Window-state calls seen so far ("iconify" / "deiconify"), for tests.
  std::vector<std::string> window_calls() const;
  // Waits until everything posted with after() and due by now has run (at once after
  // shutdown).
  void drain_ui() { ui_.drain(); }

 protected:
  void emit_log(const std::string& msg) override;
  void end_posted_calls() override { ui_.stop(); }

 private:
  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> window_calls_;
  TimerThread ui_;  // last: stops before the members it may touch go away
};

}  // namespace zelvo
