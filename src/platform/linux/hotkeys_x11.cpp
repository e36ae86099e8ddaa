#include "platform/hotkeys.hpp"

#include "core/stop_event.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace zelvo::platform {
namespace {

// Lock keys toggle modifier state and are ignored in the grab masks, so they cannot be hotkeys.
KeySym hotkey_keysym(NamedKey k) {
  if (k == NamedKey::CapsLock || k == NamedKey::NumLock) return NoSymbol;
  return x11::keysym_of(k);
}

}  // namespace

struct GlobalHotkeys::Impl {
  std::unique_ptr<x11::EventThread> thread;
  std::string reason;

  std::mutex mutex;
  std::condition_variable cv;
  struct Entry {
    KeyCode code = 0;
    std::function<void()> callback;
    bool grabbed_for_callback = false;
    int waiters = 0;
    unsigned long presses = 0;
    bool down = false;
  };
  std::map<NamedKey, Entry> keys;  // guarded by mutex
  unsigned int numlock_mask = 0;   // loop thread only

  void on_event(Display*, XEvent& ev) {
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    std::function<void()> fire;
    {
      std::lock_guard lock(mutex);
      for (auto& [k, e] : keys) {
        if (e.code != ev.xkey.keycode) continue;
        if (ev.type == KeyRelease) {
          e.down = false;
          break;
        }
        if (e.down) break;  // auto-repeat of a held key
        e.down = true;
        ++e.presses;
        cv.notify_all();
        if (e.grabbed_for_callback) fire = e.callback;
        break;
      }
    }
    if (fire) {
      try {
        fire();
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "[HOTKEY] callback failed: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "[HOTKEY] callback failed\n");
      }
    }
  }

  unsigned int find_numlock(Display* d) {
    unsigned int mask = 0;
    XModifierKeymap* mods = XGetModifierMapping(d);
    KeyCode nl = XKeysymToKeycode(d, XK_Num_Lock);
    for (int m = 0; m < 8 && nl; ++m)
      for (int k = 0; k < mods->max_keypermod; ++k)
        if (mods->modifiermap[m * mods->max_keypermod + k] == nl) mask = 1u << m;
    XFreeModifiermap(mods);
    return mask;
  }

  // Loop thread: grabs code with the lock variants; an error code when refused.
  int grab(Display* d, KeyCode code) {
    x11::ErrorTrap trap(d);
    Window root = DefaultRootWindow(d);
    for (unsigned int extra : {0u, static_cast<unsigned int>(LockMask), numlock_mask,
                               numlock_mask | LockMask}) {
      XGrabKey(d, code, extra, root, False, GrabModeAsync, GrabModeAsync);
    }
    int err = trap.check();
    if (err != 0) ungrab(d, code);
    return err;
  }
  void ungrab(Display* d, KeyCode code) {
    x11::ErrorTrap trap(d);
    Window root = DefaultRootWindow(d);
    for (unsigned int extra : {0u, static_cast<unsigned int>(LockMask), numlock_mask,
                               numlock_mask | LockMask})
      XUngrabKey(d, code, extra, root);
    trap.check();
  }

  // Grabs the key when it is not grabbed yet; registers it in keys.
  Outcome ensure_grab(NamedKey key) {
    KeySym sym = hotkey_keysym(key);
    if (sym == NoSymbol) return Outcome::failure("the key " + key_name(key) + " cannot be a hotkey");
    {
      std::lock_guard lock(mutex);
      if (auto it = keys.find(key); it != keys.end() && it->second.code != 0) return {};
    }
    Outcome result;
    bool ran = thread->run([&](Display* d) {
      KeyCode code = XKeysymToKeycode(d, sym);
      if (code == 0) {
        result = Outcome::failure("the keyboard has no " + key_name(key) + " key");
        return;
      }
      if (grab(d, code) != 0) {
        result = Outcome::failure("the key " + key_name(key) +
                                 " is already taken as a hotkey by another program");
        return;
      }
      std::lock_guard lock(mutex);
      keys[key].code = code;
    });
    if (!ran) return Outcome::failure("the hotkey listener has ended (X display closed)");
    return result;
  }

  void release_if_unused(NamedKey key) {
    KeyCode code = 0;
    {
      std::lock_guard lock(mutex);
      auto it = keys.find(key);
      if (it == keys.end() || it->second.grabbed_for_callback || it->second.waiters > 0) return;
      code = it->second.code;
      keys.erase(it);
    }
    if (code) thread->run([&](Display* d) { ungrab(d, code); });
  }
};

GlobalHotkeys::GlobalHotkeys(std::string display) : impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  impl_->thread = std::make_unique<x11::EventThread>(
      display, [impl](Display* d, XEvent& ev) { impl->on_event(d, ev); });
  if (!impl_->thread->ok()) {
    impl_->reason = impl_->thread->error();
    impl_->thread.reset();
    return;
  }
  impl_->thread->run([impl](Display* d) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    impl->numlock_mask = impl->find_numlock(d);
  });
}

GlobalHotkeys::~GlobalHotkeys() {
  if (!impl_->thread) return;
  std::vector<KeyCode> codes;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [k, e] : impl_->keys)
      if (e.code) codes.push_back(e.code);
    impl_->keys.clear();
  }
  Impl* impl = impl_.get();
  impl_->thread->run([&](Display* d) {
    for (KeyCode c : codes) impl->ungrab(d, c);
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

Result<bool> GlobalHotkeys::wait_for_key(NamedKey key, const StopEvent* stop,
                                         double timeout_seconds) {
  if (!available()) return Result<bool>::failure(impl_->reason);
  {
    // Count as a waiter first, so that a concurrent remove() keeps the grab.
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
  auto deadline = clock::now() + std::chrono::milliseconds(
                                     unlimited ? 0 : static_cast<long long>(timeout_seconds * 1000));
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
