// Starts and ends the browser and the fixture web server for browser tests.
#include "cdp/chromium_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zelvo::test {

namespace {

// Forks and execs argv in its own process group; the child dies with the test process.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd) {
  // The argument array is built before the fork, because a child forked from a multi-threaded
  // process may not safely allocate memory before exec. The pointers refer into argv, which
  // outlives this call.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. A changed parent id
    // reveals that case, and the child ends itself.
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    // dup2 clears close-on-exec on the copy, so descriptors opened with O_CLOEXEC still reach the
    // new program as its output.
    dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
    dup2(stderr_fd >= 0 ? stderr_fd : devnull, 2);
    execvp(args[0], args.data());
    // Reached when exec failed. _exit skips the exit handlers and buffers inherited from the test
    // process.
    _exit(127);
  }
  // Set in the parent as well as in the child, so the group exists whichever of them runs first,
  // and a kill soon after reaches it.
  setpgid(pid, pid);
  return pid;
}

void kill_group(pid_t& pid) {
  // This guard is vital: with -1, kill would signal every process the user may signal. Resetting
  // pid to -1 below makes a second call, such as the destructor after kill(), do nothing.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

std::string Chromium::binary() {
  if (const char* env = std::getenv("ZELVO_TEST_CHROMIUM"); env && *env) return env;
  // Debian's /usr/bin/chromium is a shell wrapper; start the binary itself.
  if (fs::exists("/usr/lib/chromium/chromium")) return "/usr/lib/chromium/chromium";
  return "chromium";
}

Chromium::Chromium(Options options) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char templ[] = "/tmp/zelvo-chromium-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("cannot make a profile folder");
  profile_ = templ;
  std::vector<std::string> argv = {binary(),
                                   "--headless=new",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + profile_,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--window-size=1280,800"};
  if (options.site_per_process) argv.push_back("--site-per-process");
  // Chromium refuses to start as root with its sandbox on, which is common in containers.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  for (auto& a : options.extra_args) argv.push_back(a);
  argv.push_back("about:blank");
  int log = open((profile_ + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If the log could not be opened, log is -1 and spawn sends the output to /dev/null.
  pid_ = spawn(argv, log, log);
  if (log >= 0) close(log);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string port_file = profile_ + "/DevToolsActivePort";
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(port_file);
    int port = 0;
    // While the file is absent or empty the read fails, and the loop tries again after 20 ms.
    if (in >> port && port > 0) {
      port_ = port;
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the process, so its number may be reused and must not be signalled
      // later.
      pid_ = -1;
      throw std::runtime_error("chromium exited at start; see " + profile_ + "/chromium.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Needed here because the destructor does not run when a constructor throws.
  kill();
  throw std::runtime_error("chromium did not open its debug port within 20 s");
}

Chromium::~Chromium() {
  kill();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(profile_, ec);
}

Chromium& Chromium::shared() {
  static Chromium instance;
  return instance;
}

bool Chromium::running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

void Chromium::kill() { kill_group(pid_); }

FixtureServer::FixtureServer(std::string root) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Python buffers its output when writing to a pipe, so without this the line with the port would
  // not arrive in time.
  setenv("PYTHONUNBUFFERED", "1", 1);
  pid_ = spawn({"python3", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root}, fds[1], -1);
  // With the parent's copy closed, the death of the server shows up as end of file, and the loop
  // below ends early instead of waiting out its 15 s.
  close(fds[1]);
  // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  auto at = line.find(" port ");
  // Skips the six characters of " port "; atoi stops at the blank after the digits, so "port 41234
  // (http" gives 41234.
  if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
  if (port_ <= 0) {
    kill_group(pid_);
    throw std::runtime_error("the fixture web server did not start: " + line);
  }
}

FixtureServer::~FixtureServer() { kill_group(pid_); }

FixtureServer& FixtureServer::shared() {
  static FixtureServer instance(ZELVO_TEST_FIXTURES);
  return instance;
}

std::string FixtureServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string FixtureServer::other_origin_url(const std::string& path) const {
  return "http://localhost:" + std::to_string(port_) + "/" + path;
}

}  // namespace zelvo::test
