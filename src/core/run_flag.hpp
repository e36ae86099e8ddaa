#pragma once
// The "a run is in progress" flag. Every starter claims it with one atomic
// compare-and-set and receives a claim that only it can release, so a run that ends
// late can never clear the flag under a run started after it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelvo {

class RunFlag {
 public:
  using Claim = std::uint64_t;  // 0 = no claim

  // A new claim, or 0 when a run is in progress.
  Claim try_claim();
  // Releases the flag when `claim` still owns it; false otherwise.
  bool release(Claim claim);
  bool is_running() const { return owner_.load() != 0; }
  Claim owner() const { return owner_.load(); }
  // Waits until no run is in progress; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  std::atomic<Claim> owner_{0};
  std::atomic<Claim> next_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
};

}  // namespace zelvo
