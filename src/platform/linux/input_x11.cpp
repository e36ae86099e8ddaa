#include "platform/input.hpp"

#include "core/text.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace zelvo::platform {
namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Keysym of a typed character; 0 for characters that produce no key (a CR before LF).
KeySym char_keysym(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c == U'\b') return XK_BackSpace;
  if (c == 0x1b) return XK_Escape;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  if (c < 0x20 || c == 0x7f || c > 0x10ffff) return 0;
  return 0x01000000 + static_cast<KeySym>(c);
}

}  // namespace

struct Input::Impl {
  std::mutex mutex;
  x11::DisplayPtr display;
  std::string reason;
  int min_keycode = 0;
  int max_keycode = 0;
  int per_keycode = 0;
  std::vector<KeySym> map;             // keyboard mapping as read at start
  std::vector<KeyCode> spare;          // keycodes without any keysym
  std::map<KeySym, KeyCode> remapped;  // spare keycodes currently carrying a keysym
  bool caps_locked = false;            // CapsLock state when the current keys began

  struct Code {
    KeyCode code = 0;
    bool shift = false;
  };

  void read_mapping() {
    Display* d = display.get();
    spare.clear();
    XDisplayKeycodes(d, &min_keycode, &max_keycode);
    int count = max_keycode - min_keycode + 1;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode), count, &per_keycode);
    map.assign(syms, syms + count * per_keycode);
    XFree(syms);
    for (int kc = min_keycode; kc <= max_keycode; ++kc) {
      bool empty = true;
      for (int i = 0; i < per_keycode; ++i)
        if (map[(kc - min_keycode) * per_keycode + i] != NoSymbol) empty = false;
      if (empty && kc != 8) spare.push_back(static_cast<KeyCode>(kc));
    }
    // Prefer high keycodes: low unmapped ones are sometimes claimed by later layout changes.
    std::reverse(spare.begin(), spare.end());
  }

  // A keycode that yields sym in group 1 with or without Shift.
  std::optional<Code> find_code(KeySym sym) const {
    for (int kc = min_keycode; kc <= max_keycode; ++kc) {
      const KeySym* row = &map[(kc - min_keycode) * per_keycode];
      KeySym lower = NoSymbol, upper = NoSymbol;
      KeySym level0 = per_keycode > 0 ? row[0] : NoSymbol;
      KeySym level1 = per_keycode > 1 ? row[1] : NoSymbol;
      if (level1 == NoSymbol && level0 != NoSymbol) {
        XConvertCase(level0, &lower, &upper);
        level0 = lower;
        level1 = upper;
      }
      if (level0 == sym) return Code{static_cast<KeyCode>(kc), false};
      if (level1 == sym) return Code{static_cast<KeyCode>(kc), true};
    }
    return std::nullopt;
  }

  KeyCode modifier_code(KeySym sym) const {
    auto c = find_code(sym);
    return c ? c->code : 0;
  }

  void key(KeyCode code, bool down) {
    XTestFakeKeyEvent(display.get(), code, down ? True : False, CurrentTime);
    XFlush(display.get());
  }

  // Maps keysyms that have no key to spare keycodes, all at once, and waits briefly so
  // that clients read the new mapping before the keys arrive.
  Outcome prepare_remaps(const std::vector<KeySym>& needed) {
    std::vector<KeySym> missing;
    for (KeySym s : needed)
      if (!remapped.count(s) && std::find(missing.begin(), missing.end(), s) == missing.end())
        missing.push_back(s);
    if (missing.empty()) return {};
    if (spare.empty())
      return Outcome::failure("no spare key code to type characters outside the keyboard layout");
    if (remapped.size() + missing.size() > spare.size()) {
      restore_remaps();
    }
    std::size_t next = remapped.size();
    for (KeySym s : missing) {
      if (next >= spare.size()) break;
      KeySym pair[2] = {s, s};
      XChangeKeyboardMapping(display.get(), spare[next], 2, pair, 1);
      remapped[s] = spare[next];
      ++next;
    }
    XSync(display.get(), False);
    pause_ms(50);
    return {};
  }

  void restore_remaps() {
    if (remapped.empty()) return;
    XSync(display.get(), False);
    // Give clients time to translate the keys already sent before the mapping changes back:
    // a client reads the whole mapping when it hears of a change, so changing it again too
    // soon makes it read the sent keys with the new mapping.
    pause_ms(200);
    for (auto& [sym, code] : remapped) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display.get(), code, 2, none, 1);
    }
    remapped.clear();
    XSync(display.get(), False);
  }

  void read_caps() {
    XSync(display.get(), False);
    XkbStateRec state{};
    caps_locked = XkbGetState(display.get(), XkbUseCoreKbd, &state) == Success &&
                  (state.locked_mods & LockMask);
  }

  Outcome press_stroke(const KeyStroke& s) {
    std::vector<KeyCode> mods;
    auto add_mod = [&](std::uint8_t bit, KeySym sym) -> Outcome {
      if (!(s.modifiers & bit)) return {};
      KeyCode c = modifier_code(sym);
      if (c == 0) return Outcome::failure("the keyboard has no modifier key for this shortcut");
      mods.push_back(c);
      return {};
    };
    if (auto st = add_mod(ModCtrl, XK_Control_L); !st) return st;
    if (auto st = add_mod(ModAlt, XK_Alt_L); !st) return st;
    if (auto st = add_mod(ModShift, XK_Shift_L); !st) return st;
    if (auto st = add_mod(ModWin, XK_Super_L); !st) return st;

    KeyCode code = 0;
    bool shift = false;
    if (s.kind != KeyStroke::Kind::ModifiersOnly) {
      KeySym sym = s.kind == KeyStroke::Kind::Named ? x11::keysym_of(s.key) : char_keysym(s.character);
      if (sym == 0) return {};
      if (auto it = remapped.find(sym); it != remapped.end()) {
        code = it->second;
      } else if (auto c = find_code(sym)) {
        code = c->code;
        shift = c->shift;
        // With CapsLock on, letters come out in the other case: invert Shift for them.
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(sym, &lower, &upper);
        if (caps_locked && lower != upper && s.kind == KeyStroke::Kind::Character) shift = !shift;
      } else {
        if (auto st = prepare_remaps({sym}); !st) return st;
        code = remapped.at(sym);
      }
    }
    KeyCode shift_code = 0;
    if (shift && !(s.modifiers & ModShift)) {
      shift_code = modifier_code(XK_Shift_L);
      if (shift_code == 0) return Outcome::failure("the keyboard has no Shift key");
    }
    for (KeyCode m : mods) key(m, true);
    if (shift_code) key(shift_code, true);
    if (code) {
      key(code, true);
      key(code, false);
    }
    if (shift_code) key(shift_code, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key(*it, false);
    if (s.kind == KeyStroke::Kind::Named && s.key == NamedKey::CapsLock) read_caps();
    return {};
  }
};

