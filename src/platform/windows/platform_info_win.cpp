/*
 * Gives the rest of the program a fixed name for this platform.
 */
#include "platform/platform_info.hpp"

namespace zelvo::platform {
const char* platform_name() { return "windows"; }
}
