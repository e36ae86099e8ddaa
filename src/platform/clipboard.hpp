#pragma once
// The desktop clipboard as text. On X11 the text we set is served by a small owner thread
// with its own display connection, so it stays available to other programs while we own it.
// On Windows the text is CF_UNICODETEXT and stays on the clipboard after we are gone.
#include "platform/types.hpp"

#include <memory>
#include <string>

namespace zelvo::platform {

class Clipboard {
 public:
  explicit Clipboard(std::string display = {});  // empty: $DISPLAY
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  bool available() const;
  const std::string& reason() const;

  Outcome set_text(const std::string& utf8);
  // The clipboard's text; empty when the clipboard is empty or holds no text.
  Result<std::string> text(double timeout_seconds = 2.0);
  Outcome clear();
  // True while the text set last is still ours (no other program took the clipboard).
  bool owns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::platform
