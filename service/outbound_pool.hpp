#pragma once
// Threads for calls that leave the service (the AI backend, the search engine): a slow
// backend ties up these, never the HTTP workers, so the rest of the API keeps answering.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo::service {

class OutboundPool {
 public:
  explicit OutboundPool(int threads);
  ~OutboundPool() { stop(); }
  OutboundPool(const OutboundPool&) = delete;
  OutboundPool& operator=(const OutboundPool&) = delete;

  void post(std::function<void()> work);
  // Drops the queued work and waits for the running work, which should give up soon:
  // stopping() says true from now.
  void stop();
  // True once the pool is ending: running calls should give up.
  bool stopping() const { return stopping_; }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace zelvo::service
