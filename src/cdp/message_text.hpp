#pragma once
// Repairs for DevTools message text that a strict JSON parser rejects.
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::cdp {

// Replaces every "\uXXXX" escape of a UTF-16 surrogate that is not part of a high-low pair
// by "\ufffd". Pages with broken emoji make the browser send such escapes, which are not
// valid JSON text; everything else is left as it is.
std::string repair_unpaired_surrogates(std::string_view json);

// The id of a message that begins as {"id": N — how the browser writes its answers — so
// that an answer which cannot be parsed still fails its own call.
std::optional<long long> leading_message_id(std::string_view json);

}  // namespace zelvo::cdp
