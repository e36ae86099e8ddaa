/*
 * Starts programs by fork and exec and finds or signals running ones through /proc. Both launchers
 * resolve the program with find_program, build its argument array before forking, and hand over to
 * child_exec, which sends an errno back through a close-on-exec pipe if the program cannot start.
 * start_detached forks twice and returns a pid, while run_capture stays the parent and collects
 * output under a deadline. The functions that end processes work on the snapshot from
 * list_processes, filter it with program_matches and send signals through end_process.
 */
#include "platform/process.hpp"

#include "core/text.hpp"

#include <dirent.h>
#include <linux/close_range.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelvo::platform {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Child side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_exec(const char* path, char* const* argv, const char* work_dir,
                             int in_fd, int out_fd, int err_fd, int report_fd, bool new_session,
                             bool new_group) {
  // The signal mask and ignored signals survive exec, so without this reset the new program would
  // inherit whatever the calling thread had blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    signal(s, SIG_DFL);
  }
  if (new_session) setsid();
  if (new_group) setpgid(0, 0);
  // This comes before descriptors from 3 up are marked, because the sources are among them. A copy
  // made by dup2 does not carry close-on-exec, so 0, 1 and 2 stay open in the program.
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
    // Saved first, since the write may itself change errno. The parent reads exactly one int from
    // this pipe.
    int e = errno;
    [[maybe_unused]] auto n = write(report_fd, &e, sizeof e);
    _exit(127);
  }
  // Everything else closes at exec, the report pipe included (so the parent sees EOF).
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for a kernel that refuses the call or its flag. F_GETFD fails on a number that is
    // not open, and such numbers are skipped.
    for (int fd = 3; fd < 4096; ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (work_dir && *work_dir && chdir(work_dir) != 0) {
    int e = errno;
    [[maybe_unused]] auto n = write(report_fd, &e, sizeof e);
    _exit(127);
  }
  // Returns only on failure. On success the report pipe closes without a byte, which the parent
  // takes as a good start.
  execv(path, argv);
  int e = errno;
  [[maybe_unused]] auto n = write(report_fd, &e, sizeof e);
  _exit(127);
}

// Argument array in the form execv wants: {"ls", "-l"} gives two pointers and a closing null. The
// pointers lead into the buffers of this object's own strings, so those must not change
// afterwards, and a copy of the object would still point into the first one. It is built before
// fork because allocating memory in the child is not async-signal-safe.
struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& a) : strings(a) {
    for (auto& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Reads exactly n bytes, going on after short reads and interrupts. End of file before n bytes
// gives false just as an error does, and the launchers rely on that when the report pipe closes
// empty.
bool read_full(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Streams to end of file instead of asking for the size, which /proc files give as 0. A file that
// cannot be opened and an empty one both give an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  // A name with a slash is neither checked nor made absolute. If it is relative, execv resolves it
  // after child_exec has changed to the working directory.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // The default list serves only an unset PATH. A PATH that is set but empty yields no entries, so
  // nothing is found.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      struct stat st {};
      // access also grants X_OK on directories that may be searched, hence the check for a regular
      // file. The result is absolute so that it still holds after the child's chdir.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return std::filesystem::absolute(candidate).lexically_normal().string();
    }
  }
  return {};
}

// Joins with single spaces and no quoting, so an argument that contains a space cannot be told
// from two arguments.
std::string ProcessInfo::command_line() const {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Looks past args[0], the program itself. "--port" matches "--port" and "--port=80" but not
// "--portable"; "--port=" matches whatever begins with it, such as "--port=80". An empty arg
// matches only an empty argument.
bool ProcessInfo::has_arg(std::string_view arg) const {
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == arg) return true;
    if (!arg.empty() && arg.back() != '=' && a.size() > arg.size() && a.substr(0, arg.size()) == arg &&
        a[arg.size()] == '=')
      return true;
    if (!arg.empty() && arg.back() == '=' && a.substr(0, arg.size()) == arg) return true;
  }
  return false;
}

