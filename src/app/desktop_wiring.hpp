#pragma once
// Puts the desktop program together: the window's account calls, the engine, the global
// hotkeys, the tools and the startup update.
#include "core/paths.hpp"
#include "app/desktop_app.hpp"

#include <memory>
#include <thread>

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
// version on a thread of its own while the sign-in dialog shows. An available update opens
// the update window on the user-interface thread, which installs it (ending the process)
// when it is verified, or closes and lets the current version go on. The destructor waits
// for the check (at most its time-out).
class StartupUpdate {
 public:
  explicit StartupUpdate(const Paths& paths);
  ~StartupUpdate();
  StartupUpdate(const StartupUpdate&) = delete;
  StartupUpdate& operator=(const StartupUpdate&) = delete;

 private:
  std::thread check_;
};

}  // namespace zelvo::app
