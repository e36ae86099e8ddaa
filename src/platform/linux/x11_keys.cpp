/*
 * Translates the program's named keys to X11 keysyms: single keys through a switch, function keys
 * by their offset from F1, and NoSymbol for a key that has neither.
 */
#include "platform/linux/x11_keys.hpp"

#include <X11/keysym.h>

namespace zelvo::platform::x11 {

KeySym keysym_of(NamedKey k) {
  switch (k) {
    case NamedKey::Enter: return XK_Return;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::Delete: return XK_Delete;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Up: return XK_Up;
    case NamedKey::Down: return XK_Down;
    case NamedKey::Left: return XK_Left;
    case NamedKey::Right: return XK_Right;
    case NamedKey::Home: return XK_Home;
    case NamedKey::End: return XK_End;
    case NamedKey::PageUp: return XK_Page_Up;
    case NamedKey::PageDown: return XK_Page_Down;
    case NamedKey::Insert: return XK_Insert;
    case NamedKey::Space: return XK_space;
    case NamedKey::Clear: return XK_Clear;
    case NamedKey::CapsLock: return XK_Caps_Lock;
    case NamedKey::NumLock: return XK_Num_Lock;
    case NamedKey::ScrollLock: return XK_Scroll_Lock;
    case NamedKey::PrintScreen: return XK_Print;
    case NamedKey::Pause: return XK_Pause;
    case NamedKey::Menu: return XK_Menu;
    default: break;
  }
  // Relies on F1 to F24 being consecutive in NamedKey, as they are among the keysyms: F5 lies 4
  // past F1 and gives XK_F1 + 4, which is XK_F5. A value inserted between them would shift the
  // keys after it.
  if (k >= NamedKey::F1 && k <= NamedKey::F24)
    return XK_F1 + (static_cast<int>(k) - static_cast<int>(NamedKey::F1));
  return NoSymbol;
}

}  // namespace zelvo::platform::x11