// The pid returned belongs to a grandchild, so the caller cannot wait for it and need not reap it.
// Success means that exec worked, not that the program went on to do its job.
Result<int> start_detached(const std::vector<std::string>& argv, const std::string& work_dir) {
  if (argv.empty() || argv[0].empty()) return Result<int>::failure("no program to start");
  std::string path = find_program(argv[0]);
  if (path.empty()) return Result<int>::failure("program not found: " + argv[0]);
  Argv args(argv);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Result<int>::failure("cannot open /dev/null: " + errno_text(errno));
  int report[2] = {-1, -1}, pid_pipe[2] = {-1, -1};
  // The -1 values above let the clean-up skip a pipe that was not made. O_CLOEXEC keeps these ends
  // out of programs that other threads start meanwhile.
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(pid_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {devnull, report[0], report[1], pid_pipe[0], pid_pipe[1]})
      if (fd >= 0) close(fd);
    return Result<int>::failure("cannot create a pipe: " + errno_text(e));
  }
  const char* wd = work_dir.empty() ? nullptr : work_dir.c_str();
  pid_t middle = fork();
  if (middle < 0) {
    int e = errno;
    for (int fd : {devnull, report[0], report[1], pid_pipe[0], pid_pipe[1]}) close(fd);
    return Result<int>::failure("cannot start " + argv[0] + ": " + errno_text(e));
  }
  if (middle == 0) {
    // The middle child starts the program and exits at once, so that init adopts it.
    pid_t grandchild = fork();
    if (grandchild == 0)
      child_exec(path.c_str(), args.ptrs.data(), wd, devnull, devnull, devnull, report[1], true,
                 false);
    // Sent even when the second fork failed; the parent then reads -1 and reports failure.
    int pid_value = grandchild;
    [[maybe_unused]] auto n = write(pid_pipe[1], &pid_value, sizeof pid_value);
    _exit(grandchild < 0 ? 1 : 0);
  }
  // The parent has to drop its own write ends, or the reads below would never reach end of file.
  close(report[1]);
  close(pid_pipe[1]);
  close(devnull);
  int status = 0;
  // Reaps the middle child so that no zombie stays. Its pid message is small enough to wait in the
  // pipe buffer until read.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int pid = -1;
  bool got_pid = read_full(pid_pipe[0], &pid, sizeof pid);
  close(pid_pipe[0]);
  // End of file on the report pipe: the program runs; an errno: exec failed.
  int exec_errno = 0;
  // Blocks until the grandchild has either passed exec or written its errno. Without a valid pid
  // there is nothing to wait for.
  bool failed = got_pid && pid > 0 && read_full(report[0], &exec_errno, sizeof exec_errno);
  close(report[0]);
  if (!got_pid || pid <= 0) return Result<int>::failure("cannot start " + argv[0]);
  if (failed) return Result<int>::failure("cannot start " + argv[0] + ": " + errno_text(exec_errno));
  return pid;
}

// Errors inside the command do not show here: once /bin/sh itself has started, the result is the
// shell's pid.
Result<int> run_shell_detached(const std::string& command) {
  return start_detached({"/bin/sh", "-c", command});
}

