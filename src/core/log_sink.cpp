#include "core/log_sink.hpp"

#include "core/ignored.hpp"
#include "core/local_time.hpp"

#include <cstring>
#include <ctime>

namespace zelvo {

namespace {

// Whether the text holds a CR, LF, U+2028 or U+2029 (E2 80 A8/A9), by memchr for each
// lead byte (find_first_of tests each byte against the set separately).
bool has_line_break(const std::string& msg) {
  const char* begin = msg.data();
  const std::size_t n = msg.size();
  if (std::memchr(begin, '\n', n) || std::memchr(begin, '\r', n)) return true;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\xE2', n - (p - begin)))); ++p) {
    const std::size_t at = static_cast<std::size_t>(p - begin);
    if (at + 2 < n && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) return true;
  }
  return false;
}

}  // namespace

void LogSink::write_log(const std::string& msg) {
  if (has_tap_.load(std::memory_order_acquire)) {
    LogTap tap;
    {
      std::lock_guard lock(tap_mutex_);
      tap = tap_;
    }
    if (tap) {
      try {
        // One entry, as the panel shows it; a line without a break is handed on as it is.
        if (has_line_break(msg)) tap(log_entry_text(msg));
        else tap(msg);
      } catch (...) {
        ignore_exception("日志的旁听者");  // the tap never keeps a line from the log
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
  if (!has_line_break(msg)) return msg;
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
