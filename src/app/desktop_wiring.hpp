#pragma once
// Puts the desktop program together: the window's account calls, the engine and its
// executors, the hotkeys and the tools.
#include "gui/robot_gui.hpp"

namespace zelvo::app {

gui::AccountCalls service_account_calls();
void wire_window(gui::RobotGUI& window);

}  // namespace zelvo::app
