#pragma once
// A manual-reset event: set() wakes every waiter at once and stays set until clear().
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelvo {

class StopEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `seconds` (NaN, negative -> no wait); true when the event is set.
  bool wait_for(double seconds) const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace zelvo
