/*
 * Lists the top-level windows of an X display with their titles, classes, pids and bounds, and
 * activates one or shows the desktop. The constructor opens one connection that the calls share:
 * the public methods that use it check available(), take the mutex and then call Impl's helpers,
 * which neither check nor lock. Windows come from the window manager's lists where it keeps them,
 * else from the window tree. Messages to the window manager bring no reply, so activate() and
 * show_desktop() poll until the state they asked for shows or the tries run out.
 */
#include "platform/windows.hpp"

#include "core/text.hpp"
#include "platform/linux/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace zelvo::platform {

struct DesktopWindows::Impl {
  std::mutex mutex;
  x11::DisplayPtr display;
  std::string reason;

  Display* d() const { return display.get(); }
  Window root() const { return DefaultRootWindow(display.get()); }

  // Gives an empty vector when the property is absent or has another type, so callers test for
  // empty before they read the first item.
  std::vector<long> longs(Window w, const char* prop, Atom type) {
    auto p = x11::get_property(d(), w, x11::atom(d(), prop), type);
    std::vector<long> out(p.items);
    if (p.format == 32 && p.items) std::memcpy(out.data(), p.data.data(), p.items * sizeof(long));
    return out;
  }

  // Searches the list of hints that the window manager keeps on the root window; without such a
  // list no hint counts as supported.
  bool wm_supports(const char* hint) {
    Atom want = x11::atom(d(), hint);
    for (long a : longs(root(), "_NET_SUPPORTED", XA_ATOM))
      if (static_cast<Atom>(a) == want) return true;
    return false;
  }

  // Prefers _NET_WM_NAME, which is UTF-8; the older WM_NAME may use another encoding and has to be
  // converted.
  std::string title(Window w) {
    auto p = x11::get_property(d(), w, x11::atom(d(), "_NET_WM_NAME"), x11::atom(d(), "UTF8_STRING"));
    if (p.items) return text::make_valid_utf8(p.data);
    XTextProperty tp{};
    std::string out;
    if (XGetWMName(d(), w, &tp) && tp.value) {
      char** list = nullptr;
      int count = 0;
      // A positive result counts characters that could not be converted and still comes with a
      // list. Negative ones are errors, and then the raw bytes are taken.
      if (Xutf8TextPropertyToTextList(d(), &tp, &list, &count) >= Success && count > 0 && list) {
        out = list[0];
        XFreeStringList(list);
      } else {
        out.assign(reinterpret_cast<const char*>(tp.value), tp.nitems);
      }
      XFree(tp.value);
    }
    return text::make_valid_utf8(out);
  }

