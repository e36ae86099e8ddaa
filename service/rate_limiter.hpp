#pragma once
// Counts events per key (an account, a client address) in fixed windows: a key that reached
// its limit is refused until its window ends. Kept in memory: each instance counts alone.
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelvo::service {

struct RateRule {
  int limit = 0;                // events per window; 0 or less: no limit
  long long window_seconds = 0;
};

class RateLimiter {
 public:
  // Seconds until the key may act again (0: now), without counting anything.
  long long wait_seconds(const std::string& key, const RateRule& rule, long long now);
  // Counts one event of the key.
  void count(const std::string& key, const RateRule& rule, long long now);
  // Counts one event unless the key is at its limit; returns the wait as wait_seconds does.
  long long take(const std::string& key, const RateRule& rule, long long now);
  void forget(const std::string& key);

 private:
  struct Window {
    long long start = 0;
    int events = 0;
  };
  Window& current(const std::string& key, const RateRule& rule, long long now);
  void prune(long long now);

  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
  long long longest_window_ = 0;
  long long last_prune_ = 0;
};

}  // namespace zelvo::service
