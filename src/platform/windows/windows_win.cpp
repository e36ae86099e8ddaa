// Top-level windows on Windows: EnumWindows for the list, SetForegroundWindow for activation
// with the usual ways around the foreground lock (a synthetic Alt press, then attaching to
// the foreground thread's input), the shell's "minimise all" for the desktop.
#include "platform/windows.hpp"

#include "core/text.hpp"
#include "platform/windows/win_text.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace zelvo::platform {
namespace {

std::string window_text(HWND w) {
  wchar_t buf[512];
  // SendMessageTimeout rather than GetWindowText, so a hung window cannot block the lookup.
  DWORD_PTR n = 0;
  if (!::SendMessageTimeoutW(w, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 500, &n))
    return {};
  return win::utf8(std::wstring_view(buf, std::min<DWORD_PTR>(n, 511)));
}

std::string class_of(HWND w) {
  wchar_t buf[256];
  const int n = ::GetClassNameW(w, buf, 256);
  return n > 0 ? win::utf8(std::wstring_view(buf, n)) : std::string();
}

// The owning program's file name without ".exe", as the instance of the window.
std::string program_of(DWORD pid) {
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return {};
  wchar_t buf[MAX_PATH];
  DWORD n = MAX_PATH;
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf, &n)) return {};
  std::wstring path(buf, n);
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  if (name.size() > 4 && ::CompareStringOrdinal(name.c_str() + name.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL)
    name.resize(name.size() - 4);
  return win::utf8(name);
}

WindowInfo info_of(HWND w) {
  WindowInfo wi;
  wi.id = reinterpret_cast<std::uint64_t>(w);
  wi.title = window_text(w);
  wi.class_name = class_of(w);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  wi.pid = static_cast<int>(pid);
  wi.instance = program_of(pid);
  RECT r{};
  if (::GetWindowRect(w, &r)) wi.bounds = {r.left, r.top, r.right - r.left, r.bottom - r.top};
  return wi;
}

HWND hwnd_of(std::uint64_t id) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id)); }

bool wait_foreground(HWND w, int ms) {
  for (int waited = 0;; waited += 25) {
    if (::GetForegroundWindow() == w) return true;
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace

struct DesktopWindows::Impl {
  std::mutex mutex;
};

DesktopWindows::DesktopWindows(std::string) : impl_(std::make_unique<Impl>()) {}
DesktopWindows::~DesktopWindows() = default;
bool DesktopWindows::available() const { return true; }
const std::string& DesktopWindows::reason() const {
  static const std::string none;
  return none;
}

Result<std::vector<WindowInfo>> DesktopWindows::list() {
  std::vector<HWND> found;
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        if (::IsWindowVisible(w) && !::GetWindow(w, GW_OWNER) &&
            !(::GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW))
          reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  // EnumWindows runs top to bottom; the list runs bottom to top.
  std::reverse(found.begin(), found.end());
  std::vector<WindowInfo> out;
  for (HWND w : found) out.push_back(info_of(w));
  return out;
}

Outcome DesktopWindows::activate(std::uint64_t id) {
  std::lock_guard lock(impl_->mutex);
  HWND w = hwnd_of(id);
  if (!::IsWindow(w)) return Outcome::failure("the window can no longer be activated");
  if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
  if (::SetForegroundWindow(w) && wait_foreground(w, 200)) return {};
  // The foreground lock: only the program that had the last input may change the
  // foreground. A synthetic Alt press makes that us.
  INPUT alt[2] = {};
  alt[0].type = alt[1].type = INPUT_KEYBOARD;
  alt[0].ki.wVk = alt[1].ki.wVk = VK_MENU;
  alt[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ::SendInput(2, alt, sizeof(INPUT));
  if (::SetForegroundWindow(w) && wait_foreground(w, 200)) return {};
  // Else join the input of the foreground window's thread for a moment.
  const DWORD self = ::GetCurrentThreadId();
  const DWORD fg = ::GetWindowThreadProcessId(::GetForegroundWindow(), nullptr);
  const bool attached = fg && fg != self && ::AttachThreadInput(self, fg, TRUE);
  ::BringWindowToTop(w);
  ::SetForegroundWindow(w);
  ::SetFocus(w);
  if (attached) ::AttachThreadInput(self, fg, FALSE);
  if (wait_foreground(w, 500)) return {};
  return Outcome::failure("Windows did not let the window come to the foreground");
}

Outcome DesktopWindows::show_desktop() {
  HWND tray = ::FindWindowW(L"Shell_TrayWnd", nullptr);
  if (!tray) return Outcome::failure("the shell offers no way to show the desktop (the Explorer taskbar is not running)");
  // The taskbar's "minimise all windows" command (the Win+M of the keyboard).
  constexpr WPARAM kMinimizeAll = 419;
  DWORD_PTR ignored = 0;
  if (!::SendMessageTimeoutW(tray, WM_COMMAND, kMinimizeAll, 0, SMTO_ABORTIFHUNG, 2000, &ignored))
    return Outcome::failure("the taskbar did not answer: " + win::last_error_text());
  return {};
}

Result<WindowInfo> DesktopWindows::active_window() {
  HWND w = ::GetForegroundWindow();
  if (!w) return Result<WindowInfo>::failure("no window is active");
  return info_of(w);
}

}  // namespace zelvo::platform
