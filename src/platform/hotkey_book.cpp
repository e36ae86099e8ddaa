/*
 * Keeps one entry per key, so that a callback and waiting threads can share a single system grab.
 * add() and wait_for_key() take the grab through ensure_grab(), and release_if_unused() gives it
 * back once neither needs it. The listener feeds key_event(), which counts presses and wakes the
 * waiters. mutex_ guards the entries, while grab_, release_ and the callbacks run with it
 * unlocked.
 */
#include "platform/hotkey_book.hpp"

#include "core/stop_event.hpp"

#include <chrono>
#include <cstdio>

namespace zelvo::platform {

HotkeyBook::HotkeyBook(Grab grab, Release release) : grab_(std::move(grab)), release_(std::move(release)) {}

Outcome HotkeyBook::ensure_grab(NamedKey key) {
  {
    std::lock_guard lock(mutex_);
    // An entry may exist with handle 0, made by a waiter that has not grabbed yet, so finding the
    // entry is not enough.
    if (auto it = keys_.find(key); it != keys_.end() && it->second.handle != 0) return {};
  }
  unsigned long handle = 0;
  if (auto st = grab_(key, handle); !st) return st;
  std::lock_guard lock(mutex_);
  keys_[key].handle = handle;
  return {};
}

void HotkeyBook::release_if_unused(NamedKey key) {
  unsigned long handle = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    if (it == keys_.end() || it->second.grabbed_for_callback || it->second.waiters > 0) return;
    handle = it->second.handle;
    keys_.erase(it);
  }
  // The handle is still 0 when the grab for a wait failed; then the entry goes and there is
  // nothing to release.
  if (handle) release_(handle);
}

Outcome HotkeyBook::add(NamedKey key, std::function<void()> callback) {
  if (auto st = ensure_grab(key); !st) return st;
  std::lock_guard lock(mutex_);
  auto& e = keys_[key];
  e.callback = std::move(callback);
  e.grabbed_for_callback = true;
  return {};
}

void HotkeyBook::remove(NamedKey key) {
  {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    it->second.grabbed_for_callback = false;
    it->second.callback = nullptr;
  }
  release_if_unused(key);
}

Result<bool> HotkeyBook::wait_for_key(NamedKey key, const StopEvent* stop, double timeout_seconds) {
  {
    // Count as a waiter first, so that a concurrent remove() keeps the grab.
    std::lock_guard lock(mutex_);
    keys_[key].waiters++;
  }
  if (auto st = ensure_grab(key); !st) {
    {
      std::lock_guard lock(mutex_);
      keys_[key].waiters--;
    }
    release_if_unused(key);
    return Result<bool>::failure(st.error());
  }
  using clock = std::chrono::steady_clock;
  // The negated comparison makes NaN wait without limit too, as a negative number does.
  const bool unlimited = !(timeout_seconds >= 0);
  auto deadline = clock::now() + std::chrono::milliseconds(
                                     unlimited ? 0 : static_cast<long long>(timeout_seconds * 1000));
  bool pressed = false;
  {
    std::unique_lock lock(mutex_);
    const unsigned long start = keys_[key].presses;
    for (;;) {
      // Comparing the count rather than the down flag also catches a press that was released again
      // between two looks.
      if (keys_[key].presses != start) {
        pressed = true;
        break;
      }
      if (stop && stop->is_set()) break;
      if (!unlimited && clock::now() >= deadline) break;
      // The stop event has no way to wake us: look at it every 50 ms.
      auto slice = clock::now() + std::chrono::milliseconds(50);
      cv_.wait_until(lock, unlimited ? slice : std::min(slice, deadline));
    }
    keys_[key].waiters--;
  }
  release_if_unused(key);
  return pressed;
}

void HotkeyBook::key_event(unsigned long handle, bool down) {
  std::function<void()> fire;
  {
    std::lock_guard lock(mutex_);
    for (auto& [k, e] : keys_) {
      if (e.handle != handle) continue;
      if (!down) {
        // Clearing the flag lets the next press count: down, down, up, down makes two presses.
        e.down = false;
        break;
      }
      if (e.down) break;  // auto-repeat of a held key
      e.down = true;
      ++e.presses;
      cv_.notify_all();
      // Copied to run after the lock is gone; a callback that calls add() or remove() would
      // otherwise lock mutex_ a second time.
      if (e.grabbed_for_callback) fire = e.callback;
      break;
    }
  }
  if (!fire) return;
  try {
    fire();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[HOTKEY] callback failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "[HOTKEY] callback failed\n");
  }
}

std::vector<unsigned long> HotkeyBook::take_all() {
  std::vector<unsigned long> handles;
  std::lock_guard lock(mutex_);
  for (auto& [k, e] : keys_)
    if (e.handle) handles.push_back(e.handle);
  keys_.clear();
  return handles;
}

}  // namespace zelvo::platform
