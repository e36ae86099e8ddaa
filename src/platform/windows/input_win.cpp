// Synthetic input on Windows: SendInput for buttons and keys, SetCursorPos for the pointer.
// Text is typed as Unicode characters (KEYEVENTF_UNICODE), whatever the keyboard layout;
// a character under a modifier ({Ctrl}a) is sent as its key so that shortcuts work.
#include "platform/input.hpp"

#include "core/text.hpp"
#include "platform/windows/win_keys.hpp"
#include "platform/windows/win_text.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo::platform {
namespace {

// The scan code is filled in for programs that read it rather than the virtual key. The extended
// flag separates keys that share a scan code, such as the arrows and the numeric pad.
INPUT key_input(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (win::is_extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
  return in;
}

// wVk stays 0, as KEYEVENTF_UNICODE requires; the scan code field carries one UTF-16 unit instead.
INPUT unicode_input(wchar_t unit, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = unit;
  in.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
  return in;
}

// Keys for characters that are keys rather than text.
WORD control_key(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': return VK_RETURN;
    case U'\t': return VK_TAB;
    case U'\b': return VK_BACK;
    case 0x1b: return VK_ESCAPE;
    default: return 0;
  }
}

// SendInput inserts the array as one run that other input cannot split, so a key and its modifiers
// belong in one call. A short count is a failure, but events already inserted are not taken back.
Outcome send(std::vector<INPUT>& inputs) {
  if (inputs.empty()) return {};
  const UINT sent = ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size())
    return Outcome::failure("the system blocked the synthetic input (another desktop or a program with higher rights has the focus): " +
                            win::last_error_text());
  return {};
}

DWORD button_flag(MouseButton b, bool down) {
  switch (b) {
    case MouseButton::Middle: return down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    case MouseButton::Right: return down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    default: return down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  }
}

}  // namespace

struct Input::Impl {
  // Taken by move_to, click and send_strokes, so that threads sharing this object do not mix their
  // events. press() does not lock and expects its caller to hold it.
  std::mutex mutex;

  // Modifiers go down in order, then the key, then the modifiers come up in reverse. Events are
  // only collected until the end, so an early failure return sends nothing and leaves no modifier
  // held down.
  Outcome press(const KeyStroke& s) {
    std::vector<INPUT> in;
    std::vector<WORD> mods;
    if (s.modifiers & ModCtrl) mods.push_back(VK_CONTROL);
    if (s.modifiers & ModAlt) mods.push_back(VK_MENU);
    if (s.modifiers & ModShift) mods.push_back(VK_SHIFT);
    if (s.modifiers & ModWin) mods.push_back(VK_LWIN);
    for (WORD m : mods) in.push_back(key_input(m, true));
    if (s.kind == KeyStroke::Kind::Named) {
      const WORD vk = win::virtual_key(s.key);
      if (vk == 0) return Outcome::failure("the key " + key_name(s.key) + " has no Windows key code");
      in.push_back(key_input(vk, true));
      in.push_back(key_input(vk, false));
    } else if (s.kind == KeyStroke::Kind::Character) {
      const char32_t c = s.character;
      // Tested before the shortcut branch, so Ctrl with a newline sends the Enter key and never
      // asks the layout.
      if (WORD vk = control_key(c)) {
        in.push_back(key_input(vk, true));
        in.push_back(key_input(vk, false));
      } else if (!mods.empty() && c < 0x10000) {
        // A shortcut: the character's own key, with Shift when the layout needs it.
        const SHORT scan = ::VkKeyScanW(static_cast<wchar_t>(c));
        // Otherwise the low byte is the key and the high byte the shift state: on a US layout a
        // question mark gives the slash key with Shift.
        if (scan == -1) return Outcome::failure("the keyboard layout has no key for this shortcut");
        const WORD key = LOBYTE(scan);
        // Shift is added only when the stroke does not hold it already, or its release here would
        // end the stroke's own Shift early. Ctrl with a capital A on a US layout gives Ctrl down,
        // Shift down, A down, A up, Shift up, Ctrl up.
        const bool shift = (HIBYTE(scan) & 1) && !(s.modifiers & ModShift);
        if (shift) in.push_back(key_input(VK_SHIFT, true));
        in.push_back(key_input(key, true));
        in.push_back(key_input(key, false));
        if (shift) in.push_back(key_input(VK_SHIFT, false));
      } else if (c >= 0x20 && c != 0x7f && c <= 0x10ffff) {
        // A character above U+FFFF becomes two units: U+1F600 is sent as D83D and DE00 down, then
        // both up. Without modifiers, DEL and the control characters that control_key does not
        // know match no branch and send nothing.
        const std::wstring units = win::wide(text::to_utf8(c));
        for (wchar_t u : units) in.push_back(unicode_input(u, true));
        for (wchar_t u : units) in.push_back(unicode_input(u, false));
      }
    }
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) in.push_back(key_input(*it, false));
    return send(in);
  }
};

Input::Input(std::string) : impl_(std::make_unique<Impl>()) {}
Input::~Input() = default;

bool Input::available() const { return true; }
const std::string& Input::reason() const {
  static const std::string none;
  return none;
}

Result<Point> Input::cursor_position() {
  POINT p{};
  if (!::GetCursorPos(&p)) return Result<Point>::failure("cannot read the pointer position: " + win::last_error_text());
  return Point{p.x, p.y};
}

Outcome Input::move_to(Point p) {
  std::lock_guard lock(impl_->mutex);
  if (!::SetCursorPos(p.x, p.y)) return Outcome::failure("cannot move the pointer: " + win::last_error_text());
  return {};
}

Outcome Input::click(Point p, MouseButton button) {
  // move_to locks the same mutex, which is not recursive, so it has to return before the lock is
  // taken here.
  if (auto st = move_to(p); !st) return st;
  std::lock_guard lock(impl_->mutex);
  std::vector<INPUT> in(2);
  for (int i = 0; i < 2; ++i) {
    in[i].type = INPUT_MOUSE;
    in[i].mi.dwFlags = button_flag(button, i == 0);
  }
  return send(in);
}

Outcome Input::double_click(Point p, MouseButton button) {
  if (auto st = click(p, button); !st) return st;
  // Well within the double-click time (500 ms by default).
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  return click(p, button);
}

Outcome Input::send_strokes(const std::vector<KeyStroke>& strokes) {
  std::lock_guard lock(impl_->mutex);
  for (std::size_t i = 0; i < strokes.size(); ++i) {
    // The CR is the one skipped, and the LF then becomes Enter through control_key: a, CR, LF, b
    // gives a, Enter, b. A lone CR gives Enter too.
    const auto& s = strokes[i];
    // A CR directly before an LF makes one Enter.
    if (s.kind == KeyStroke::Kind::Character && s.character == U'\r' && s.modifiers == 0 && i + 1 < strokes.size() &&
        strokes[i + 1].kind == KeyStroke::Kind::Character && strokes[i + 1].character == U'\n')
      continue;
    // Strokes before the failing one have already been sent.
    if (auto st = impl_->press(s); !st) return st;
  }
  return {};
}

}  // namespace zelvo::platform
