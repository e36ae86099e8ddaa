#pragma once
// The X11 keysym of each named key, shared by synthetic input and global hotkeys.
#include "platform/key_sequence.hpp"

#include <X11/X.h>

namespace zelvo::platform::x11 {

KeySym keysym_of(NamedKey k);

}  // namespace zelvo::platform::x11
