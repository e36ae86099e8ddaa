// Window lookups by class and title on top of each system's list() and activate().
#include "platform/windows.hpp"

#include "core/text.hpp"

namespace zelvo::platform {

// Class and instance are each compared whole in lower case, so "editor" finds a window of class
// "Editor" but not one of class "editor-tool". An error from list() is passed on as it is, which
// keeps it apart from the error for a missing window.
Result<WindowInfo> DesktopWindows::find_by_class(std::string_view class_name) {
  auto all = list();
  if (!all) return Result<WindowInfo>::failure(all.error());
  std::string want = text::lower(class_name);
  // The topmost match: the list runs bottom to top.
  for (auto it = all->rbegin(); it != all->rend(); ++it)
    if (text::lower(it->class_name) == want || text::lower(it->instance) == want) return *it;
  return Result<WindowInfo>::failure("no window of class " + std::string(class_name));
}

// Part of the title is enough here, unlike the class lookup. The list is walked from its end, so
// of several matches the topmost wins.
Result<WindowInfo> DesktopWindows::find_by_title(std::string_view title_part) {
  auto all = list();
  if (!all) return Result<WindowInfo>::failure(all.error());
  for (auto it = all->rbegin(); it != all->rend(); ++it)
    if (text::contains_ci(it->title, title_part)) return *it;
  return Result<WindowInfo>::failure("no window titled " + std::string(title_part));
}

// A failed lookup returns its own error, and activate() is then not called.
Outcome DesktopWindows::activate_by_class(std::string_view class_name) {
  auto w = find_by_class(class_name);
  if (!w) return w.outcome();
  return activate(w->id);
}

Outcome DesktopWindows::activate_by_title(std::string_view title_part) {
  auto w = find_by_title(title_part);
  if (!w) return w.outcome();
  return activate(w->id);
}

Result<int> DesktopWindows::active_window_pid() {
  auto w = active_window();
  if (!w) return Result<int>::failure(w.error());
  return w->pid;
}

}  // namespace zelvo::platform
