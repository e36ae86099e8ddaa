#pragma once
// Screen capture of the primary screen (XGetImage of the root window on X11, GDI on Windows).
#include "platform/image.hpp"
#include "platform/types.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zelvo::platform {

class ScreenCapture {
 public:
  explicit ScreenCapture(std::string display = {});  // empty: $DISPLAY
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  bool available() const;
  const std::string& reason() const;

  Result<Rect> screen_rect();
  // The whole screen without a rectangle. A rectangle of zero width or height, or one
  // outside the screen, is an error; one partly outside is cut to the screen.
  Result<Image> capture(std::optional<Rect> area = std::nullopt);
  // Captures and writes a PNG file.
  Result<Image> capture_to_png(const std::string& path, std::optional<Rect> area = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::platform
