/*
 * Copies the root window of an X display, or a part of it, into a packed 8-bit RGB image. The
 * constructor opens the display once; if that fails, it keeps the reason, and later calls return
 * it as their error. Calls that use the display take one mutex, so a single object can serve
 * several threads. capture clips the wanted area to the screen, fetches it in one request and
 * converts it row by row.
 */
#include "platform/screen_capture.hpp"

#include "platform/linux/x11_display.hpp"

#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>

namespace zelvo::platform {

struct ScreenCapture::Impl {
  std::mutex mutex;
  x11::DisplayPtr display;
  std::string reason;
};

ScreenCapture::ScreenCapture(std::string display) : impl_(std::make_unique<Impl>()) {
  auto opened = x11::open_display(display);
  if (!opened) {
    impl_->reason = opened.error();
    return;
  }
  impl_->display = std::move(opened).value();
}

ScreenCapture::~ScreenCapture() = default;

bool ScreenCapture::available() const { return impl_->display != nullptr; }
const std::string& ScreenCapture::reason() const { return impl_->reason; }

Result<Rect> ScreenCapture::screen_rect() {
  if (!available()) return Result<Rect>::failure(impl_->reason);
  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->display.get();
  int s = DefaultScreen(d);
  return Rect{0, 0, DisplayWidth(d, s), DisplayHeight(d, s)};
}

namespace {
// Counts the zero bits below a colour mask: 0xff00 gives 8, and an empty mask gives 0 rather than
// looping for ever.
int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}
// Scales a channel of any width to 0..255. With mask 0xf800 and shift 11 the maximum is 31, so a
// value of 16 becomes 16 * 255 / 31 = 131.
std::uint8_t channel(unsigned long pixel, unsigned long mask, int shift) {
  unsigned long v = (pixel & mask) >> shift;
  unsigned long max = mask >> shift;
  if (max == 0) return 0;
  return static_cast<std::uint8_t>(max == 255 ? v : v * 255 / max);
}
}  // namespace

Result<Image> ScreenCapture::capture(std::optional<Rect> area) {
  // Has to run before the lock below, because screen_rect takes the same mutex and std::mutex is
  // not recursive.
  auto screen = screen_rect();
  if (!screen) return Result<Image>::failure(screen.error());
  Rect r = area.value_or(*screen);
  if (r.width <= 0 || r.height <= 0)
    return Result<Image>::failure("the capture rectangle has zero width or height");
  // XGetImage fails with BadMatch for an area that reaches off the screen, so it is cut to the
  // screen first.
  int left = std::max(r.left, 0), top = std::max(r.top, 0);
  int right = std::min(r.right(), screen->width), bottom = std::min(r.bottom(), screen->height);
  if (right <= left || bottom <= top)
    return Result<Image>::failure("the capture rectangle lies outside the screen");

  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->display.get();
  x11::ErrorTrap trap(d);
  XImage* xi = XGetImage(d, DefaultRootWindow(d), left, top, static_cast<unsigned>(right - left),
                         static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  if (!xi || trap.check() != 0) {
    if (xi) XDestroyImage(xi);
    return Result<Image>::failure("the X server refused to read the screen");
  }
  Image img;
  img.width = xi->width;
  img.height = xi->height;
  img.rgb.resize(static_cast<std::size_t>(img.width) * img.height * 3);
  const int rs = shift_of(xi->red_mask), gs = shift_of(xi->green_mask), bs = shift_of(xi->blue_mask);
  // On this layout the bytes lie in memory as blue, green, red and one unused, so they can be
  // copied without a call to XGetPixel for each pixel.
  const bool fast = xi->bits_per_pixel == 32 && xi->red_mask == 0xff0000 &&
                    xi->green_mask == 0xff00 && xi->blue_mask == 0xff && xi->byte_order == LSBFirst;
  for (int y = 0; y < img.height; ++y) {
    std::uint8_t* out = &img.rgb[static_cast<std::size_t>(y) * img.width * 3];
    if (fast) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(xi->data + y * xi->bytes_per_line);
      for (int x = 0; x < img.width; ++x) {
        out[x * 3 + 0] = row[x * 4 + 2];
        out[x * 3 + 1] = row[x * 4 + 1];
        out[x * 3 + 2] = row[x * 4 + 0];
      }
    } else {
      for (int x = 0; x < img.width; ++x) {
        unsigned long px = XGetPixel(xi, x, y);
        out[x * 3 + 0] = channel(px, xi->red_mask, rs);
        out[x * 3 + 1] = channel(px, xi->green_mask, gs);
        out[x * 3 + 2] = channel(px, xi->blue_mask, bs);
      }
    }
  }
  XDestroyImage(xi);
  return img;
}

}  // namespace zelvo::platform
