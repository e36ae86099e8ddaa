/*
 * Offers text on the X11 CLIPBOARD selection and reads text that other programs offer there. X
 * keeps no copy of the data: the owner of the selection must answer each request itself, so a
 * window on an event thread holds our text and serves it for as long as we own the selection.
 * Setting and clearing run as tasks on that thread, which also handles the requests, so the stored
 * text needs no lock. Reading takes our own text from that thread, or asks the foreign owner over
 * a second, short-lived connection.
 */
#include "platform/clipboard.hpp"

#include "core/text.hpp"
#include "platform/linux/x11_display.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace zelvo::platform {
namespace {

struct Atoms {
  Atom clipboard, targets, utf8, text, plain_utf8, timestamp, incr, property;
  explicit Atoms(Display* d)
      : clipboard(x11::atom(d, "CLIPBOARD")),
        targets(x11::atom(d, "TARGETS")),
        utf8(x11::atom(d, "UTF8_STRING")),
        text(x11::atom(d, "TEXT")),
        plain_utf8(x11::atom(d, "text/plain;charset=utf-8")),
        timestamp(x11::atom(d, "TIMESTAMP")),
        incr(x11::atom(d, "INCR")),
        property(x11::atom(d, "ZELVO_CLIPBOARD")) {}
};

// STRING in X is Latin-1, so characters above U+00FF become '?': "é€" turns from five UTF-8 bytes
// into the two bytes 0xE9 and '?'.
std::string to_latin1(const std::string& utf8) {
  std::string out;
  for (char32_t c : text::to_u32(utf8)) out += c <= 0xff ? static_cast<char>(c) : '?';
  return out;
}

std::string from_latin1(const std::string& s) {
  std::u32string u;
  // unsigned char matters: as a signed char, 0xE9 would be extended to a huge value instead of
  // U+00E9.
  for (unsigned char c : s) u += static_cast<char32_t>(c);
  return text::to_utf8(u);
}

// An input-only window that is never mapped, used just as an address for selections and
// properties. text() needs PropertyChangeMask to hear of each piece of a large transfer.
Window make_window(Display* d) {
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &attrs);
}

}  // namespace

struct Clipboard::Impl {
  std::unique_ptr<x11::EventThread> thread;
  std::string display_name;
  std::string reason;
  std::unique_ptr<Atoms> atoms;
  Window window = 0;
  // Owned by the loop thread; `owned` is read by others.
  std::string text;
  Time owned_since = CurrentTime;
  std::atomic<bool> owned{false};
  std::size_t max_chunk = 0;

  void on_event(Display* d, XEvent& ev) {
    // The event thread runs before the constructor's task has made the atoms; events up to then
    // are ignored.
    if (!atoms) return;
    // Another client has taken the selection, or it was cleared, so the text is no longer ours to
    // serve.
    if (ev.type == SelectionClear && ev.xselectionclear.selection == atoms->clipboard) {
      owned = false;
      text.clear();
    } else if (ev.type == SelectionRequest) {
      serve(d, ev.xselectionrequest);
    }
  }

