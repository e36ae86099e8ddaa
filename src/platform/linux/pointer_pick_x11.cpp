// The desktop pick over X11: an active pointer grab and a keyboard grab on the root
// window of a display connection of its own.
#include "platform/pointer_pick.hpp"

#include "platform/linux/x11_display.hpp"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include <poll.h>

#include <thread>

namespace zelvo::platform {

// pointer decides whether the pick is available; keyboard only adds cancelling by Escape. pressed
// remembers a left press seen by this pick across calls of next.
struct PointerPick::Impl {
  x11::DisplayPtr display;
  std::string reason;
  Cursor cursor = 0;
  bool pointer = false;
  bool keyboard = false;
  bool pressed = false;
};

PointerPick::PointerPick(std::string display) : impl_(std::make_unique<Impl>()) {
  auto d = x11::open_display(display);
  if (!d) {
    impl_->reason = d.error();
    return;
  }
  impl_->display = std::move(d).value();
  Display* dpy = impl_->display.get();
  const Window root = DefaultRootWindow(dpy);
  impl_->cursor = XCreateFontCursor(dpy, XC_crosshair);
  // Another program's grab (a menu that is open) lasts a moment: try for half a second.
  int status = GrabNotViewable;
  for (int i = 0; i < 10; ++i) {
    status = XGrabPointer(dpy, root, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                          GrabModeAsync, None, impl_->cursor, CurrentTime);
    if (status == GrabSuccess) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (status != GrabSuccess) {
    impl_->reason = "另一个程序占用了鼠标，无法开始拾取";
    // display and cursor stay set here; the destructor frees them.
    return;
  }
  impl_->pointer = true;
  // A refused keyboard grab is no failure: the pick still works by mouse, but Escape may not reach
  // it.
  impl_->keyboard = XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  XFlush(dpy);
}

PointerPick::~PointerPick() {
  Display* dpy = impl_->display.get();
  if (!dpy) return;
  if (impl_->keyboard) XUngrabKeyboard(dpy, CurrentTime);
  if (impl_->pointer) XUngrabPointer(dpy, CurrentTime);
  if (impl_->cursor) XFreeCursor(dpy, impl_->cursor);
  // Sends the releases and waits for the server before the connection closes.
  XSync(dpy, False);
}

bool PointerPick::available() const { return impl_->pointer; }
const std::string& PointerPick::reason() const { return impl_->reason; }

PointerPick::Event PointerPick::next(std::chrono::milliseconds wait) {
  Event out;
  if (!impl_->pointer) return out;
  Display* dpy = impl_->display.get();
  // Xlib may already hold events read from the socket, which poll would not see, so its queue is
  // asked first.
  if (XPending(dpy) == 0) {
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return out;
  }
  // Motion is merged: moves to 10,10 and then 15,14 give one Moved at 15,14. A click or Escape
  // returns at once, leaving later events for the next call and dropping the moves before it.
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case MotionNotify:
        out.kind = Event::Kind::Moved;
        out.at = {ev.xmotion.x_root, ev.xmotion.y_root};
        break;
      case ButtonPress:
        if (ev.xbutton.button == Button1) impl_->pressed = true;
        break;
      case ButtonRelease:
        // A release without a press, as when the button was already down at the start, is no
        // click.
        if (ev.xbutton.button == Button1 && impl_->pressed) {
          impl_->pressed = false;
          return {Event::Kind::Clicked, {ev.xbutton.x_root, ev.xbutton.y_root}};
        }
        break;
      case KeyPress: {
        // Index 0 is the unshifted symbol, so a held Shift makes no difference.
        const KeySym sym = XLookupKeysym(&ev.xkey, 0);
        if (sym == XK_Escape) return {Event::Kind::Cancelled, {}};
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace zelvo::platform
