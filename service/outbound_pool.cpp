/*
 * Runs posted work in order of arrival on a fixed set of threads, which sleep on one condition
 * variable until there is work or stop() is called.
 */
#include "outbound_pool.hpp"

#include <iostream>

namespace zelvo::service {

OutboundPool::OutboundPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

void OutboundPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();  // not started: their callers are answered as the work is dropped
  }
  wake_.notify_all();
  // The joinable test lets stop() run twice, once by hand and again from the destructor.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void OutboundPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void OutboundPool::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception that left the thread's function would end the whole process.
    try {
      work();
    } catch (const std::exception& e) {
      std::cerr << "[HTTP] 外部调用出错: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "[HTTP] 外部调用出错" << std::endl;
    }
  }
}

}  // namespace zelvo::service
