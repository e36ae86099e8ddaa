#pragma once
// Where log lines go: the log panel of the window or standard output of the headless
// programs. Lower layers that only report take a LogSink.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace zelvo {

class LogSink {
 public:
  LogSink() = default;
  virtual ~LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // One log line "[HH:MM:SS] msg"; safe from any thread, keeps each thread's order.
  // The line also goes to the log tap, when one is set (its line breaks shown as the
  // panel shows them, see log_entry_text).
  void write_log(const std::string& msg);
  // Sees every line written from now on (any thread) until it is replaced or cleared
  // (nullptr). The run history uses it to keep the lines of each step.
  using LogTap = std::function<void(const std::string&)>;
  void set_log_tap(LogTap tap);

 protected:
  // Shows or prints one log line (write_log without the tap).
  virtual void emit_log(const std::string& msg) = 0;

 private:
  std::atomic<bool> has_tap_{false};
  std::mutex tap_mutex_;
  LogTap tap_;
};

// The text of one log entry: every line break inside msg (CR, LF, CR LF, U+2028,
// U+2029) shown as "⏎", so that a value with line breaks stays one line of the log.
std::string log_entry_text(const std::string& msg);
// "[HH:MM:SS] " + log_entry_text(msg), in local time.
std::string format_log_line(const std::string& msg);

}  // namespace zelvo