// Failure is returned when the program cannot be started; a non-zero exit code, a signal or a
// time-out is a normal result with the matching fields set.
Result<CommandOutput> run_capture(const std::vector<std::string>& argv, double timeout_seconds,
                                  const std::string& work_dir) {
  if (argv.empty() || argv[0].empty()) return Result<CommandOutput>::failure("no program to run");
  std::string path = find_program(argv[0]);
  if (path.empty()) return Result<CommandOutput>::failure("program not found: " + argv[0]);
  Argv args(argv);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {devnull, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], report[0], report[1]})
      if (fd >= 0) close(fd);
  };
  if (devnull < 0 || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) ||
      pipe2(report, O_CLOEXEC)) {
    int e = errno;
    close_all();
    return Result<CommandOutput>::failure("cannot prepare pipes: " + errno_text(e));
  }
  const char* wd = work_dir.empty() ? nullptr : work_dir.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return Result<CommandOutput>::failure("cannot start " + argv[0] + ": " + errno_text(e));
  }
  if (pid == 0)
    child_exec(path.c_str(), args.ptrs.data(), wd, devnull, out_pipe[1], err_pipe[1], report[1],
               false, true);
  setpgid(pid, pid);  // also from here, so the group exists before we might kill it
  close(devnull);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(report[1]);
  devnull = out_pipe[1] = err_pipe[1] = report[1] = -1;
  int exec_errno = 0;
  // Waits for exec before the clock starts, so start-up time does not count against the time-out.
  bool exec_failed = read_full(report[0], &exec_errno, sizeof exec_errno);
  close(report[0]);
  report[0] = -1;

  CommandOutput result;
  using clock = std::chrono::steady_clock;
  // Written as a negation so that NaN is caught along with zero and negatives; all become 1 ms.
  // The cap of 1e7 seconds keeps the conversion to an integer in range. 2.5 becomes 2500 ms.
  if (!(timeout_seconds > 0)) timeout_seconds = 0.001;
  auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(
                                     std::min(timeout_seconds, 1e7) * 1000));
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  int status = 0;
  bool reaped = false;
  clock::time_point exited_at{};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // Polled without blocking on each round. Once the child is reaped its pid may be reused, so
    // the flag prevents a second wait.
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      exited_at = clock::now();
    }
    // A program that leaves a background child holding the pipes: stop reading soon after
    // the program itself has ended.
    if (reaped && clock::now() - exited_at > std::chrono::milliseconds(300)) break;
    auto now = clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    // Maps a poll slot back to its stream: once stdout has closed, slot 0 holds stderr and
    // which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    // At most 50 ms, so the exit and deadline checks above run even while the pipes are silent.
    // The added 1 makes up for truncation: with 0.4 ms left the wait is 1 ms rather than a busy
    // loop of zero waits.
    int wait_ms = static_cast<int>(std::min<long long>(
        50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    if (poll(p, n, wait_ms) < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t r = read(p[k].fd, buf, sizeof buf);
      // One read for each ready pipe, which cannot block after poll. POLLHUP may come with data
      // still buffered, so a stream is closed only when read gives 0 or a lasting error.
      if (r > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(p[k].fd);
        fds[which[k]] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  // The negative pid addresses the whole group set up by setpgid, so helpers started by the
  // program end too. It has to come before the blocking wait below.
  if (result.timed_out) kill(-pid, SIGKILL);
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Checked after the wait, so that a failed start leaves no zombie either.
  if (exec_failed)
    return Result<CommandOutput>::failure("cannot start " + argv[0] + ": " + errno_text(exec_errno));
  // Follows the shell's convention for signals: death by SIGKILL (9) gives 137.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

// A command the shell cannot find comes back as exit code 127 with the shell's message in err, not
// as a failure.
Result<CommandOutput> run_shell_capture(const std::string& command, double timeout_seconds) {
  return run_capture({"/bin/sh", "-c", command}, timeout_seconds);
}

// A snapshot: processes may end while it is taken, and one whose stat can no longer be read is
// left out.
std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps the entries that are wholly numeric; "self" parses as 0 and is dropped.
    if (pid <= 0 || *end != '\0') continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string stat = read_file(base + "/stat");
    // A name may itself hold spaces and brackets, so it runs from the first "(" to the last ")":
    // "42 (a) b) S 1" gives the name "a) b", state S and parent 1.
    auto open = stat.find('('), close_paren = stat.rfind(')');
    if (open == std::string::npos || close_paren == std::string::npos) continue;  // gone
    ProcessInfo p;
    p.pid = static_cast<int>(pid);
    p.name = text::make_valid_utf8(stat.substr(open + 1, close_paren - open - 1));
    std::istringstream rest(stat.substr(close_paren + 1));
    std::string state;
    rest >> state >> p.parent_pid;
    std::string cmdline = read_file(base + "/cmdline");
    std::size_t start = 0;
    // Arguments are separated by NUL, and the last may lack one. Kernel threads have an empty
    // cmdline, which leaves args empty.
    while (start < cmdline.size()) {
      auto nul = cmdline.find('\0', start);
      if (nul == std::string::npos) nul = cmdline.size();
      p.args.push_back(text::make_valid_utf8(cmdline.substr(start, nul - start)));
      start = nul + 1;
    }
    out.push_back(std::move(p));
  }
  closedir(dir);
  return out;
}

int current_pid() { return static_cast<int>(::getpid()); }

// A zombie counts as not alive although its pid still exists. The state letter stands two places
// after the last ")", past one space.
bool process_alive(int pid) {
  if (pid <= 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
  char state = stat[close_paren + 2];
  return state != 'Z' && state != 'X';
}

Outcome end_process(int pid, bool force) {
  // kill gives 0 and negative numbers a wider meaning, such as a whole process group, so they must
  // not get through.
  if (pid <= 0) return Outcome::failure("invalid process id");
  // Success means the signal was sent; the process may still be running when this returns.
  if (kill(pid, force ? SIGKILL : SIGTERM) != 0)
    return Outcome::failure("cannot end process " + std::to_string(pid) + ": " + errno_text(errno));
  return {};
}

namespace {
// Compares the last path component of args[0], so a match in a directory name does not count. The
// kernel cuts its own name for a process to 15 characters, which is why args[0] is looked at as
// well.
bool program_matches(const ProcessInfo& p, std::string_view program_part) {
  if (p.args.empty()) return text::contains_ci(p.name, program_part);
  std::string program = p.args[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  return text::contains_ci(program, program_part) || text::contains_ci(p.name, program_part);
}
}  // namespace

std::vector<int> end_processes_named(std::string_view program_part, bool force,
                                     bool with_children) {
  std::vector<int> ended;
  if (text::trim(program_part).empty()) return ended;
  const int self = getpid();
  // Taken before any signal goes out: once a parent dies its children get a new parent, and the
  // links followed below would be lost.
  auto all = list_processes();
  std::vector<int> targets;
  for (const auto& p : all)
    if (p.pid != self && program_matches(p, program_part)) targets.push_back(p.pid);
  if (with_children) {
    // Descendants too, whatever their names (helpers started by the program).
    for (std::size_t i = 0; i < targets.size(); ++i)
      for (const auto& p : all)
        if (p.parent_pid == targets[i] && p.pid != self &&
            std::find(targets.begin(), targets.end(), p.pid) == targets.end())
          targets.push_back(p.pid);
  }
  for (int pid : targets)
    if (end_process(pid, force)) ended.push_back(pid);
  return ended;
}

// Children are not followed here. Processes without arguments, such as kernel threads, are passed
// over even if their name matches.
std::vector<int> end_processes_with_arg(std::string_view program_part, std::string_view arg,
                                        bool force) {
  std::vector<int> ended;
  const int self = getpid();
  for (const auto& p : list_processes()) {
    if (p.pid == self || p.args.empty() || !program_matches(p, program_part)) continue;
    if (!p.has_arg(arg)) continue;
    if (end_process(p.pid, force)) ended.push_back(p.pid);
  }
  return ended;
}

Outcome open_with_default_handler(const std::string& target) {
  if (text::trim(target).empty()) return Outcome::failure("nothing to open");
  // Asked beforehand to give a message that names the package; start_detached would only say that
  // the program was not found.
  if (find_program("xdg-open").empty())
    return Outcome::failure("xdg-open is not installed (package xdg-utils)");
  // "--" is not understood by xdg-open; a target starting with "-" is made a path.
  std::string t = target;
  if (!t.empty() && t[0] == '-') t = "./" + t;
  auto started = start_detached({"xdg-open", t});
  return started.outcome();
}

}  // namespace zelvo::platform
