/*
 * Swaps increasing claim numbers into and out of one atomic owner, where 0 means idle.
 */
#include "core/run_flag.hpp"

namespace zelvo {

RunFlag::Claim RunFlag::try_claim() {
  const Claim id = ++next_;
  Claim expected = 0;
  return owner_.compare_exchange_strong(expected, id) ? id : 0;
}

bool RunFlag::release(Claim claim) {
  if (claim == 0) return false;
  Claim expected = claim;
  if (!owner_.compare_exchange_strong(expected, 0)) return false;
  {
    // Without this lock the notification could fall between a waiter's test and its sleep, leaving
    // it asleep until the time-out.
    std::lock_guard lock(mutex_);
  }
  cv_.notify_all();
  return true;
}

bool RunFlag::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return owner_.load() == 0; });
}

}  // namespace zelvo
