#include "core/confirm.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zelvo {

ConfirmAsker fixed_confirm_answer(bool yes) {
  return [yes](const std::string&, const std::string&, std::chrono::milliseconds, std::function<void(bool)> answer) {
    answer(yes);
  };
}

namespace {

// Outlives the waiter: the asker may answer after the wait has given up.
struct PendingAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<bool> value;
};

}  // namespace

bool ask_and_wait(const ConfirmAsker& asker, const std::string& title, const std::string& text,
                  std::chrono::milliseconds timeout, const StopEvent* cancel) {
  if (!asker) return false;
  if (cancel && cancel->is_set()) return false;
  auto pending = std::make_shared<PendingAnswer>();
  try {
    asker(title, text, timeout, [pending](bool yes) {
      {
        std::lock_guard lock(pending->mutex);
        if (pending->value) return;
        pending->value = yes;
      }
      pending->cv.notify_all();
    });
  } catch (...) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(pending->mutex);
  // A cancel event has its own condition variable, so it is polled in short slices.
  constexpr std::chrono::milliseconds kSlice{100};
  while (!pending->value) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (cancel && cancel->is_set()) return false;
    pending->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
  return *pending->value;
}

}  // namespace zelvo
