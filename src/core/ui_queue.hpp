#pragma once
// The user-interface queue: calls posted from any thread run on the thread that owns the
// window (a timer thread stands in for it in the headless programs).
#include <functional>

namespace zelvo {

class UiQueue {
 public:
  virtual ~UiQueue() = default;
  // Runs fn on the user-interface thread after delay_ms (0 = as soon as possible).
  virtual void after(int delay_ms, std::function<void()> fn) = 0;
  // Whether the caller runs on the user-interface thread (so a call can run at once).
  virtual bool on_ui_thread() const { return false; }
};

}  // namespace zelvo
