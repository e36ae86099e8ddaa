#pragma once
// The element engine injected into each frame's isolated world.
#include <string_view>

namespace zelvo::cdp {

// Source of an expression that installs globalThis.__zelvoCdp.
std::string_view page_script();
// Function declaration that runs one engine operation: function(a) -> value.
std::string_view page_script_call();

}  // namespace zelvo::cdp
