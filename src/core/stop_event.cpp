/*
 * Lets threads poll a mutex-guarded flag or sleep on it, with or without a time limit, until
 * another thread raises it.
 */
#include "core/stop_event.hpp"

#include <cmath>

namespace zelvo {

void StopEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void StopEvent::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool StopEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopEvent::wait_for(double seconds) const {
  std::unique_lock lock(mutex_);
  // Written as !(seconds > 0) so that NaN, which fails every ordering comparison, also returns at
  // once.
  if (set_ || !(seconds > 0)) return set_;
  // Cap absurd waits so the clock arithmetic cannot overflow (about 115 days).
  if (!std::isfinite(seconds) || seconds > 1.0e7) seconds = 1.0e7;
  const auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  cv_.wait_for(lock, d, [this] { return set_; });
  return set_;
}

void StopEvent::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return set_; });
}

}  // namespace zelvo
