#pragma once
// The application object of zelvo-cli and the tests: the same Application the window
// uses, with log lines going to standard output (flushed) exactly as the log panel
// shows them, and after() running on a timer thread that stands in for the
// user-interface thread and ends at shutdown.
#include "app/application.hpp"
#include "core/timer_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo {

class HeadlessApp : public app::Application {
 public:
  struct Options {
    bool echo = true;      // print each line to standard output
    bool capture = false;  // keep the messages for log_lines()/wait_for_log()
  };
  explicit HeadlessApp(ConfigStore& store);
  HeadlessApp(ConfigStore& store, Options options);
  ~HeadlessApp() override;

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
  // The timer thread as the user-interface queue, and a window that only records calls.
  class Ui : public UiQueue, public WindowControl {
   public:
    explicit Ui(HeadlessApp& owner) : owner_(owner) {}
    void after(int delay_ms, std::function<void()> fn) override { owner_.ui_.post(delay_ms, std::move(fn)); }
    bool on_ui_thread() const override { return owner_.ui_.on_this_thread(); }
    void iconify() override { owner_.record_window_call("iconify"); }
    void deiconify() override { owner_.record_window_call("deiconify"); }

   private:
    HeadlessApp& owner_;
  };
  void record_window_call(const char* what);

  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> window_calls_;
  Ui ui_side_{*this};
  TimerThread ui_;  // last: stops before the members it may touch go away
};

}  // namespace zelvo
