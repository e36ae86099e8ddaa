// The desktop pick on Windows: low-level mouse and keyboard hooks on a thread of their own,
// which swallow the buttons and keys while the pick lasts and let the pointer move.
#include "platform/pointer_pick.hpp"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zelvo::platform {

namespace {

// What the hooks see of the pick that runs.
struct HookState {
  using Event = PointerPick::Event;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;
  std::string reason;
  bool hooked = false;
  bool pressed = false;
  DWORD thread_id = 0;
  std::thread thread;

  void push(Event e) {
    {
      std::lock_guard lock(mutex);
      if (e.kind == Event::Kind::Moved && !events.empty() && events.back().kind == Event::Kind::Moved) {
        events.back() = e;
      } else {
        events.push_back(e);
      }
    }
    changed.notify_all();
  }
};

// Low-level hook procedures take no context: the one pick that runs is held here (a second
// pick at the same time is refused).
std::atomic<HookState*> g_active{nullptr};

LRESULT CALLBACK mouse_hook(int code, WPARAM wp, LPARAM lp) {
  HookState* p = g_active.load();
  if (code == HC_ACTION && p) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
    const Point at{static_cast<int>(m->pt.x), static_cast<int>(m->pt.y)};
    switch (wp) {
      case WM_MOUSEMOVE:
        p->push({PointerPick::Event::Kind::Moved, at});
        break;  // the pointer keeps moving
      case WM_LBUTTONDOWN:
        p->pressed = true;
        return 1;
      case WM_LBUTTONUP:
        if (p->pressed) p->push({PointerPick::Event::Kind::Clicked, at});
        p->pressed = false;
        return 1;
      case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_MBUTTONDOWN: case WM_MBUTTONUP:
      case WM_XBUTTONDOWN: case WM_XBUTTONUP: case WM_LBUTTONDBLCLK: case WM_RBUTTONDBLCLK:
        return 1;
      default:
        break;
    }
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK keyboard_hook(int code, WPARAM wp, LPARAM lp) {
  HookState* p = g_active.load();
  if (code == HC_ACTION && p) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    if (k->vkCode == VK_ESCAPE && (wp == WM_KEYDOWN || wp == WM_SYSKEYDOWN)) p->push({PointerPick::Event::Kind::Cancelled, {}});
    return 1;  // no key reaches a window while picking
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

}  // namespace

struct PointerPick::Impl : HookState {};

PointerPick::PointerPick(std::string) : impl_(std::make_unique<Impl>()) {
  HookState* expected = nullptr;
  if (!g_active.compare_exchange_strong(expected, impl_.get())) {
    impl_->reason = "另一个拾取正在进行";
    return;
  }
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HookState* p = impl_.get();
  p->thread = std::thread([p, ready] {
    p->thread_id = GetCurrentThreadId();
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue exists
    HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, mouse_hook, GetModuleHandleW(nullptr), 0);
    HHOOK keys = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook, GetModuleHandleW(nullptr), 0);
    p->hooked = mouse != nullptr;
    if (!p->hooked) p->reason = "无法接管鼠标 (SetWindowsHookEx 失败)";
    SetEvent(ready);
    if (p->hooked) {
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }
    if (keys) UnhookWindowsHookEx(keys);
    if (mouse) UnhookWindowsHookEx(mouse);
  });
  WaitForSingleObject(ready, 5000);
  CloseHandle(ready);
}

PointerPick::~PointerPick() {
  if (impl_->thread.joinable()) {
    if (impl_->hooked) PostThreadMessageW(impl_->thread_id, WM_QUIT, 0, 0);
    impl_->thread.join();
  }
  HookState* mine = impl_.get();
  g_active.compare_exchange_strong(mine, nullptr);
}

bool PointerPick::available() const { return impl_->hooked; }
const std::string& PointerPick::reason() const { return impl_->reason; }

PointerPick::Event PointerPick::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->hooked) return {};
  impl_->changed.wait_for(lock, wait, [this] { return !impl_->events.empty(); });
  if (impl_->events.empty()) return {};
  Event e = impl_->events.front();
  impl_->events.pop_front();
  return e;
}

}  // namespace zelvo::platform
