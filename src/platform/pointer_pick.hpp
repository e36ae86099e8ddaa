#pragma once
// One pick on the desktop: while it lasts the pointer and the keyboard belong to it (an X
// pointer and keyboard grab; a low-level hook on Windows), so the click that picks never
// reaches the window under the pointer. It reports the pointer's moves, the click and Esc.
#include "platform/types.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace zelvo::platform {

class PointerPick {
 public:
  struct Event {
    enum class Kind { Idle, Moved, Clicked, Cancelled };
    Kind kind = Kind::Idle;
    Point at;  // screen pixels (Moved, Clicked)
  };

  // display: X display name; empty means $DISPLAY. Takes the pointer and keyboard at once.
  explicit PointerPick(std::string display = {});
  ~PointerPick();  // gives them back
  PointerPick(const PointerPick&) = delete;
  PointerPick& operator=(const PointerPick&) = delete;

  // False when the display is missing or another program holds the pointer.
  bool available() const;
  const std::string& reason() const;

  // The next event within the time limit (Idle when there was none). Moves are merged:
  // the latest position only. A left click is reported at its release; Esc cancels.
  Event next(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::platform