  WindowInfo info(Window w) {
    WindowInfo wi;
    wi.id = w;
    wi.title = title(w);
    XClassHint hint{};
    if (XGetClassHint(d(), w, &hint)) {
      if (hint.res_name) wi.instance = hint.res_name;
      if (hint.res_class) wi.class_name = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    auto pid = longs(w, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty()) wi.pid = static_cast<int>(pid[0]);
    XWindowAttributes a{};
    // The window can vanish at any moment, as another program owns it. When its attributes cannot
    // be read, the bounds keep their defaults.
    x11::ErrorTrap trap(d());
    if (XGetWindowAttributes(d(), w, &a)) {
      int x = 0, y = 0;
      Window child = 0;
      // a.x and a.y are relative to the parent, often a window manager's frame, so the corner (0,
      // 0) is translated to root coordinates instead.
      XTranslateCoordinates(d(), w, root(), 0, 0, &x, &y, &child);
      wi.bounds = {x, y, a.width, a.height};
    }
    trap.check();
    return wi;
  }

  // The client window at or below w: the one carrying WM_STATE (or WM_CLASS without a WM).
  Window client_of(Window w, int depth = 0) {
    Atom wm_state = x11::atom(d(), "WM_STATE");
    if (x11::get_property(d(), w, wm_state).type != None) return w;
    // Windows at depth 4 are still tested for WM_STATE above, but their children are not searched.
    if (depth > 3) return 0;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    x11::ErrorTrap trap(d());
    if (!XQueryTree(d(), w, &r, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = client_of(children[i], depth + 1);
    if (children) XFree(children);
    return found;
  }

  std::vector<Window> top_levels() {
    std::vector<Window> out;
    // The stacking list runs from bottom to top, the plain client list by age, so the order of the
    // result depends on which one exists.
    auto managed = longs(root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (managed.empty()) managed = longs(root(), "_NET_CLIENT_LIST", XA_WINDOW);
    if (!managed.empty()) {
      for (long w : managed) out.push_back(static_cast<Window>(w));
      return out;
    }
    // No window manager: the mapped children of the root window are the top levels.
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    x11::ErrorTrap trap(d());
    if (XQueryTree(d(), root(), &r, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a{};
        // Leaves out windows that are not visible, input-only ones, and override-redirect ones
        // such as menus and tooltips.
        if (!XGetWindowAttributes(d(), children[i], &a) || a.map_state != IsViewable ||
            a.c_class == InputOnly || a.override_redirect)
          continue;
        Window c = client_of(children[i]);
        if (!c) {
          // The hint is fetched just to see whether WM_CLASS exists; its strings still have to be
          // freed.
          XClassHint hint{};
          if (!XGetClassHint(d(), children[i], &hint)) continue;
          if (hint.res_name) XFree(hint.res_name);
          if (hint.res_class) XFree(hint.res_class);
          c = children[i];
        }
        out.push_back(c);
      }
      if (children) XFree(children);
    }
    trap.check();
    return out;
  }

  // Climbs to the ancestor directly below the root, then looks down from there for the client,
  // because that ancestor may be a window manager's frame. Gives 0 when a query fails or 64 steps
  // do not reach the top.
  Window top_level_of(Window w) {
    Window current = w;
    for (int i = 0; i < 64 && current; ++i) {
      Window r = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d(), current, &r, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == r || parent == 0) return client_of(current) ? client_of(current) : current;
      current = parent;
    }
    return 0;
  }

  Window active() {
    auto a = longs(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!a.empty() && a[0] != 0) return static_cast<Window>(a[0]);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d(), &focus, &revert);
    // None and PointerRoot are special focus values, not windows that could be climbed from.
    if (focus == None || focus == PointerRoot) return 0;
    return top_level_of(focus);
  }
};

DesktopWindows::DesktopWindows(std::string display) : impl_(std::make_unique<Impl>()) {
  auto opened = x11::open_display(display);
  if (!opened) {
    impl_->reason = opened.error();
    return;
  }
  impl_->display = std::move(opened).value();
}

DesktopWindows::~DesktopWindows() = default;
// The display is set in the constructor only, so this reads it without the mutex.
bool DesktopWindows::available() const { return impl_->display != nullptr; }
const std::string& DesktopWindows::reason() const { return impl_->reason; }

Result<std::vector<WindowInfo>> DesktopWindows::list() {
  if (!available()) return Result<std::vector<WindowInfo>>::failure(impl_->reason);
  std::lock_guard lock(impl_->mutex);
  std::vector<WindowInfo> out;
  for (Window w : impl_->top_levels()) out.push_back(impl_->info(w));
  return out;
}

Outcome DesktopWindows::activate(std::uint64_t id) {
  if (!available()) return Outcome::failure(impl_->reason);
  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->d();
  Window w = static_cast<Window>(id);
  if (impl_->wm_supports("_NET_ACTIVE_WINDOW")) {
    // Ask the window manager, as a pager would (source 2), for the active window.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = x11::atom(d, "_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    ev.xclient.data.l[2] = 0;
    // The event goes to the root window with both substructure masks, which is where a window
    // manager listens; w is named inside the event.
    XSendEvent(d, impl_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d);
    // 20 tries 25 ms apart give the window manager about half a second before the direct way is
    // tried.
    for (int i = 0; i < 20; ++i) {
      if (impl_->active() == w) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // No window manager, or it refused: raise the window and give it the focus ourselves.
  x11::ErrorTrap trap(d);
  // Mapping comes before the focus: XSetInputFocus on a window that is not viewable is an X error,
  // which check() would turn into a failure.
  XMapRaised(d, w);
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  if (trap.check() != 0) return Outcome::failure("the window can no longer be activated");
  for (int i = 0; i < 20; ++i) {
    if (impl_->active() == w) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Outcome::failure("the window manager did not activate the window");
}

Outcome DesktopWindows::show_desktop() {
  if (!available()) return Outcome::failure(impl_->reason);
  std::lock_guard lock(impl_->mutex);
  if (!impl_->wm_supports("_NET_SHOWING_DESKTOP"))
    return Outcome::failure("the window manager offers no way to show the desktop");
  Display* d = impl_->d();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = impl_->root();
  ev.xclient.message_type = x11::atom(d, "_NET_SHOWING_DESKTOP");
  ev.xclient.format = 32;
  // 1 asks to show the desktop, 0 would ask to leave that mode.
  ev.xclient.data.l[0] = 1;
  XSendEvent(d, impl_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
  // Done once the window manager says it shows the desktop.
  for (int i = 0; i < 40; ++i) {
    auto showing = impl_->longs(impl_->root(), "_NET_SHOWING_DESKTOP", XA_CARDINAL);
    if (!showing.empty() && showing[0] == 1) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Outcome::failure("the window manager did not show the desktop");
}

Result<WindowInfo> DesktopWindows::active_window() {
  if (!available()) return Result<WindowInfo>::failure(impl_->reason);
  std::lock_guard lock(impl_->mutex);
  Window w = impl_->active();
  if (!w) return Result<WindowInfo>::failure("no window is active");
  return impl_->info(w);
}

}  // namespace zelvo::platform
