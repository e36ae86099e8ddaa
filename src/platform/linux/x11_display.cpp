/*
 * Opens X connections, collects X errors, reads window properties and runs a thread that serves
 * one connection. open_display() sets up Xlib's threading and the error handler before it
 * connects; an ErrorTrap reads what that handler notes in per-thread variables. EventThread opens
 * its display on the constructing thread, then its loop takes turns between X events and queued
 * work. run() queues a function, wakes the loop through a pipe and blocks until the function is
 * done or the loop has ended.
 */
#include "platform/linux/x11_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace zelvo::platform::x11 {
namespace {

thread_local int t_error_code = 0;
thread_local int t_trap_depth = 0;

// Inside a trap the first error is kept and later ones are dropped, since they are often
// consequences of it.
int on_x_error(Display* d, XErrorEvent* e) {
  if (t_trap_depth > 0) {
    if (t_error_code == 0) t_error_code = e->error_code;
    return 0;
  }
  // Errors outside a trap are reported on the console and otherwise ignored: the default
  // handler would end the process.
  char text[256] = {0};
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::fprintf(stderr, "[X11] error %d (%s), request %d\n", e->error_code, text,
               e->request_code);
  return 0;
}

// XInitThreads has to come before other Xlib calls, as a display opened on one thread is used on
// another.
void init_xlib_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
  });
}

}  // namespace

std::string resolve_display_name(const std::string& requested) {
  if (!requested.empty()) return requested;
  const char* env = std::getenv("DISPLAY");
  return env ? std::string(env) : std::string();
}

void DisplayCloser::operator()(Display* d) const {
  if (d) XCloseDisplay(d);
}

Result<DisplayPtr> open_display(const std::string& requested) {
  init_xlib_once();
  std::string name = resolve_display_name(requested);
  if (name.empty()) return Result<DisplayPtr>::failure("no X display: DISPLAY is not set");
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return Result<DisplayPtr>::failure("cannot open X display " + name);
  // Keep the connection out of child processes.
  int fd = ConnectionNumber(d);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return DisplayPtr(d);
}

ErrorTrap::ErrorTrap(Display* d) : d_(d), saved_(t_error_code) {
  // Xlib sends requests without waiting for their errors. Syncing first brings in those of earlier
  // requests, so that they are not counted as this trap's own.
  XSync(d_, False);
  // A toolkit may have put its own handler in place since: ours must see trapped errors.
  // (Ours also reports errors outside traps, so it is not restored afterwards.)
  if (XErrorHandler previous = XSetErrorHandler(on_x_error); previous != on_x_error && previous)
    std::fprintf(stderr, "[X11] replaced another X error handler\n");
  ++t_trap_depth;
  t_error_code = 0;
}

ErrorTrap::~ErrorTrap() {
  XSync(d_, False);
  --t_trap_depth;
  // Traps can nest: with code 3 noted outside and 8 inside, the outer trap reads 3 again from here
  // on.
  t_error_code = saved_;
}

int ErrorTrap::check() {
  XSync(d_, False);
  return t_error_code;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// max_longs counts units of 4 bytes, so the default of 1 << 22 reads at most 16 MiB.
Property get_property(Display* d, Window w, Atom property, Atom type, long max_longs) {
  Property p;
  unsigned char* data = nullptr;
  unsigned long after = 0;
  ErrorTrap trap(d);
  if (XGetWindowProperty(d, w, property, 0, max_longs, False, type, &p.type, &p.format,
                         &p.items, &after, &data) != Success) {
    return {};
  }
  if (trap.check() != 0) {
    if (data) XFree(data);
    return {};
  }
  if (data) {
    // Xlib returns format 32 items as longs: three of them take 24 bytes where a long has 8, while
    // three items of format 16 take 6.
    std::size_t unit = p.format == 32 ? sizeof(long) : static_cast<std::size_t>(p.format / 8);
    p.data.assign(reinterpret_cast<const char*>(data), p.items * unit);
    XFree(data);
  }
  return p;
}

// The mutex guards work, stopping and ended; cv tells callers of run() that their function is done
// or the loop has ended.
struct EventThread::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  bool stopping = false;
  bool ended = false;
  int wake_read = -1;
  int wake_write = -1;
  std::thread thread;
};

EventThread::EventThread(const std::string& display, Handler handler)
    : handler_(std::move(handler)), shared_(std::make_shared<Shared>()) {
  auto opened = open_display(display);
  if (!opened) {
    error_ = opened.error();
    return;
  }
  int fds[2];
  // Non-blocking, so the loop can read until the pipe is empty without hanging, and a write to a
  // full pipe returns at once; the bytes already in it wake the loop anyway.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = std::string("cannot create a wake-up pipe: ") + std::strerror(errno);
    return;
  }
  shared_->wake_read = fds[0];
  shared_->wake_write = fds[1];
  display_ = std::move(opened).value();
  // Started last, because loop() uses the display and the pipe right away.
  shared_->thread = std::thread([this] { loop(); });
}

// Must not run on the loop thread, which it joins. The pipe is closed after the join because the
// loop polls it until then.
EventThread::~EventThread() {
  if (shared_->thread.joinable()) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    char c = 'q';
    [[maybe_unused]] auto n = write(shared_->wake_write, &c, 1);
    shared_->thread.join();
  }
  if (shared_->wake_read >= 0) close(shared_->wake_read);
  if (shared_->wake_write >= 0) close(shared_->wake_write);
}

bool EventThread::run(const std::function<void(Display*)>& fn) {
  if (!display_) return false;
  // Queueing from the loop thread would make it wait for itself, so fn runs directly.
  if (std::this_thread::get_id() == shared_->thread.get_id()) {
    fn(display_.get());
    return true;
  }
  bool done = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended || shared_->stopping) return false;
    // The references to locals stay valid because run() does not return before this has run or the
    // loop has cleared the queue. fn is called without the mutex held.
    shared_->work.push_back([&] {
      fn(display_.get());
      std::lock_guard inner(shared_->mutex);
      done = true;
      shared_->cv.notify_all();
    });
  }
  char c = 'w';
  [[maybe_unused]] auto n = write(shared_->wake_write, &c, 1);
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return done || shared_->ended; });
  return done;
}

void EventThread::loop() {
  Display* d = display_.get();
  const int xfd = ConnectionNumber(d);
  for (;;) {
    try {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (handler_) handler_(d, ev);
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(shared_->mutex);
        // Swapped out so that the functions run without the lock. A stop request ends the loop
        // only once the queue is empty, so work accepted before it still gets its turn.
        work.swap(shared_->work);
        if (shared_->stopping && work.empty()) break;
      }
      for (auto& w : work) w();
      XFlush(d);
      // Running work leaves this deque filled, so non-empty means something ran. It may have
      // pulled events into Xlib's own queue, where poll() cannot see them, so look again before
      // sleeping.
      if (!work.empty()) continue;
      if (XPending(d) > 0) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {shared_->wake_read, POLLIN, 0}};
      poll(fds, 2, 1000);
      // run() queues before it writes, so once the pipe is drained the next round finds the work.
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(shared_->wake_read, buf, sizeof buf) > 0) {
        }
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[X11] event thread: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[X11] event thread: unknown error\n");
    }
  }
  // Under the lock a caller of run() either sees ended and gives up, or has already queued its
  // work and is woken here.
  std::lock_guard lock(shared_->mutex);
  shared_->ended = true;
  // Work still queued will not run; wake its waiters.
  shared_->work.clear();
  shared_->cv.notify_all();
}

}  // namespace zelvo::platform::x11
