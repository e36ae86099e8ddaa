/*
 * Runs a hidden message-only window on its own thread and lets other threads run functions there.
 * The constructor starts the thread and waits until the window exists or error_ tells why not.
 * run() queues the address of a function and sends kRun, on which window_proc empties the queue;
 * remaining messages go to the handler first, then to the default procedure. The destructor closes
 * the window, which ends the message loop, and joins the thread.
 */
#include "platform/windows/message_thread.hpp"

#include "platform/windows/win_text.hpp"

namespace zelvo::platform::win {
namespace {

constexpr UINT kRun = WM_APP + 1;
constexpr const wchar_t* kClassName = L"ZelvoMessageWindow";

}  // namespace

MessageThread::MessageThread(Handler handler) : handler_(std::move(handler)) {
  Handle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ready.valid()) {
    error_ = "cannot create an event: " + last_error_text();
    return;
  }
  thread_ = std::thread([this, h = ready.get()] { loop(h); });
  ::WaitForSingleObject(ready.get(), INFINITE);
  if (!window_ && thread_.joinable()) thread_.join();
}

MessageThread::~MessageThread() {
  // A window can be destroyed only by its own thread, so the request is posted. The default
  // procedure then destroys it, and WM_DESTROY ends the loop; a handler that swallowed WM_CLOSE
  // would leave the join waiting.
  if (window_) ::PostMessageW(window_, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
}

void MessageThread::loop(HANDLE ready) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  // A class registered by an earlier object serves again: window_proc is shared and finds its
  // object through GWLP_USERDATA.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    error_ = "cannot register a window class: " + last_error_text();
    ::SetEvent(ready);
    return;
  }
  HWND w = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  if (!w) {
    error_ = "cannot create a message window: " + last_error_text();
    ::SetEvent(ready);
    return;
  }
  ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Set before the event is signalled, so the constructor sees it as soon as its wait ends.
  window_ = w;
  ::SetEvent(ready);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Hot keys registered for the window arrive as posted messages of this thread.
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK MessageThread::window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<MessageThread*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
  if (self) {
    if (msg == kRun) {
      for (;;) {
        const std::function<void()>* fn = nullptr;
        {
          // The lock covers only taking the entry out, so other threads can queue more while a
          // function runs. One kRun may serve several callers, and a later one then finds the
          // queue empty.
          std::lock_guard lock(self->queue_mutex_);
          if (self->queue_.empty()) break;
          fn = self->queue_.front();
          self->queue_.pop_front();
        }
        (*fn)();
      }
      return 0;
    }
    if (msg == WM_DESTROY) {
      ::PostQuitMessage(0);
      return 0;
    }
    LRESULT result = 0;
    if (self->handler_ && self->handler_(w, msg, wp, lp, result)) return result;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

bool MessageThread::run(const std::function<void()>& fn) {
  if (!window_) return false;
  if (::GetCurrentThreadId() == ::GetWindowThreadProcessId(window_, nullptr)) {
    fn();
    return true;
  }
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(&fn);
  }
  // SendMessage returns once the window's thread has handled the message, and so has run
  // everything queued before it, fn included.
  DWORD_PTR ignored = 0;
  if (::SendMessageTimeoutW(window_, kRun, 0, 0, SMTO_NORMAL, INFINITE, &ignored)) return true;
  std::lock_guard lock(queue_mutex_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it)
    if (*it == &fn) {
      // Only an address was queued, so it has to go before the caller's function does.
      queue_.erase(it);
      return false;
    }
  return true;  // it ran after all
}

}  // namespace zelvo::platform::win
