/*
 * Translates named keys to Windows virtual-key codes and tells which codes need the extended flag
 * when input is synthesized. Both functions are pure lookups without state.
 */
#include "platform/windows/win_keys.hpp"

namespace zelvo::platform::win {

WORD virtual_key(NamedKey key) {
  switch (key) {
    case NamedKey::Enter: return VK_RETURN;
    case NamedKey::Tab: return VK_TAB;
    case NamedKey::Escape: return VK_ESCAPE;
    case NamedKey::Delete: return VK_DELETE;
    case NamedKey::Backspace: return VK_BACK;
    case NamedKey::Up: return VK_UP;
    case NamedKey::Down: return VK_DOWN;
    case NamedKey::Left: return VK_LEFT;
    case NamedKey::Right: return VK_RIGHT;
    case NamedKey::Home: return VK_HOME;
    case NamedKey::End: return VK_END;
    case NamedKey::PageUp: return VK_PRIOR;
    case NamedKey::PageDown: return VK_NEXT;
    case NamedKey::Insert: return VK_INSERT;
    case NamedKey::Space: return VK_SPACE;
    case NamedKey::Clear: return VK_CLEAR;
    case NamedKey::CapsLock: return VK_CAPITAL;
    case NamedKey::NumLock: return VK_NUMLOCK;
    case NamedKey::ScrollLock: return VK_SCROLL;
    case NamedKey::PrintScreen: return VK_SNAPSHOT;
    case NamedKey::Pause: return VK_PAUSE;
    case NamedKey::Menu: return VK_APPS;
    default: break;
  }
  // Function keys are computed, which relies on F1 to F24 being consecutive in NamedKey: F5 gives
  // f = 4 and VK_F1 + 4, which is VK_F5. A key outside that range gives 0, meaning no code.
  const int f = static_cast<int>(key) - static_cast<int>(NamedKey::F1);
  if (f >= 0 && f < 24) return static_cast<WORD>(VK_F1 + f);
  return 0;
}

// Without the flag, the arrow and navigation codes stand for their numeric keypad twins. VK_RETURN
// is absent because both Enter keys share it and the main one is not extended.
bool is_extended(WORD vk) {
  switch (vk) {
    case VK_UP: case VK_DOWN: case VK_LEFT: case VK_RIGHT: case VK_HOME: case VK_END: case VK_PRIOR:
    case VK_NEXT: case VK_INSERT: case VK_DELETE: case VK_NUMLOCK: case VK_SNAPSHOT: case VK_APPS:
    case VK_LWIN: case VK_RWIN: case VK_RCONTROL: case VK_RMENU: case VK_DIVIDE:
      return true;
    default:
      return false;
  }
}

}  // namespace zelvo::platform::win
