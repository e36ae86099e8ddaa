#pragma once
// A thread that owns one hidden message-only window and runs its message loop: the owner of
// the clipboard text we set and the receiver of hot-key messages. Work posted with run()
// executes on that thread.
#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zelvo::platform::win {

class MessageThread {
 public:
  // Sees every message of the window; returns true when it handled one (result in `result`).
  using Handler = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT& result)>;
  explicit MessageThread(Handler handler = {});
  ~MessageThread();
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;

  bool ok() const { return window_ != nullptr; }
  const std::string& error() const { return error_; }
  HWND window() const { return window_; }

  // Runs fn on the window's thread and waits for it; false when the thread has ended.
  bool run(const std::function<void()>& fn);

 private:
  static LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  void loop(HANDLE ready);

  Handler handler_;
  // Work for the window's thread. The wake-up message carries no pointer, so a message
  // another program sends to the window can do no more than run our own queue.
  std::mutex queue_mutex_;
  std::deque<const std::function<void()>*> queue_;
  HWND window_ = nullptr;
  std::string error_;
  std::thread thread_;
};

}  // namespace zelvo::platform::win
