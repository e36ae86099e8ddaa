#pragma once
// The AT-SPI side of Accessibility on Linux. It lives in the module
// zelvo_accessibility_atspi, loaded with the first control lookup, so that libatspi and
// GObject are not loaded at start-up. The calls are those of Accessibility
// (platform/accessibility.hpp); find_by_id and find_by_name are made of find.
#include "platform/accessibility.hpp"

namespace zelvo::platform {

class AccessibilityBackend {
 public:
  virtual ~AccessibilityBackend() = default;
  virtual bool available() = 0;
  virtual std::string reason() = 0;
  virtual void set_call_timeout(double seconds) = 0;
  virtual Result<std::optional<Control>> find(const ControlQuery& query, double wait_seconds) = 0;
  virtual Outcome set_text(const ControlQuery& query, std::string_view text) = 0;
  virtual Outcome focus(const ControlQuery& query) = 0;
  virtual Result<std::optional<Control>> control_at(Point p) = 0;
};

inline constexpr const char* kAccessibilityModule = "zelvo_accessibility_atspi";
inline constexpr const char* kAccessibilityEntry = "zelvo_accessibility_create";
// The module's entry: a new backend, owned by the caller.
using CreateAccessibility = AccessibilityBackend* (*)();

}  // namespace zelvo::platform
