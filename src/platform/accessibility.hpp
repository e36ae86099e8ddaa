#pragma once
// Control lookup on the desktop through the accessibility tree (AT-SPI on Linux, UI
// Automation on Windows): by accessible id ("automation id") or name, existence within a
// time limit, bounding rectangles in screen pixels, the control under a point, and setting
// the text of an editable control. One lock serves all calls.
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

// The kind of control a search accepts; each stands for the toolkit roles of that kind.
enum class ControlKind { any, button, edit, window, pane, menu, menu_item, text, document, list,
                         list_item, tab, tab_item, tree, tree_item };

// What a search matches: every condition that is given (non-empty name or id, a kind other
// than any), within max_depth levels below the top-level windows' applications (1: the
// windows themselves).
struct ControlQuery {
  std::string name;
  std::string automation_id;
  ControlKind kind = ControlKind::any;
  int max_depth = 40;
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
  // The first control that matches the query, searching depth first from the desktop root.
  Result<std::optional<Control>> find(const ControlQuery& query, double wait_seconds);
  // Replaces the text of the first control that matches the query through its editable
  // text; fails when none matches or the control is not editable or refused the text.
  Outcome set_text(const ControlQuery& query, std::string_view text);
  // Gives the first control that matches the query the keyboard focus.
  Outcome focus(const ControlQuery& query);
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
