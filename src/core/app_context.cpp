#include "core/app_context.hpp"

namespace zelvo {

AppContext::AppContext(ConfigStore& store) : store_(store) {}
AppContext::~AppContext() = default;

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
