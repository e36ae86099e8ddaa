#pragma once
// Reading the SMBIOS table that GetSystemFirmwareTable('RSMB') returns, apart for tests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelvo::platform::win {

struct Smbios {
  std::optional<std::string> board_serial;    // baseboard (type 2) serial number
  std::optional<std::string> product_serial;  // system (type 1) serial number
  std::optional<std::string> product_uuid;    // system UUID, lower-case with dashes
};

// The table with its 8-byte header (calling method, version, length); blank strings and
// the "not set" UUIDs (all 00 or all FF) are left out.
Smbios parse_smbios(const std::uint8_t* data, std::size_t size);

}  // namespace zelvo::platform::win
