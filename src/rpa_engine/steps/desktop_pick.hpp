#pragma once
// Picking a desktop control for a desktop step: the pointer shows the control under it
// (through the accessibility interface), a click picks it without reaching it, Esc
// cancels. The result says what the step's fields should hold. Blocks until then: run it
// on a worker thread.
#include "platform/accessibility.hpp"
#include "platform/types.hpp"

#include <functional>
#include <optional>
#include <string>

namespace zelvo::rpa_engine {

struct DesktopPick {
  enum class Status { Picked, Cancelled, Failed };
  Status status = Status::Failed;
  platform::Point at;                       // where the click was
  std::optional<platform::Control> control;  // the control there, when one was found
  // The step's selector that finds this control again: "id:" + its automation id, or its
  // name; empty when neither leads the step's lookup back to it (coordinates then).
  std::string selector;
  std::string error;
};

struct DesktopPickOptions {
  std::string display;  // empty: $DISPLAY
  // Called (on the picking thread) when the pointer rests on another control or spot.
  std::function<void(platform::Point, const std::optional<platform::Control>&)> on_hover;
  std::function<bool()> cancelled;
  double timeout_seconds = 600;
};

DesktopPick pick_desktop_control(platform::Accessibility& a11y, const DesktopPickOptions& options);

// The selector a desktop step finds `control` with (see DesktopPick::selector).
std::string desktop_locator(platform::Accessibility& a11y, const platform::Control& control);

// One line for the pointer's label: "{kind} “{name}” id={id}" or "(无控件信息)".
std::string describe_control(const std::optional<platform::Control>& control);

}  // namespace zelvo::rpa_engine
