#pragma once
// The application object of the desktop program, with its main window plugged in: the
// window is its user-interface queue and window control, log lines go to the window's
// log panel, and the window's buttons drive its run controller and recorder.
//
// The window is built on first use (after the sign-in), not with the application: until
// then posted calls still run on the user-interface thread, window control does nothing
// (there is nothing to show or minimise) and log lines wait for the log panel.
#include "app/application.hpp"
#include "gui/robot_gui.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zelvo::app {

class DesktopApp : public Application {
 public:
  explicit DesktopApp(ConfigStore& store);
  // Ends the runs, then the window.
  ~DesktopApp() override;

  // The main window, built on the first call (user-interface thread).
  gui::RobotGUI& window();
  // The window once it has been built, else null.
  gui::RobotGUI* built_window() const { return window_.get(); }
  // Called once, right after the window has been built (the desktop services wire it up).
  void set_window_built_hook(std::function<void(gui::RobotGUI&)> hook) { built_hook_ = std::move(hook); }
  // The run controller and the recorder over `engine`, connected to the window.
  void attach_engine(std::shared_ptr<const rpa_engine::Engine> engine, std::shared_ptr<rpa_engine::HotkeySource> hotkeys);
  // The sign-in dialog was closed: the window's on_closing, or the same without a window.
  void on_closing();

 protected:
  void emit_log(const std::string& msg) override;

 private:
  class Front;
  std::unique_ptr<Front> front_;
  std::mutex log_mutex_;
  gui::RobotGUI* log_window_ = nullptr;  // under log_mutex_; null until the window is built and once it is gone
  bool window_gone_ = false;             // under log_mutex_
  std::deque<std::string> early_lines_;  // logged before the window was built
  std::shared_ptr<rpa_engine::RunHistory> history_;
  std::function<void(gui::RobotGUI&)> built_hook_;
  std::unique_ptr<gui::RobotGUI> window_;
};

}  // namespace zelvo::app
