#include "app/desktop_app.hpp"

#include "rpa_engine/engine/engine.hpp"

namespace zelvo::app {

DesktopApp::DesktopApp(ConfigStore& store) : Application(store) {
  window_ = std::make_unique<gui::RobotGUI>(*this, session());
  attach_ui(window_.get(), window_.get());
  std::lock_guard lock(log_mutex_);
  log_window_ = window_.get();
  for (const auto& line : early_lines_) log_window_->show_log_line(line);
  early_lines_.clear();
}

DesktopApp::~DesktopApp() {
  // No background result may reach the window from here on.
  end_background_work();
  end_runs();
  window_->attach_engine(nullptr, nullptr, nullptr);
  detach_ui();
  {
    std::lock_guard lock(log_mutex_);
    log_window_ = nullptr;
    window_gone_ = true;
  }
  window_.reset();
}

void DesktopApp::emit_log(const std::string& msg) {
  std::lock_guard lock(log_mutex_);
  if (log_window_) {
    log_window_->show_log_line(msg);
  } else if (!window_gone_) {
    early_lines_.push_back(msg);
  }
}

void DesktopApp::attach_engine(std::shared_ptr<const engine::Engine> engine,
                               std::shared_ptr<engine::HotkeySource> hotkeys) {
  std::shared_ptr<history::RunHistory> history = engine ? engine->history : nullptr;
  Application::attach_engine(std::move(engine), std::move(hotkeys));
  window_->attach_engine(controller(), recorder(), std::move(history));
}

}  // namespace zelvo::app
