#pragma once
// Control lookup on the desktop through the accessibility tree (AT-SPI on Linux): by
// accessible id ("automation id") or name, existence within a time limit, bounding
// rectangles in screen pixels, and the control under a point. One lock serves all calls.
#include "platform/types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform {

struct Control {
  std::string name;
  std::string automation_id;  // accessible id, else the toolkit's "id" attribute
  std::string role;           // e.g. "push button", "text", "frame"
  Rect bounds;                // screen pixels; empty when the control has no extent
  int pid = 0;                // owning process, when known
};

class Accessibility {
 public:
  // The process-wide facility; connects at first use.
  static Accessibility& shared();

  // False when no accessibility bus is reachable; reason() says why.
  bool available();
  std::string reason();

  // Time limit of every single call to an application (the D-Bus time-out).
  void set_call_timeout(double seconds);

  // The first control, searching the whole tree from the desktop root, whose accessible id
  // (or name) equals the text. Waits up to wait_seconds for it to appear; nullopt when it
  // did not. An error only when the facility is unavailable.
  Result<std::optional<Control>> find_by_id(std::string_view id, double wait_seconds);
  Result<std::optional<Control>> find_by_name(std::string_view name, double wait_seconds);
  // The deepest control at a screen point.
  Result<std::optional<Control>> control_at(Point p);

  Accessibility();
  ~Accessibility();
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace zelvo::platform
