// Machine facts on Windows: the computer name and the SMBIOS serials and UUID read through
// GetSystemFirmwareTable('RSMB').
#include "platform/machine_info.hpp"

#include "core/text.hpp"
#include "platform/windows/smbios.hpp"
#include "platform/windows/win_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zelvo::platform {
using win::Smbios;
using win::parse_smbios;

namespace {

// The header GetSystemFirmwareTable puts before the SMBIOS structures.
struct RawSmbiosHeader {
  // Four single bytes and a 32-bit length make eight bytes without padding, so the header can be
  // copied straight from the table. The length counts only the bytes after it.
  std::uint8_t calling_method, major, minor, revision;
  std::uint32_t length;
};

// The strings follow their structure one after another, each ending in a null and numbered from 1;
// index 0 means none. With AB, CD and a closing null, index 2 gives CD and index 3 nothing. A
// blank string also reads as absent.
std::optional<std::string> string_at(const std::uint8_t* strings, const std::uint8_t* end, std::uint8_t index) {
  if (index == 0) return std::nullopt;
  const std::uint8_t* p = strings;
  for (std::uint8_t i = 1; p < end && *p; ++i) {
    const std::uint8_t* s = p;
    while (p < end && *p) ++p;
    if (i == index) {
      std::string v = text::trim(text::make_valid_utf8(std::string(reinterpret_cast<const char*>(s), p - s)));
      if (v.empty()) return std::nullopt;
      return v;
    }
    ++p;
  }
  return std::nullopt;
}

std::optional<std::string> uuid_text(const std::uint8_t* u, bool little_endian_fields) {
  bool all_zero = true, all_ff = true;
  for (int i = 0; i < 16; ++i) {
    all_zero = all_zero && u[i] == 0;
    all_ff = all_ff && u[i] == 0xff;
  }
  if (all_zero || all_ff) return std::nullopt;  // "not present" / "not set"
  // From SMBIOS 2.6 the first three fields are little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // The text takes 36 characters, 32 digits and 4 hyphens, and snprintf adds a null.
  char buf[40];
  int n = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[n++] = '-';
    // With little-endian fields a table starting 33 22 11 00 prints as 00112233; otherwise the
    // bytes print in table order.
    n += std::snprintf(buf + n, sizeof buf - n, "%02x", u[little_endian_fields ? order[i] : i]);
  }
  return std::string(buf, n);
}

// The provider signature 'RSMB' as GetSystemFirmwareTable expects it.
constexpr DWORD kRsmb = (DWORD('R') << 24) | (DWORD('S') << 16) | (DWORD('M') << 8) | DWORD('B');

Smbios read_smbios() {
  const UINT size = ::GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  if (size < sizeof(RawSmbiosHeader)) return {};
  std::vector<std::uint8_t> buf(size);
  // A size that differs from the first call means failure or a changed table, and gives an empty
  // result.
  if (::GetSystemFirmwareTable(kRsmb, 0, buf.data(), size) != size) return {};
  return parse_smbios(buf.data(), buf.size());
}

}  // namespace

// Walks the structures one by one: a fixed part of len bytes, then its strings, closed by two
// nulls. The data must begin with RawSmbiosHeader. Damaged data ends the walk, and what was found
// before it is kept.
Smbios win::parse_smbios(const std::uint8_t* data, std::size_t size) {
  Smbios out;
  if (size < sizeof(RawSmbiosHeader)) return out;
  RawSmbiosHeader h{};
  std::memcpy(&h, data, sizeof h);
  const std::uint8_t* p = data + sizeof h;
  // The stated length is capped by the buffer: with 100 bytes and a length of 500, the walk covers
  // 92.
  const std::uint8_t* end = p + std::min<std::size_t>(h.length, size - sizeof h);
  const bool le_uuid = h.major > 2 || (h.major == 2 && h.minor >= 6);
  while (p + 4 <= end) {
    const std::uint8_t type = p[0], len = p[1];
    if (len < 4 || p + len > end) break;
    const std::uint8_t* strings = p + len;
    const std::uint8_t* next = strings;
    while (next + 1 < end && (next[0] || next[1])) ++next;
    next += 2;
    // Shorter structures lack the later fields, hence the length tests: the serial's index at
    // offset 7 needs 8 bytes, the UUID at offsets 8 to 23 needs 24.
    if (type == 1 && len >= 0x08) out.product_serial = string_at(strings, end, p[0x07]);
    if (type == 1 && len >= 0x18) out.product_uuid = uuid_text(p + 0x08, le_uuid);
    // With several boards, the first that has a serial wins.
    if (type == 2 && len >= 0x08 && !out.board_serial) out.board_serial = string_at(strings, end, p[0x07]);
    if (type == 127) break;
    p = next;
  }
  return out;
}

std::string machine_name() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    // n is the capacity going in and the length coming out, so it is set again after the failed
    // call.
    n = 256;
    if (!::GetComputerNameW(buf, &n)) return {};
  }
  return win::utf8(std::wstring_view(buf, n));
}

std::optional<std::string> board_serial() { return read_smbios().board_serial; }
std::optional<std::string> product_serial() { return read_smbios().product_serial; }
std::optional<std::string> product_uuid() { return read_smbios().product_uuid; }

}  // namespace zelvo::platform
