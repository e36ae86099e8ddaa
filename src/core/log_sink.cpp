#include "core/log_sink.hpp"

#include "core/local_time.hpp"

#include <ctime>

namespace zelvo {

void LogSink::write_log(const std::string& msg) {
  if (has_tap_.load(std::memory_order_acquire)) {
    LogTap tap;
    {
      std::lock_guard lock(tap_mutex_);
      tap = tap_;
    }
    if (tap) {
      try {
        tap(log_entry_text(msg));  // one entry, as the panel shows it
      } catch (...) {
        // The tap never keeps a line from the log.
      }
    }
  }
  emit_log(msg);
}

void LogSink::set_log_tap(LogTap tap) {
  std::lock_guard lock(tap_mutex_);
  tap_ = std::move(tap);
  has_tap_.store(static_cast<bool>(tap_), std::memory_order_release);
}

std::string log_entry_text(const std::string& msg) {
  if (msg.find_first_of("\r\n") == std::string::npos && msg.find("\u2028") == std::string::npos &&
      msg.find("\u2029") == std::string::npos)
    return msg;
  std::string out;
  out.reserve(msg.size() + 8);
  for (std::size_t i = 0; i < msg.size(); ++i) {
    const char c = msg[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
      out += "⏎";
    } else if (msg.compare(i, 3, "\u2028") == 0 || msg.compare(i, 3, "\u2029") == 0) {
      out += "⏎";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_log_line(const std::string& msg) {
  const std::time_t now = std::time(nullptr);
  const std::tm tm = local_tm(now);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "[%H:%M:%S] ", &tm);
  return stamp + log_entry_text(msg);
}

}  // namespace zelvo
