#pragma once
// A thread that runs posted callables in time order: the user-interface thread of
// the headless programs and tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zelvo {

class TimerThread {
 public:
  TimerThread();
  ~TimerThread();  // drops what has not run yet and joins
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Drops what has not run yet and ends the thread (joined unless called on it); later
  // posts are dropped. Safe to call more than once.
  void stop();
  bool stopped() const;

  void post(int delay_ms, std::function<void()> fn);
  bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Waits until everything due by now has run (not callable from the thread itself);
  // returns at once once stopped.
  void drain();

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> items_;
  std::uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zelvo
