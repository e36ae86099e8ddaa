#pragma once
// Helpers of the operator's desktop tests: root-window properties read with xprop (an
// independent reader), a private D-Bus session whose AT-SPI bus starts by activation, and
// a temporary home folder.
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

namespace zelvo::test {

// The numbers of a root-window property as xprop prints them ("… = 1" or "… # 0x400003").
inline std::optional<std::uint64_t> root_property(const std::string& display, const std::string& name) {
  auto r = platform::run_capture({"xprop", "-display", display, "-root", name}, 10);
  if (!r || r->exit_code != 0) return std::nullopt;
  const std::string& out = r->out;
  auto at = out.find_first_of("#=");
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stoull(out.substr(at + 1), nullptr, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// True when a window manager announces itself on the display (EWMH).
inline bool window_manager_runs(const std::string& display) {
  return root_property(display, "_NET_SUPPORTING_WM_CHECK").value_or(0) != 0;
}

// A dbus-daemon of our own; DBUS_SESSION_BUS_ADDRESS points at it while it lives.
class PrivateSessionBus {
 public:
  // Empty when the daemon could not start (error() says why).
  PrivateSessionBus() {
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    auto bus = platform::run_capture({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, 10);
    if (!bus || bus->exit_code != 0) {
      error_ = bus ? bus->err : bus.error();
      return;
    }
    std::istringstream out(bus->out);
    out >> address_ >> pid_;
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) platform::end_process(pid_);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string address_;
  std::string error_;
  int pid_ = 0;
};

// A fresh folder, removed with everything in it at the end.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-op-home-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zelvo::test