  // Answers one request: the data goes into a property on the requestor's window, then a
  // SelectionNotify names that property. A property of None in the reply means refusal, and it
  // stays None for a foreign selection, an unknown target, an oversized text or a failed write.
  void serve(Display* d, const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom prop = req.property == None ? req.target : req.property;  // obsolete clients
    if (owned && req.selection == atoms->clipboard) {
      // The requestor's window may be gone by now. Xlib's default handler would end the process on
      // the resulting error; trapped, it turns the reply into a refusal below.
      x11::ErrorTrap trap(d);
      if (req.target == atoms->targets) {
        Atom list[] = {atoms->targets, atoms->utf8, atoms->plain_utf8, XA_STRING, atoms->text,
                       atoms->timestamp};
        XChangeProperty(d, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 6);
        reply.property = prop;
      } else if (req.target == atoms->timestamp) {
        // Xlib takes format 32 data as an array of long, even where long has 64 bits, hence the
        // copy into a long.
        long t = static_cast<long>(owned_since);
        XChangeProperty(d, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (req.target == atoms->utf8 || req.target == atoms->plain_utf8 ||
                 req.target == atoms->text || req.target == XA_STRING) {
        std::string data = req.target == XA_STRING ? to_latin1(text) : text;
        // TEXT leaves the encoding to the owner, so the reply must name the real type,
        // UTF8_STRING, and not TEXT.
        Atom type = req.target == atoms->text ? atoms->utf8 : req.target;
        if (data.size() <= max_chunk) {
          XChangeProperty(d, req.requestor, prop, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
          reply.property = prop;
        }
        // Texts beyond the request size are refused rather than cut.
      }
      if (trap.check() != 0) reply.property = None;
    }
    // Sent for refusals too, since the requestor would otherwise wait until its own timeout.
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }
};

Clipboard::Clipboard(std::string display) : impl_(std::make_unique<Impl>()) {
  impl_->display_name = display;
  Impl* impl = impl_.get();
  impl_->thread = std::make_unique<x11::EventThread>(
      display, [impl](Display* d, XEvent& ev) { impl->on_event(d, ev); });
  if (!impl_->thread->ok()) {
    impl_->reason = impl_->thread->error();
    impl_->thread.reset();
    return;
  }
  // The atoms and the window belong to the event thread's connection, so they are made in a task
  // there.
  impl_->thread->run([impl](Display* d) {
    impl->atoms = std::make_unique<Atoms>(d);
    impl->window = make_window(d);
    long max = XExtendedMaxRequestSize(d);
    if (max == 0) max = XMaxRequestSize(d);
    // Xlib gives the limit in units of four bytes, and 1024 bytes are left for the request itself:
    // 65535 units allow 262140 - 1024 = 261116 bytes of text.
    impl->max_chunk = static_cast<std::size_t>(max) * 4 - 1024;
  });
}

Clipboard::~Clipboard() {
  if (impl_->thread) {
    Impl* impl = impl_.get();
    impl_->thread->run([impl](Display* d) {
      if (impl->window) XDestroyWindow(d, impl->window);
    });
    // The thread must end before the rest of Impl. As the first member it would be destroyed last,
    // when the atoms and text its handler uses were already gone.
    impl_->thread.reset();
  }
}

bool Clipboard::available() const { return impl_->thread != nullptr; }
const std::string& Clipboard::reason() const { return impl_->reason; }
bool Clipboard::owns() const { return impl_->owned; }

Outcome Clipboard::set_text(const std::string& utf8) {
  if (!available()) return Outcome::failure(impl_->reason);
  Impl* impl = impl_.get();
  Outcome result;
  bool ran = impl_->thread->run([&](Display* d) {
    if (utf8.size() > impl->max_chunk) {
      result = Outcome::failure("the text is too large for the clipboard");
      return;
    }
    impl->text = text::make_valid_utf8(utf8);
    impl->owned_since = CurrentTime;
    XSetSelectionOwner(d, impl->atoms->clipboard, impl->window, CurrentTime);
    // XSetSelectionOwner reports no failure, so the server is asked who owns the selection now.
    if (XGetSelectionOwner(d, impl->atoms->clipboard) != impl->window) {
      impl->owned = false;
      impl->text.clear();
      result = Outcome::failure("the X server did not give us the clipboard");
      return;
    }
    impl->owned = true;
  });
  if (!ran) return Outcome::failure("the clipboard thread has ended (X display closed)");
  return result;
}

Outcome Clipboard::clear() {
  if (!available()) return Outcome::failure(impl_->reason);
  Impl* impl = impl_.get();
  bool ran = impl_->thread->run([&](Display* d) {
    // With CurrentTime this takes the selection from whichever client holds it, so it also empties
    // a clipboard owned by another program.
    XSetSelectionOwner(d, impl->atoms->clipboard, None, CurrentTime);
    impl->owned = false;
    impl->text.clear();
    XSync(d, False);
  });
  if (!ran) return Outcome::failure("the clipboard thread has ended (X display closed)");
  return {};
}

namespace {

// Waits for an event matching pred on d until the deadline.
template <class Pred>
bool wait_event(Display* d, XEvent& ev, std::chrono::steady_clock::time_point deadline, Pred pred) {
  for (;;) {
    // Xlib may already have read events into its own queue, where poll() would not see them, so
    // the queue is emptied before each wait. Events that do not match are dropped, which is why
    // callers use a connection of their own.
    while (XPending(d) > 0) {
      XNextEvent(d, &ev);
      if (pred(ev)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // Sleeps at most 100 ms at a time and then checks again; with 250 ms left and no events, that
    // takes about three rounds.
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

}  // namespace

Result<std::string> Clipboard::text(double timeout_seconds) {
  if (!available()) return Result<std::string>::failure(impl_->reason);
  if (impl_->owned) {
    std::string copy;
    Impl* impl = impl_.get();
    impl_->thread->run([&](Display*) { copy = impl->text; });
    // Ownership may have been lost before the task ran, with the text already cleared; then the
    // new owner is asked instead of returning an empty copy.
    if (impl_->owned) return copy;
  }
  // Another program owns the clipboard: ask it through a connection of our own.
  auto opened = x11::open_display(impl_->display_name);
  if (!opened) return Result<std::string>::failure(opened.error());
  Display* d = opened.value().get();
  Atoms atoms(d);
  if (XGetSelectionOwner(d, atoms.clipboard) == None) return std::string();
  Window w = make_window(d);
  // Written as a negated test so that NaN gets the default too, like zero and negative values. The
  // one deadline covers both targets and all pieces.
  if (!(timeout_seconds > 0)) timeout_seconds = 2.0;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));

  // Three outcomes: nullopt when no answer came in time, None when the owner refused the target,
  // otherwise the property that holds the data.
  auto request = [&](Atom target) -> std::optional<Atom> {
    XConvertSelection(d, atoms.clipboard, target, atoms.property, w, CurrentTime);
    XFlush(d);
    XEvent ev;
    if (!wait_event(d, ev, deadline, [&](XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == w;
        }))
      return std::nullopt;
    return ev.xselection.property;
  };
  auto read_prop = [&](bool& incr, Atom& type) -> std::string {
    x11::Property p = x11::get_property(d, w, atoms.property);
    // Deleting the property is also the signal in an INCR transfer: it tells the owner to start,
    // and later to send the next piece.
    XDeleteProperty(d, w, atoms.property);
    XFlush(d);
    incr = p.type == atoms.incr;
    type = p.type;
    return p.data;
  };

  // UTF-8 is asked for first because STRING can lose characters; STRING serves owners that refuse
  // UTF-8.
  for (Atom target : {atoms.utf8, XA_STRING}) {
    auto prop = request(target);
    if (!prop) {
      XDestroyWindow(d, w);
      return Result<std::string>::failure("the program that owns the clipboard did not answer");
    }
    if (*prop == None) continue;  // refused this target
    bool incr = false;
    Atom type = None;
    std::string data = read_prop(incr, type);
    if (incr) {
      // Large texts come in pieces: each new property value is the next piece.
      data.clear();
      for (;;) {
        XEvent ev;
        // Our own deletions raise PropertyNotify as well, so only new values count. The notice for
        // the INCR property itself came before SelectionNotify and was dropped in request().
        if (!wait_event(d, ev, deadline, [&](XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == w &&
                     e.xproperty.atom == atoms.property && e.xproperty.state == PropertyNewValue;
            })) {
          XDestroyWindow(d, w);
          return Result<std::string>::failure("the clipboard text did not arrive in time");
        }
        bool more = false;
        std::string piece = read_prop(more, type);
        // A piece of length zero marks the end of the transfer.
        if (piece.empty()) break;
        data += piece;
      }
    }
    XDestroyWindow(d, w);
    // The type of the reply decides the decoding, not the target asked for, because an owner may
    // answer with another type.
    if (type == XA_STRING) return from_latin1(data);
    return text::make_valid_utf8(data);
  }
  XDestroyWindow(d, w);
  return std::string();  // the clipboard holds no text
}

}  // namespace zelvo::platform
