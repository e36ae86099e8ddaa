#pragma once
// Synthetic mouse and keyboard input on the desktop (XTest on X11, SendInput on Windows,
// where text goes as Unicode characters). Positions are screen
// pixels of the primary screen, the same space the screen capture and control lookup use.
#include "platform/key_sequence.hpp"
#include "platform/types.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace zelvo::platform {

enum class MouseButton { Left, Middle, Right };

class Input {
 public:
  // display: X display name; empty means $DISPLAY.
  explicit Input(std::string display = {});
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // False when there is no display or it offers no synthetic input; reason() says why.
  bool available() const;
  const std::string& reason() const;

  Result<Point> cursor_position();
  Outcome move_to(Point p);
  Outcome click(Point p, MouseButton button = MouseButton::Left);
  Outcome double_click(Point p, MouseButton button = MouseButton::Left);
  // Keys in the key-sender notation ("{Ctrl}a", "{Enter}", plain text…).
  Outcome send_keys(std::string_view keys);
  // Every character typed as itself, braces included.
  Outcome type_text(std::string_view text);
  Outcome send_strokes(const std::vector<KeyStroke>& strokes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::platform
