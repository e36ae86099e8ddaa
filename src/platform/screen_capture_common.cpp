/*
 * Takes a screen image through capture() and saves it as PNG, returning the image only when both
 * succeed.
 */
#include "platform/screen_capture.hpp"

namespace zelvo::platform {

Result<Image> ScreenCapture::capture_to_png(const std::string& path, std::optional<Rect> area) {
  auto img = capture(area);
  if (!img) return img;
  if (auto st = save_png(*img, path); !st) return Result<Image>::failure(st.error());
  return img;
}

}  // namespace zelvo::platform
