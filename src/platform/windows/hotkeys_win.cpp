// Global hot keys on Windows: RegisterHotKey (MOD_NOREPEAT, so a held key fires once) for a
// hidden window whose thread receives WM_HOTKEY and runs the callbacks.
#include "platform/hotkeys.hpp"

#include "core/stop_event.hpp"
#include "platform/windows/message_thread.hpp"
#include "platform/windows/win_keys.hpp"
#include "platform/windows/win_text.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace zelvo::platform {

struct GlobalHotkeys::Impl {
  std::unique_ptr<win::MessageThread> thread;
  std::string reason;

  std::mutex mutex;
  std::condition_variable cv;
  struct Entry {
    int id = 0;  // the hot-key id while registered
    std::function<void()> callback;
    bool grabbed_for_callback = false;
    int waiters = 0;
    unsigned long presses = 0;
  };
  std::map<NamedKey, Entry> keys;  // guarded by mutex
  int next_id = 1;

  void on_hotkey(int id) {
    std::function<void()> fire;
    {
      std::lock_guard lock(mutex);
      for (auto& [k, e] : keys) {
        if (e.id != id) continue;
        ++e.presses;
        cv.notify_all();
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

  Outcome ensure_grab(NamedKey key) {
    // Lock keys toggle state and cannot be hot keys (as on the other systems).
    const WORD vk = key == NamedKey::CapsLock || key == NamedKey::NumLock ? 0 : win::virtual_key(key);
    if (vk == 0) return Outcome::failure("the key " + key_name(key) + " cannot be a hotkey");
    int id = 0;
    {
      std::lock_guard lock(mutex);
      if (auto it = keys.find(key); it != keys.end() && it->second.id != 0) return {};
      id = next_id++;
    }
    Outcome result;
    const bool ran = thread->run([&] {
      if (!::RegisterHotKey(thread->window(), id, MOD_NOREPEAT, vk)) {
        const DWORD err = ::GetLastError();
        result = err == ERROR_HOTKEY_ALREADY_REGISTERED
                     ? Outcome::failure("the key " + key_name(key) + " is already taken as a hotkey by another program")
                     : Outcome::failure("cannot register the hotkey " + key_name(key) + ": " + win::error_text(err));
        return;
      }
      std::lock_guard lock(mutex);
      keys[key].id = id;
    });
    if (!ran) return Outcome::failure("the hotkey listener has ended");
    return result;
  }

  void release_if_unused(NamedKey key) {
    int id = 0;
    {
      std::lock_guard lock(mutex);
      auto it = keys.find(key);
      if (it == keys.end() || it->second.grabbed_for_callback || it->second.waiters > 0) return;
      id = it->second.id;
      keys.erase(it);
    }
    if (id) thread->run([&] { ::UnregisterHotKey(thread->window(), id); });
  }
};

GlobalHotkeys::GlobalHotkeys(std::string) : impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  impl_->thread = std::make_unique<win::MessageThread>([impl](HWND, UINT msg, WPARAM wp, LPARAM, LRESULT& result) {
    if (msg != WM_HOTKEY) return false;
    impl->on_hotkey(static_cast<int>(wp));
    result = 0;
    return true;
  });
  if (!impl_->thread->ok()) {
    impl_->reason = impl_->thread->error();
    impl_->thread.reset();
  }
}

GlobalHotkeys::~GlobalHotkeys() {
  if (!impl_->thread) return;
  std::vector<int> ids;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [k, e] : impl_->keys)
      if (e.id) ids.push_back(e.id);
    impl_->keys.clear();
  }
  HWND w = impl_->thread->window();
  impl_->thread->run([&] {
    for (int id : ids) ::UnregisterHotKey(w, id);
  });
  impl_->thread.reset();
}

bool GlobalHotkeys::available() const { return impl_->thread != nullptr; }
const std::string& GlobalHotkeys::reason() const { return impl_->reason; }

Outcome GlobalHotkeys::add(NamedKey key, std::function<void()> callback) {
  if (!available()) return Outcome::failure(impl_->reason);
  if (auto st = impl_->ensure_grab(key); !st) return st;
  std::lock_guard lock(impl_->mutex);
  auto& e = impl_->keys[key];
  e.callback = std::move(callback);
  e.grabbed_for_callback = true;
  return {};
}

void GlobalHotkeys::remove(NamedKey key) {
  if (!available()) return;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->keys.find(key);
    if (it == impl_->keys.end()) return;
    it->second.grabbed_for_callback = false;
    it->second.callback = nullptr;
  }
  impl_->release_if_unused(key);
}

Result<bool> GlobalHotkeys::wait_for_key(NamedKey key, const StopEvent* stop, double timeout_seconds) {
  if (!available()) return Result<bool>::failure(impl_->reason);
  {
    // Count as a waiter first, so that a concurrent remove() keeps the registration.
    std::lock_guard lock(impl_->mutex);
    impl_->keys[key].waiters++;
  }
  if (auto st = impl_->ensure_grab(key); !st) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->keys[key].waiters--;
    }
    impl_->release_if_unused(key);
    return Result<bool>::failure(st.error());
  }
  using clock = std::chrono::steady_clock;
  const bool unlimited = !(timeout_seconds >= 0);
  const auto deadline =
      clock::now() + std::chrono::milliseconds(unlimited ? 0 : static_cast<long long>(timeout_seconds * 1000));
  bool pressed = false;
  {
    std::unique_lock lock(impl_->mutex);
    const unsigned long start = impl_->keys[key].presses;
    for (;;) {
      if (impl_->keys[key].presses != start) {
        pressed = true;
        break;
      }
      if (stop && stop->is_set()) break;
      if (!unlimited && clock::now() >= deadline) break;
      // The stop event has no way to wake us: look at it every 50 ms.
      auto slice = clock::now() + std::chrono::milliseconds(50);
      impl_->cv.wait_until(lock, unlimited ? slice : std::min(slice, deadline));
    }
    impl_->keys[key].waiters--;
  }
  impl_->release_if_unused(key);
  return pressed;
}

}  // namespace zelvo::platform
