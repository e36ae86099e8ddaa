#pragma once
// A global hotkey as the recorder needs it: one key pressed anywhere on the desktop.
// The desktop layer implements it (X11 key grab); NoHotkeySource stands for a desktop
// without global hotkeys.
#include "core/stop_event.hpp"

#include <string>

namespace zelvo::rpa_engine {

class HotkeySource {
 public:
  virtual ~HotkeySource() = default;
  virtual bool available() const = 0;
  // Blocks until `key` (a key name such as "F9") is pressed anywhere, or `cancel` is
  // set. True when the key was pressed; throws when the key cannot be watched.
  virtual bool wait_for_key(const std::string& key, const StopEvent& cancel) = 0;
};

class NoHotkeySource : public HotkeySource {
 public:
  bool available() const override { return false; }
  bool wait_for_key(const std::string&, const StopEvent&) override { return false; }
};

}  // namespace zelvo::rpa_engine
