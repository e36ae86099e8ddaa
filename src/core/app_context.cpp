/*
 * Ties background work, the stop request and the confirmation question to the user-interface
 * queue. Pool results are posted through after() with no delay, and request_stop() takes the same
 * way to stop_robot(), so a worker thread never runs that code itself.
 */
#include "core/app_context.hpp"

#include <cstdio>

namespace zelvo {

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

void AppContext::stop_robot() {
  if (!is_running()) return;
  stop_event().set();
  deiconify();
}

void AppContext::request_stop() {
  after(0, [this] { stop_robot(); });
}

bool AppContext::confirm(const std::string& title, const std::string& text,
                         std::chrono::milliseconds timeout) const {
  ConfirmAsker asker;
  {
    // The asker is copied under the lock and called outside it, so set_confirm_asker() need not
    // wait for an open question.
    std::lock_guard lock(confirm_mutex_);
    asker = confirm_asker_;
  }
  return ask_and_wait(asker, title, text, timeout, &shutdown_event());
}

void AppContext::set_confirm_asker(ConfirmAsker asker) {
  std::lock_guard lock(confirm_mutex_);
  confirm_asker_ = std::move(asker);
}

}  // namespace zelvo
