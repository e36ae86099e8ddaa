#pragma once
// Which service addresses the client may speak to with its tokens and passwords.
#include <string>
#include <string_view>

namespace zelvo::webapi {

// Why a service address must not be used, empty when it may. Plain http:// and ws://
// (or no scheme) to a host outside the loopback range (127.0.0.0/8, ::1, "localhost")
// would carry tokens and passwords in clear text: refused unless ZELVO_ALLOW_INSECURE_HTTP
// is set, which logs a warning once. Decided from the address alone, before anything is
// resolved or connected.
std::string insecure_address_refusal(std::string_view url);

}  // namespace zelvo::webapi
