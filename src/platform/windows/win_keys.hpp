#pragma once
// Virtual-key codes of the named keys, shared by the input and hot-key services.
#include "platform/key_sequence.hpp"

#include <windows.h>

namespace zelvo::platform::win {

WORD virtual_key(NamedKey key);
// Keys that need KEYEVENTF_EXTENDEDKEY (the navigation block, the right-hand keys).
bool is_extended(WORD vk);

}  // namespace zelvo::platform::win
