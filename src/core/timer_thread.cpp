/*
 * Runs callables on one background thread by due time, equal times in posting order. post and
 * drain push items under the mutex and wake the loop, which sleeps until the earliest is due.
 * Stopping empties the queue and ends the loop.
 */
#include "core/timer_thread.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <memory>

namespace zelvo {

// thread_ is declared last, so the members loop() uses are already constructed when it starts.
TimerThread::TimerThread() : thread_([this] { loop(); }) {}

TimerThread::~TimerThread() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void TimerThread::stop() {
  std::priority_queue<Item, std::vector<Item>, std::greater<>> dropped;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    dropped.swap(items_);  // destroyed outside the lock: a callable may own anything
  }
  cv_.notify_all();
  if (thread_.joinable() && !on_this_thread()) thread_.join();
}

bool TimerThread::stopped() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void TimerThread::post(int delay_ms, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    items_.push(Item{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms),
                     seq_++, std::move(fn)});
  }
  cv_.notify_all();
}

void TimerThread::drain() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    // The promise is shared: when a stop drops the marker, the wait ends as broken.
    items_.push(Item{std::chrono::steady_clock::now(), seq_++, [done] { done->set_value(); }});
  }
  cv_.notify_all();
  f.wait();
}

void TimerThread::loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (items_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = items_.top().due;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
      // Looks at the top again, since an earlier item may have arrived during the wait.
      continue;
    }
    // top() is const, hence the cast; moving fn out leaves due and seq intact, so pop still orders
    // the heap correctly.
    auto fn = std::move(const_cast<Item&>(items_.top()).fn);
    items_.pop();
    // Released so that the callable can itself post or stop without a deadlock.
    lock.unlock();
    try {
      if (fn) fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[after] 回调出错: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[after] 回调出错\n");
    }
    lock.lock();
  }
}

}  // namespace zelvo
