// Starts one program on the X display of $DISPLAY and measures, from the fork, the time
// until a top-level window with the given title is mapped; then, `--rss-after` seconds
// after the start, its resident memory and the number of shared libraries it has mapped.
// Prints one JSON line: {"ok":true,"ms":…,"rss_kib":…,"libs":…} or {"ok":false,"error":…}.
// The program is ended with SIGTERM (SIGKILL after one second).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string window_title(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      out = name;
      XFree(name);
    }
  }
  return out;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long shared_libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return static_cast<long>(libs.size());
}

void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int fail(const std::string& why) {
  std::printf("{\"ok\":false,\"error\":\"%s\"}\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string title;
  double rss_after = 3.0, timeout = 20.0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--title" && i + 1 < argc) title = argv[++i];
    else if (a == "--rss-after" && i + 1 < argc) rss_after = std::atof(argv[++i]);
    else if (a == "--timeout" && i + 1 < argc) timeout = std::atof(argv[++i]);
    else if (a == "--") { ++i; break; }
    else break;
  }
  if (title.empty() || i >= argc) {
    std::fprintf(stderr, "usage: startup_probe --title TITLE [--rss-after S] [--timeout S] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("no X display");
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  fcntl(ConnectionNumber(d), F_SETFD, FD_CLOEXEC);

  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // The X connection is the parent's: closed by exec, never used here. The program's
    // own output would mix with the measurement line.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp(argv[i], argv + i);
    std::_Exit(127);
  }

  // Mapped top-level windows whose title is not (yet) the one asked for: a title set
  // after mapping shows as a PropertyNotify.
  std::vector<Window> watched;
  double shown_ms = -1;
  const int fd = ConnectionNumber(d);
  while (shown_ms < 0) {
    while (XPending(d) && shown_ms < 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      Window w = 0;
      if (ev.type == MapNotify) {
        w = ev.xmap.window;
        XSelectInput(d, w, PropertyChangeMask);
        watched.push_back(w);
      } else if (ev.type == PropertyNotify) {
        w = ev.xproperty.window;
      }
      if (w && window_title(d, w) == title)
        shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (shown_ms >= 0) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return fail("the program ended before its window showed");
    if (std::chrono::duration<double>(Clock::now() - start).count() > timeout) {
      end_child(pid);
      return fail("no window within the time-out");
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 20000};
    select(fd + 1, &set, nullptr, nullptr, &tv);
  }
  const auto rss_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rss_after));
  std::this_thread::sleep_until(rss_at);
  const long rss = rss_kib(pid);
  const long libs = shared_libraries(pid);
  end_child(pid);
  XCloseDisplay(d);
  std::printf("{\"ok\":true,\"ms\":%.1f,\"rss_kib\":%ld,\"libs\":%ld}\n", shown_ms, rss, libs);
  return 0;
}
