/*
 * Finds a stable identifier for this machine and its host name. get_machine_id() prefers the value
 * cached in the config store; otherwise it takes a firmware serial, falling back to random digits,
 * and stores the outcome. The serial passes through read_serial() and is_placeholder_serial(), so
 * unreadable, blank and dummy values are all refused in the same way.
 */
#include "webapi/machine_id.hpp"

#include "core/config.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "platform/random.hpp"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <climits>
#include <unistd.h>

namespace zelvo::webapi {

namespace {

// The first non-empty trimmed line of a firmware file, or empty.
std::string read_serial(const std::filesystem::path& file) {
  const auto content = config::read_file(file);
  // An unreadable file gives the same empty string as a blank one, which is_placeholder_serial()
  // refuses, so the caller moves on to its next source.
  if (!content) return {};
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = text::trim(line);
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace

bool is_placeholder_serial(const std::string& value, bool product_serial) {
  const std::string v = text::lower(text::trim(value));
  if (v.empty() || v == "to be filled by o.e.m." || v == "default string" || v == "none") return true;
  return product_serial && v == "system serial number";
}

std::string random_machine_id() {
  unsigned char bytes[6];
  platform::random_bytes(bytes, sizeof bytes);
  return digest::hex(bytes, sizeof bytes);
}

std::string _get_board_serial(const std::filesystem::path& dmi_dir) {
  const std::string board = read_serial(dmi_dir / "board_serial");
  if (!is_placeholder_serial(board, false)) return board;
  const std::string product = read_serial(dmi_dir / "product_serial");
  if (!is_placeholder_serial(product, true)) return product;
  return random_machine_id();
}

std::string get_machine_id(ConfigStore& store, const std::filesystem::path& dmi_dir) {
  // A MachineId that is not a string, or is blank after trimming, counts as absent and is
  // replaced.
  auto cached = [](const Json& v) { return v.is_string() ? text::trim(v.get<std::string>()) : std::string(); };
  if (std::string id = cached(store.get("MachineId")); !id.empty()) return id;
  // Computed before the edit, so that no firmware file is read while the document is being
  // changed; the value is dropped if the edit finds an identifier already there.
  const std::string fresh = _get_board_serial(dmi_dir);
  std::string result;
  // Another writer may have stored one meanwhile: keep the first.
  store.edit([&](Json& doc) {
    result = cached(doc.contains("MachineId") ? doc["MachineId"] : Json());
    if (result.empty()) {
      doc["MachineId"] = fresh;
      result = fresh;
    }
  });
  try {
    store.save();
  } catch (const std::exception& e) {
    std::cerr << "[WS] 无法保存机器标识: " << e.what() << std::endl;
  }
  return result;
}

std::string get_machine_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zero-filled buffer keeps the last byte zero, so the name is
  // terminated even if it was cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace zelvo::webapi
