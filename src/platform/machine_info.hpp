#pragma once
// Facts about this machine: its name and the firmware serials, where readable.
#include <optional>
#include <string>

namespace zelvo::platform {

std::string machine_name();
// Board and product serials and the product UUID from the firmware tables; empty when the
// system does not let us read them (they are often readable by root only).
std::optional<std::string> board_serial();
std::optional<std::string> product_serial();
std::optional<std::string> product_uuid();

}  // namespace zelvo::platform
