/*
 * Forwards the engine's window and timer calls to a user interface that may be absent, and owns
 * the run controller and the recorder built on it. One mutex guards the queue and window pointers
 * and stays held during each forwarded call, so attach_ui cannot swap them midway.
 */
#include "app/application.hpp"

#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/hotkey_source.hpp"
#include "rpa_engine/engine/recorder.hpp"
#include "rpa_engine/engine/robot_controller.hpp"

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

void Application::stop_robot() {
  if (!controller_) {
    AppContext::stop_robot();
    return;
  }
  {
    // The inner block frees the mutex before the direct stop below; it is not recursive, so a stop
    // that called after() or iconify() under it would deadlock.
    std::lock_guard lock(ui_mutex_);
    if (queue_ && !queue_->on_ui_thread()) {
      queue_->after(0, [this] {
        // Tested again because end_runs may have dropped the controller before the posted call
        // runs.
        if (controller_) controller_->stop_robot();
      });
      return;
    }
  }
  controller_->stop_robot();
}

void Application::attach_engine(std::shared_ptr<const rpa_engine::Engine> engine,
                                std::shared_ptr<rpa_engine::HotkeySource> hotkeys) {
  // The recorder was built with a reference to the old controller, so it must go before that is
  // replaced.
  recorder_.reset();
  controller_ = std::make_unique<rpa_engine::RobotController>(*this, std::move(engine));
  recorder_ = std::make_unique<rpa_engine::Recorder>(*this, *controller_, std::move(hotkeys));
}

void Application::end_runs() {
  recorder_.reset();
  controller_.reset();
}

}  // namespace zelvo::app
