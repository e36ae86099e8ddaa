#pragma once
// Puts the desktop program together: the window's account calls, the engine, the global
// hotkeys, the tools and the startup update.
#include "core/paths.hpp"
#include "core/work_pool.hpp"
#include "app/desktop_app.hpp"

#include <memory>

namespace zelvo::app {

gui::AccountCalls service_account_calls();

// Desktop services that live as long as the window.
class DesktopServices {
 public:
  explicit DesktopServices(DesktopApp& app);
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The startup update, off the path of the first window: the service is asked for a newer
// version by a job of a small work pool while the sign-in dialog shows. An available update
// opens the update window on the user-interface thread, which installs it (ending the
// process) when it is verified, or closes and lets the current version go on. After the
// destructor no outcome is shown; it waits for a running check at most the pool's limit.
class StartupUpdate {
 public:
  explicit StartupUpdate(const Paths& paths);
  ~StartupUpdate();
  StartupUpdate(const StartupUpdate&) = delete;
  StartupUpdate& operator=(const StartupUpdate&) = delete;

 private:
  std::shared_ptr<WorkPool> pool_;
  Receiver receiver_;
};

}  // namespace zelvo::app
