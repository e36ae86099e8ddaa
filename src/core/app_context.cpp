#include "core/app_context.hpp"

#include "core/local_time.hpp"

#include <cstdio>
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

AppContext::AppContext(ConfigStore& store)
    : store_(store),
      pool_(std::make_unique<WorkPool>(
          WorkPool::from_settings(), [this](std::function<void()> fn) { after(0, std::move(fn)); },
          [this](const std::string& line) { write_log(line); })) {}

AppContext::~AppContext() = default;

void AppContext::end_background_work() {
  const auto report = pool_->shutdown(WorkPool::from_settings().shutdown_limit);
  const std::string line = report.summary();
  if (line.empty()) return;
  // The log panel may be gone by now: the line goes to standard error as well.
  std::fprintf(stderr, "%s\n", line.c_str());
  write_log(line);
}

void AppContext::write_log(const std::string& msg) {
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
        // The tap never keeps a line from the log.
      }
    }
  }
  emit_log(msg);
}

void AppContext::set_log_tap(LogTap tap) {
  std::lock_guard lock(tap_mutex_);
  tap_ = std::move(tap);
  has_tap_.store(static_cast<bool>(tap_), std::memory_order_release);
}

void AppContext::stop_robot() {
  if (!is_running()) return;
  stop_event_.set();
  deiconify();
}

bool AppContext::begin_run() {
  std::lock_guard lock(run_gate_);
  if (shutdown_event_.is_set()) return false;
  stop_event_.clear();
  return true;
}

void AppContext::shutdown() {
  {
    std::lock_guard lock(run_gate_);
    if (shutdown_event_.is_set()) return;
    shutdown_event_.set();
    stop_event_.set();
  }
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks.swap(shutdown_hooks_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      if (*it) (*it)();
    } catch (...) {
      // One failing hook must not keep the others from running.
    }
  }
  end_background_work();
  end_posted_calls();
}

void AppContext::on_shutdown(std::function<void()> hook) {
  {
    std::lock_guard lock(hooks_mutex_);
    if (!shutdown_event_.is_set()) {
      shutdown_hooks_.push_back(std::move(hook));
      return;
    }
  }
  if (hook) hook();
}

void AppContext::request_stop() {
  after(0, [this] { stop_robot(); });
}

void AppContext::ws_send_result(const Json& data) {
  ResultSender sender;
  {
    std::lock_guard lock(sender_mutex_);
    sender = sender_;
  }
  if (sender) sender(data);
}

void AppContext::set_result_sender(ResultSender sender) {
  std::lock_guard lock(sender_mutex_);
  sender_ = std::move(sender);
}

std::string AppContext::current_task() const {
  std::lock_guard lock(remote_mutex_);
  return current_task_;
}

void AppContext::set_current_task(std::string name) {
  std::lock_guard lock(remote_mutex_);
  current_task_ = std::move(name);
}

RemoteRunContext AppContext::remote_run() const {
  std::lock_guard lock(remote_mutex_);
  return remote_;
}

void AppContext::set_remote_run(RemoteRunContext context) {
  std::lock_guard lock(remote_mutex_);
  remote_ = std::move(context);
}

bool AppContext::confirm(const std::string& title, const std::string& text,
                         std::chrono::milliseconds timeout) const {
  ConfirmAsker asker;
  {
    std::lock_guard lock(confirm_mutex_);
    asker = confirm_asker_;
  }
  return ask_and_wait(asker, title, text, timeout, &shutdown_event_);
}

void AppContext::set_confirm_asker(ConfirmAsker asker) {
  std::lock_guard lock(confirm_mutex_);
  confirm_asker_ = std::move(asker);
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
