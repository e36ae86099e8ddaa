/*
 * Registers system-wide hotkeys by grabbing keys on the X root window. Grabs and releases run on
 * the event thread through run, while HotkeyBook keeps the registrations and calls back to grab or
 * release a key; key events from the thread return to it by key code. When the thread fails to
 * start it is dropped, and the public calls then report the stored reason or do nothing.
 */
#include "platform/hotkeys.hpp"

#include "platform/hotkey_book.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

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
  unsigned int numlock_mask = 0;  // loop thread only
  // Grabs on the loop thread; the handle of a key is its key code.
  HotkeyBook book{[this](NamedKey key, unsigned long& handle) { return grab_key(key, handle); },
                  [this](unsigned long code) {
                    thread->run([&](Display* d) { ungrab(d, static_cast<KeyCode>(code)); });
                  }};

  void on_event(Display*, XEvent& ev) {
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    book.key_event(ev.xkey.keycode, ev.type == KeyPress);
  }

  // Looks for the Num Lock key code in the table of eight modifiers: found in row 4, the mask is 1
  // << 4 = 16; it is 0 when no modifier carries the key.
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
    // A grab matches the modifier state exactly, so each lock combination needs its own: with
    // numlock_mask 16 and LockMask 2 these are 0, 2, 16 and 18.
    for (unsigned int extra : {0u, static_cast<unsigned int>(LockMask), numlock_mask,
                               numlock_mask | LockMask}) {
      XGrabKey(d, code, extra, root, False, GrabModeAsync, GrabModeAsync);
    }
    int err = trap.check();
    // Some variants may have succeeded before one was refused, so all are released.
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

  Outcome grab_key(NamedKey key, unsigned long& handle) {
    KeySym sym = hotkey_keysym(key);
    if (sym == NoSymbol) return Outcome::failure("the key " + key_name(key) + " cannot be a hotkey");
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
      // Set only after a successful grab; ungrabbing later uses this same code.
      handle = code;
    });
    if (!ran) return Outcome::failure("the hotkey listener has ended (X display closed)");
    return result;
  }
};

GlobalHotkeys::GlobalHotkeys(std::string display) : impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  // The handler keeps a raw pointer, so Impl has to outlive the thread; the destructor ends the
  // thread first.
  impl_->thread = std::make_unique<x11::EventThread>(
      display, [impl](Display* d, XEvent& ev) { impl->on_event(d, ev); });
  if (!impl_->thread->ok()) {
    impl_->reason = impl_->thread->error();
    impl_->thread.reset();
    return;
  }
  impl_->thread->run([impl](Display* d) {
    Bool supported = False;
    // Where the server supports this, a held key repeats its presses without a release between
    // them, so a release means the key went up.
    XkbSetDetectableAutoRepeat(d, True, &supported);
    // Must be known before the first grab, or the Num Lock variants would be missing.
    impl->numlock_mask = impl->find_numlock(d);
  });
}

GlobalHotkeys::~GlobalHotkeys() {
  if (!impl_->thread) return;
  const auto codes = impl_->book.take_all();
  Impl* impl = impl_.get();
  impl_->thread->run([&](Display* d) {
    for (unsigned long c : codes) impl->ungrab(d, static_cast<KeyCode>(c));
  });
  // Ended explicitly because members are destroyed in reverse order: book would otherwise go
  // before the thread that calls its key_event.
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

Result<bool> GlobalHotkeys::wait_for_key(NamedKey key, const StopEvent* stop,
                                         double timeout_seconds) {
  if (!available()) return Result<bool>::failure(impl_->reason);
  return impl_->book.wait_for_key(key, stop, timeout_seconds);
}

}  // namespace zelvo::platform
