/*
 * Reads the host name and the DMI identifiers that Linux exposes under sysfs, the latter trimmed
 * and made valid UTF-8, with an absent, unreadable or blank value given as nullopt.
 */
#include "platform/machine_info.hpp"

#include "core/text.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zelvo::platform {
namespace {
std::optional<std::string> read_dmi(const char* name) {
  std::ifstream in(std::string("/sys/class/dmi/id/") + name);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string v = text::trim(text::make_valid_utf8(ss.str()));
  if (v.empty()) return std::nullopt;
  return v;
}
}  // namespace

std::string machine_name() {
  char buf[256] = {0};
  // One byte less keeps the last zero in place, so a cut name is still terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::optional<std::string> board_serial() { return read_dmi("board_serial"); }
std::optional<std::string> product_serial() { return read_dmi("product_serial"); }
std::optional<std::string> product_uuid() { return read_dmi("product_uuid"); }

}  // namespace zelvo::platform
