#pragma once
// Small value types shared by the client's classes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::cdp {

using Ms = std::chrono::milliseconds;

// Default time-out of a call that does not name one.
inline constexpr Ms kDefaultTimeout{10000};

struct Point {
  double x = 0;
  double y = 0;
};

// A box in viewport coordinates of the tab (CSS pixels), frame offsets included.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  Point center() const { return {x + width / 2, y + height / 2}; }
};

enum class LoadState { DomContentLoaded, Load, NetworkIdle };

enum class MouseButton { Left, Middle, Right };

// A JavaScript dialog that the client answered (alert, confirm, prompt, beforeunload).
struct Dialog {
  std::string type;
  std::string message;
};

using Bytes = std::vector<std::uint8_t>;

}  // namespace zelvo::cdp
