/*
 * Limits how often a key may act by counting its events in a window that opens at first use and
 * restarts once the rule's length has passed. take() checks and counts under one lock; between
 * wait_seconds() and count() other threads may get in.
 */
#include "rate_limiter.hpp"

#include <algorithm>

namespace zelvo::service {

RateLimiter::Window& RateLimiter::current(const std::string& key, const RateRule& rule, long long now) {
  longest_window_ = std::max(longest_window_, rule.window_seconds);
  // Pruning comes first, so it cannot erase the entry that w refers to.
  prune(now);
  Window& w = windows_[key];
  if (now - w.start >= rule.window_seconds) w = Window{now, 0};
  return w;
}

// Windows that ended are dropped now and then, so strangers' addresses do not pile up.
void RateLimiter::prune(long long now) {
  if (now - last_prune_ < 60) return;
  last_prune_ = now;
  for (auto it = windows_.begin(); it != windows_.end();)
    it = now - it->second.start >= longest_window_ ? windows_.erase(it) : std::next(it);
}

long long RateLimiter::wait_seconds(const std::string& key, const RateRule& rule, long long now) {
  if (rule.limit <= 0) return 0;
  std::lock_guard lock(mutex_);
  const Window& w = current(key, rule, now);
  // With limit 5 and a 60-second window from 1000, a full key asking at 1045 gets 1000 + 60 - 1045
  // = 15.
  return w.events >= rule.limit ? std::max(1LL, w.start + rule.window_seconds - now) : 0;
}

void RateLimiter::count(const std::string& key, const RateRule& rule, long long now) {
  if (rule.limit <= 0) return;
  std::lock_guard lock(mutex_);
  ++current(key, rule, now).events;
}

long long RateLimiter::take(const std::string& key, const RateRule& rule, long long now) {
  if (rule.limit <= 0) return 0;
  std::lock_guard lock(mutex_);
  Window& w = current(key, rule, now);
  if (w.events >= rule.limit) return std::max(1LL, w.start + rule.window_seconds - now);
  ++w.events;
  return 0;
}

void RateLimiter::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  windows_.erase(key);
}

}  // namespace zelvo::service
