#pragma once
// Top-level windows of the desktop: listing, activation by class or title, and which
// process owns the active window (EWMH on X11, with a fallback when no window manager runs;
// EnumWindows and SetForegroundWindow on Windows, where class is the window class and
// instance the program's file name without ".exe").
#include "platform/types.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::platform {

struct WindowInfo {
  std::uint64_t id = 0;
  std::string title;
  std::string class_name;  // WM_CLASS class, e.g. "Chromium"
  std::string instance;    // WM_CLASS instance, e.g. "chromium"
  int pid = 0;             // 0 when the window does not say
  Rect bounds;             // screen pixels
};

class DesktopWindows {
 public:
  explicit DesktopWindows(std::string display = {});  // empty: $DISPLAY
  ~DesktopWindows();
  DesktopWindows(const DesktopWindows&) = delete;
  DesktopWindows& operator=(const DesktopWindows&) = delete;

  bool available() const;
  const std::string& reason() const;

  // Visible top-level windows, bottom to top when the window manager says so.
  Result<std::vector<WindowInfo>> list();
  // Class or instance equal to class_name, ignoring case.
  Result<WindowInfo> find_by_class(std::string_view class_name);
  // Title containing the text, ignoring case.
  Result<WindowInfo> find_by_title(std::string_view title_part);

  // Makes the window active and gives it the keyboard focus; fails when it did not work.
  Outcome activate(std::uint64_t id);
  Outcome activate_by_class(std::string_view class_name);
  Outcome activate_by_title(std::string_view title_part);

  // Asks the window manager to show the desktop (EWMH _NET_SHOWING_DESKTOP); fails when
  // it does not offer that.
  Outcome show_desktop();

  Result<WindowInfo> active_window();
  // The process id of the active window's owner (0 when the window does not say).
  Result<int> active_window_pid();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::platform
