// Screen capture on Windows: BitBlt of the screen into a 32-bit top-down DIB section
// (CAPTUREBLT, so layered windows are included), converted to RGB.
#include "platform/screen_capture.hpp"

#include "platform/windows/win_text.hpp"

#include <algorithm>
#include <mutex>

namespace zelvo::platform {

struct ScreenCapture::Impl {
  // Lets one capture at a time do the GDI work.
  std::mutex mutex;
};

ScreenCapture::ScreenCapture(std::string) : impl_(std::make_unique<Impl>()) {}
ScreenCapture::~ScreenCapture() = default;
bool ScreenCapture::available() const { return true; }
const std::string& ScreenCapture::reason() const {
  // Static, because the caller gets a reference that must outlive the call.
  static const std::string none;
  return none;
}

// These metrics describe the primary monitor only, whose top left corner is the origin.
Result<Rect> ScreenCapture::screen_rect() {
  const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  if (w <= 0 || h <= 0) return Result<Rect>::failure("the screen size cannot be read");
  return Rect{0, 0, w, h};
}

Result<Image> ScreenCapture::capture(std::optional<Rect> area) {
  auto screen = screen_rect();
  if (!screen) return Result<Image>::failure(screen.error());
  Rect r = area.value_or(*screen);
  if (r.width <= 0 || r.height <= 0) return Result<Image>::failure("the capture rectangle has zero width or height");
  // The rectangle is clipped, so the image can be smaller than asked for: left -10 and width 100
  // give left 0, right 90 and 90 columns.
  const int left = std::max(r.left, 0), top = std::max(r.top, 0);
  const int right = std::min(r.right(), screen->width), bottom = std::min(r.bottom(), screen->height);
  if (right <= left || bottom <= top) return Result<Image>::failure("the capture rectangle lies outside the screen");
  const int w = right - left, h = bottom - top;

  std::lock_guard lock(impl_->mutex);
  HDC screen_dc = ::GetDC(nullptr);
  if (!screen_dc) return Result<Image>::failure("cannot reach the screen: " + win::last_error_text());
  HDC mem = ::CreateCompatibleDC(screen_dc);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // The pixels at bits belong to the bitmap and go with it, so they are copied out before
  // DeleteObject.
  HBITMAP bmp = mem ? ::CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  bool ok = false;
  if (bmp) {
    HGDIOBJ old = ::SelectObject(mem, bmp);
    // GDI may queue the copy; the flush after it makes sure the pixels are there before bits is
    // read.
    ok = ::BitBlt(mem, 0, 0, w, h, screen_dc, left, top, SRCCOPY | CAPTUREBLT) != FALSE;
    ::GdiFlush();
    ::SelectObject(mem, old);
  }
  // The text is fetched before the clean-up calls can replace the last error.
  const std::string why = ok ? std::string() : win::last_error_text();
  Image img;
  if (ok) {
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    const auto* src = static_cast<const std::uint8_t*>(bits);
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
      // A DIB pixel is blue, green, red and an unused byte, and 32-bit rows have no padding, so
      // one index covers the image: for i = 1, rgb[3] comes from src[6].
      img.rgb[i * 3 + 0] = src[i * 4 + 2];
      img.rgb[i * 3 + 1] = src[i * 4 + 1];
      img.rgb[i * 3 + 2] = src[i * 4 + 0];
    }
  }
  if (bmp) ::DeleteObject(bmp);
  if (mem) ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen_dc);
  if (!ok) return Result<Image>::failure("the system refused to read the screen: " + why);
  return img;
}

}  // namespace zelvo::platform
