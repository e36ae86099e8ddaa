#include "app/application.hpp"

namespace zelvo::app {

Application::Application(ConfigStore& store) : AppContext(store) {}

Application::~Application() = default;

void Application::attach_ui(UiQueue* queue, WindowControl* window) {
  std::lock_guard lock(ui_mutex_);
  queue_ = queue;
  window_ = window;
}

void Application::after(int delay_ms, std::function<void()> fn) {
  std::lock_guard lock(ui_mutex_);
  if (queue_) queue_->after(delay_ms, std::move(fn));
}

void Application::iconify() {
  std::lock_guard lock(ui_mutex_);
  if (window_) window_->iconify();
}

void Application::deiconify() {
  std::lock_guard lock(ui_mutex_);
  if (window_) window_->deiconify();
}

}  // namespace zelvo::app
