/*
 * Lets the user point at a desktop control and turns the clicked one into a locator text that a
 * step can use later. A loop takes pointer events, reports the control under the pointer while it
 * moves, and ends on a click, a cancellation or the time limit. After a click the locator is
 * tested by looking it up again, and it stays empty if it does not lead back to the same control.
 * Without accessibility the clicked point is still returned.
 */
#include "rpa_engine/steps/desktop_pick.hpp"

#include "core/text.hpp"
#include "platform/pointer_pick.hpp"

#include <chrono>

namespace zelvo::rpa_engine {

namespace {

// Each lookup yields its own Control object, so sameness is judged by position, role and name
// together.
bool same_desktop_control(const platform::Control& a, const platform::Control& b) {
  return a.bounds == b.bounds && a.role == b.role && a.name == b.name;
}

// Turns a failed lookup into "no control", so an error during hovering or clicking does not end
// the pick.
std::optional<platform::Control> picked_control_at(platform::Accessibility& a11y, platform::Point p) {
  auto c = a11y.control_at(p);
  if (!c) return std::nullopt;
  return c.value();
}

}  // namespace

std::string desktop_locator(platform::Accessibility& a11y, const platform::Control& control) {
  // The step strips leading "#" and reads "id:" as the automation id; anything else is
  // tried as an automation id first (0.1 s), then as a name.
  const std::string id = text::trim(control.automation_id);
  if (!id.empty()) {
    auto found = a11y.find_by_id(id, 0.1);
    // The first test is for a lookup without error, the second for a control actually found. An id
    // shared with another control that is found first fails the comparison, and the name is tried
    // next.
    if (found && found.value() && same_desktop_control(*found.value(), control)) return "id:" + id;
  }
  const std::string name = text::trim(control.name);
  // Such names would be changed or read as an id by the step, so they cannot serve as a locator.
  if (name.empty() || name[0] == '#' || name.rfind("id:", 0) == 0) return {};
  auto as_id = a11y.find_by_id(name, 0.1);
  // If the name is the automation id of another control, the step would stop at that one and never
  // search by name, so no locator is returned.
  if (as_id && as_id.value()) return same_desktop_control(*as_id.value(), control) ? name : std::string();
  auto by_name = a11y.find_by_name(name, 0.1);
  if (by_name && by_name.value() && same_desktop_control(*by_name.value(), control)) return name;
  return {};
}

// Empty parts are left out: role "button", name "OK" and no id give: button “OK”.
std::string describe_control(const std::optional<platform::Control>& control) {
  if (!control) return "(无控件信息)";
  std::string s = control->role.empty() ? "控件" : control->role;
  if (!control->name.empty()) s += " “" + control->name + "”";
  if (!control->automation_id.empty()) s += " id=" + control->automation_id;
  return s;
}

DesktopPick pick_desktop_control(platform::Accessibility& a11y, const DesktopPickOptions& options) {
  DesktopPick out;
  platform::PointerPick pick(options.display);
  if (!pick.available()) {
    out.error = pick.reason();
    return out;
  }
  const bool accessible = a11y.available();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds * 1000));
  std::optional<platform::Point> pending;  // the latest move not yet looked up
  // Set one second back so that the first move is looked up without delay.
  auto last_lookup = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (true) {
    if (options.cancelled && options.cancelled()) {
      out.status = DesktopPick::Status::Cancelled;
      return out;
    }
    if (std::chrono::steady_clock::now() > end) {
      out.error = "拾取超时";
      return out;
    }
    // The short limit brings the loop back to the cancellation and timeout checks even while the
    // pointer rests.
    const auto ev = pick.next(std::chrono::milliseconds(40));
    using Kind = platform::PointerPick::Event::Kind;
    if (ev.kind == Kind::Cancelled) {
      out.status = DesktopPick::Status::Cancelled;
      return out;
    }
    if (ev.kind == Kind::Clicked) {
      out.status = DesktopPick::Status::Picked;
      out.at = ev.at;
      if (accessible) {
        // Looks up the clicked point afresh, since the last hover report may belong to an earlier
        // position. If no control is found, the status is still Picked.
        out.control = picked_control_at(a11y, ev.at);
        if (out.control) out.selector = desktop_locator(a11y, *out.control);
      }
      return out;
    }
    // Newer moves overwrite older ones, so ten moves within 100 ms cost one lookup, at the last
    // point. The point stays pending across rounds, so the place where the pointer comes to rest
    // is reported too.
    if (ev.kind == Kind::Moved) pending = ev.at;
    // Looking up the control costs a round trip to its application: at most ten a second.
    const auto now = std::chrono::steady_clock::now();
    if (pending && now - last_lookup > std::chrono::milliseconds(100)) {
      last_lookup = now;
      const platform::Point p = *pending;
      pending.reset();
      if (options.on_hover) options.on_hover(p, accessible ? picked_control_at(a11y, p) : std::nullopt);
    }
  }
}

}  // namespace zelvo::rpa_engine
