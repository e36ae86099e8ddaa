// Global hot keys on Windows: RegisterHotKey (MOD_NOREPEAT, so a held key fires once) for a
// hidden window whose thread receives WM_HOTKEY and runs the callbacks.
#include "platform/hotkeys.hpp"

#include "platform/hotkey_book.hpp"
#include "platform/windows/message_thread.hpp"
#include "platform/windows/win_keys.hpp"
#include "platform/windows/win_text.hpp"

#include <atomic>

namespace zelvo::platform {

struct GlobalHotkeys::Impl {
  std::unique_ptr<win::MessageThread> thread;
  std::string reason;
  std::atomic<unsigned long> next_id{1};
  // The handle of a key is its hot-key id; registering happens on the window's thread.
  HotkeyBook book{[this](NamedKey key, unsigned long& handle) { return grab_key(key, handle); },
                  [this](unsigned long id) {
                    thread->run([&] { ::UnregisterHotKey(thread->window(), static_cast<int>(id)); });
                  }};

  Outcome grab_key(NamedKey key, unsigned long& handle) {
    // Lock keys toggle state and cannot be hot keys (as on the other systems).
    const WORD vk = key == NamedKey::CapsLock || key == NamedKey::NumLock ? 0 : win::virtual_key(key);
    if (vk == 0) return Outcome::failure("the key " + key_name(key) + " cannot be a hotkey");
    const unsigned long id = next_id++;
    Outcome result;
    const bool ran = thread->run([&] {
      if (::RegisterHotKey(thread->window(), static_cast<int>(id), MOD_NOREPEAT, vk)) {
        handle = id;
        return;
      }
      const DWORD err = ::GetLastError();
      result = err == ERROR_HOTKEY_ALREADY_REGISTERED
                   ? Outcome::failure("the key " + key_name(key) + " is already taken as a hotkey by another program")
                   : Outcome::failure("cannot register the hotkey " + key_name(key) + ": " + win::error_text(err));
    });
    if (!ran) return Outcome::failure("the hotkey listener has ended");
    return result;
  }
};

GlobalHotkeys::GlobalHotkeys(std::string) : impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  impl_->thread = std::make_unique<win::MessageThread>([impl](HWND, UINT msg, WPARAM wp, LPARAM, LRESULT& result) {
    if (msg != WM_HOTKEY) return false;
    // WM_HOTKEY comes once per press (MOD_NOREPEAT): a press and its release.
    impl->book.key_event(static_cast<unsigned long>(wp), true);
    impl->book.key_event(static_cast<unsigned long>(wp), false);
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
  const auto ids = impl_->book.take_all();
  HWND w = impl_->thread->window();
  impl_->thread->run([&] {
    for (unsigned long id : ids) ::UnregisterHotKey(w, static_cast<int>(id));
  });
  impl_->thread.reset();
}

bool GlobalHotkeys::available() const { return impl_->thread != nullptr; }
const std::string& GlobalHotkeys::reason() const { return impl_->reason; }

Outcome GlobalHotkeys::add(NamedKey key, std::function<void()> callback) {
  if (!available()) return Outcome::failure(impl_->reason);
  return impl_->book.add(key, std::move(callback));
}

void GlobalHotkeys::remove(NamedKey key) {
  if (available()) impl_->book.remove(key);
}

Result<bool> GlobalHotkeys::wait_for_key(NamedKey key, const StopEvent* stop, double timeout_seconds) {
  if (!available()) return Result<bool>::failure(impl_->reason);
  return impl_->book.wait_for_key(key, stop, timeout_seconds);
}

}  // namespace zelvo::platform