Input::Input(std::string display) : impl_(std::make_unique<Impl>()) {
  auto opened = x11::open_display(display);
  if (!opened) {
    impl_->reason = opened.error();
    return;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(opened.value().get(), &ev, &err, &major, &minor)) {
    impl_->reason = "the X server offers no XTEST extension for synthetic input";
    return;
  }
  impl_->display = std::move(opened).value();
  impl_->read_mapping();
}

Input::~Input() {
  if (impl_->display) {
    std::lock_guard lock(impl_->mutex);
    impl_->restore_remaps();
  }
}

bool Input::available() const { return impl_->display != nullptr; }
const std::string& Input::reason() const { return impl_->reason; }

Result<Point> Input::cursor_position() {
  if (!available()) return Result<Point>::failure(impl_->reason);
  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->display.get();
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
    return Result<Point>::failure("the pointer is on another screen");
  return Point{rx, ry};
}

Outcome Input::move_to(Point p) {
  if (!available()) return Outcome::failure(impl_->reason);
  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->display.get();
  XTestFakeMotionEvent(d, DefaultScreen(d), p.x, p.y, CurrentTime);
  XSync(d, False);
  return {};
}

namespace {
unsigned int x_button(MouseButton b) {
  switch (b) {
    case MouseButton::Middle: return 2;
    case MouseButton::Right: return 3;
    default: return 1;
  }
}
}  // namespace

Outcome Input::click(Point p, MouseButton button) {
  if (auto st = move_to(p); !st) return st;
  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->display.get();
  XTestFakeButtonEvent(d, x_button(button), True, CurrentTime);
  XTestFakeButtonEvent(d, x_button(button), False, CurrentTime);
  XSync(d, False);
  return {};
}

Outcome Input::double_click(Point p, MouseButton button) {
  if (auto st = click(p, button); !st) return st;
  pause_ms(60);
  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->display.get();
  XTestFakeButtonEvent(d, x_button(button), True, CurrentTime);
  XTestFakeButtonEvent(d, x_button(button), False, CurrentTime);
  XSync(d, False);
  return {};
}

Outcome Input::send_strokes(const std::vector<KeyStroke>& strokes) {
  if (!available()) return Outcome::failure(impl_->reason);
  std::lock_guard lock(impl_->mutex);
  impl_->read_caps();
  // The layout may have changed since the last keys (the user switched it): read it again.
  impl_->read_mapping();
  // Characters without a key get spare key codes in batches, so that a text of many
  // different characters changes the keyboard mapping only a few times.
  std::size_t i = 0;
  Outcome result;
  while (i < strokes.size() && result) {
    std::vector<KeySym> batch;
    std::size_t j = i;
    for (; j < strokes.size(); ++j) {
      const auto& s = strokes[j];
      if (s.kind != KeyStroke::Kind::Character) continue;
      KeySym sym = char_keysym(s.character);
      if (sym == 0 || impl_->find_code(sym)) continue;
      if (std::find(batch.begin(), batch.end(), sym) == batch.end()) {
        if (batch.size() >= impl_->spare.size()) break;
        batch.push_back(sym);
      }
    }
    if (!batch.empty()) {
      bool all_mapped = std::all_of(batch.begin(), batch.end(),
                                    [&](KeySym s) { return impl_->remapped.count(s) > 0; });
      if (!all_mapped) {
        impl_->restore_remaps();
        result = impl_->prepare_remaps(batch);
      }
    }
    for (; i < j && result; ++i) {
      // A CR directly before an LF makes one Enter.
      if (strokes[i].kind == KeyStroke::Kind::Character && strokes[i].character == U'\r' &&
          i + 1 < strokes.size() && strokes[i + 1].kind == KeyStroke::Kind::Character &&
          strokes[i + 1].character == U'\n' && strokes[i].modifiers == 0)
        continue;
      result = impl_->press_stroke(strokes[i]);
    }
  }
  // The spare key codes keep their characters until they are needed for others or the
  // input goes away: restoring them at once races with clients still reading the keys.
  XSync(impl_->display.get(), False);
  return result;
}

}  // namespace zelvo::platform
