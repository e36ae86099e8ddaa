#pragma once
// The application object of the desktop program, with its main window plugged in: the
// window is its user-interface queue and window control, log lines go to the window's
// log panel, and the window's buttons drive its run controller and recorder.
#include "app/application.hpp"
#include "gui/robot_gui.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::app {

class DesktopApp : public Application {
 public:
  explicit DesktopApp(ConfigStore& store);
  // Ends the runs, then the window.
  ~DesktopApp() override;

  gui::RobotGUI& window() const { return *window_; }
  // The run controller and the recorder over `engine`, connected to the window.
  void attach_engine(std::shared_ptr<const engine::Engine> engine, std::shared_ptr<engine::HotkeySource> hotkeys);

 protected:
  void emit_log(const std::string& msg) override;

 private:
  std::mutex log_mutex_;
  gui::RobotGUI* log_window_ = nullptr;  // under log_mutex_; null while the window is built or gone
  bool window_gone_ = false;              // under log_mutex_
  std::vector<std::string> early_lines_;  // logged while the window was being built
  std::unique_ptr<gui::RobotGUI> window_;
};

}  // namespace zelvo::app
