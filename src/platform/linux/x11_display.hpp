#pragma once
// Internal helpers for the X11 services: opening a display, trapping X errors, and a
// thread that owns one display connection and runs posted work and an event handler.
#include "platform/types.hpp"

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>

namespace zelvo::platform::x11 {

// Empty request: $DISPLAY.
std::string resolve_display_name(const std::string& requested);

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display; the error tells the user what is missing.
Result<DisplayPtr> open_display(const std::string& requested);

// Collects X protocol errors of the calling thread between construction and check().
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Syncs with the server; the error code of the first X error, or 0.
  int check();

 private:
  Display* d_;
  int saved_;
};

Atom atom(Display* d, const char* name);

// Reads a window property; empty when absent.
struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  std::string data;  // raw bytes; format 32 items are longs
};
Property get_property(Display* d, Window w, Atom property, Atom type = AnyPropertyType,
                      long max_longs = 1 << 22);

// A thread that owns one display connection. Work posted with run() executes on that thread
// between events; the event handler sees every event of the connection.
class EventThread {
 public:
  using Handler = std::function<void(Display*, XEvent&)>;
  // Opens the display on the calling thread and starts the loop; check ok() afterwards.
  EventThread(const std::string& display, Handler handler);
  ~EventThread();
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& error() const { return error_; }
  Display* display() const { return display_.get(); }

  // Runs fn on the loop thread and waits for it; false when the loop has ended.
  bool run(const std::function<void(Display*)>& fn);

 private:
  struct Shared;
  void loop();

  DisplayPtr display_;
  std::string error_;
  Handler handler_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelvo::platform::x11
