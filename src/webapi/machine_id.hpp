#pragma once
// The identity that names this installation on the agent channel: a machine identifier
// cached as MachineId in config.json, and the host name.
#include "core/config_store.hpp"

#include <filesystem>
#include <string>

namespace zelvo::webapi {

inline constexpr const char* DMI_DIR = "/sys/class/dmi/id";

// The cached MachineId; on first use the board serial, stored and saved so that a random
// fallback stays the same on later starts. A failed save is reported on standard error
// and the identifier is still returned.
std::string get_machine_id(ConfigStore& store, const std::filesystem::path& dmi_dir = DMI_DIR);

// The board serial (dmi_dir/board_serial), else the product serial (dmi_dir/product_serial),
// each refused when unreadable, empty or a placeholder; else 12 random lower-case
// hexadecimal digits.
std::string _get_board_serial(const std::filesystem::path& dmi_dir = DMI_DIR);

// True for the placeholder texts firmware writes instead of a serial (any letter case);
// the product serial also refuses "system serial number".
bool is_placeholder_serial(const std::string& value, bool product_serial);

// 12 random lower-case hexadecimal digits.
std::string random_machine_id();

// The computer's host name.
std::string get_machine_name();

}  // namespace zelvo::webapi
