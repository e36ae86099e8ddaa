#pragma once
// Puts the desktop program together: the window's account calls, the engine, the global
// hotkeys, the tools and the startup update.
#include "core/paths.hpp"
#include "gui/robot_gui.hpp"

#include <memory>

namespace zelvo::app {

gui::AccountCalls service_account_calls();

// Desktop services that live as long as the window.
class DesktopServices {
 public:
  explicit DesktopServices(gui::RobotGUI& window);
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Asks the service for a newer version and installs it (ending the process) when one is
// verified; returns to let the current version start.
void run_startup_update(const Paths& paths);

}  // namespace zelvo::app
