/*
 * Runs real commands to check how programs are found, started, captured, listed and ended, and
 * compares machine_name with the host name. Tests that start detached programs learn of progress
 * through files in a folder of their own or through the process list, polled with wait_until under
 * a time limit. Capture tests read the returned output and bound the time taken where a leftover
 * child could hold it up.
 */
#include "platform/machine_info.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;

// The process id and test name keep concurrent runs and different tests apart. Call it only from a
// running test, since current_test_info() is null outside one.
fs::path temp_dir() {
  auto dir = fs::temp_directory_path() /
             ("zelvo_process_test_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(dir);
  return dir;
}

// A file that does not exist yet reads as an empty string, so polling conditions can call this
// before the child has written anything.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The PATH lookup the program starts and the browser search share.
TEST(Process, FindProgramSearchesPathLikeTheShell) {
  const fs::path dir = temp_dir();
  const fs::path a = dir / "a", b = dir / "b";
  fs::create_directories(a);
  fs::create_directories(b / "tool_dir");
  auto make = [](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  make(a / "plain", fs::perms(0644));    // not executable: skipped
  make(b / "plain", fs::perms(0755));
  make(a / "both", fs::perms(0755));     // the first PATH entry wins
  make(b / "both", fs::perms(0755));
  make(dir / "here", fs::perms(0755));   // found through an empty entry (the working folder)
  const char* old_path = std::getenv("PATH");
  // Copied because the pointer from getenv may no longer be valid once setenv changes PATH.
  const std::string saved = old_path ? old_path : "";
  const fs::path old_cwd = fs::current_path();
  // The working folder and PATH belong to the whole process, so both are put back before the test
  // ends, and the folder is left before it is removed.
  fs::current_path(dir);
  ::setenv("PATH", (a.string() + ":" + b.string() + "::").c_str(), 1);
  const std::pair<std::string, std::string> cases[] = {
      {"plain", (b / "plain").string()},
      {"both", (a / "both").string()},
      {"here", (dir / "here").string()},
      {"tool_dir", ""},  // a folder is no program
      {"missing", ""},
      {"", ""},
      {"./rel/x", "./rel/x"},  // a name with "/" is used as it is
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(find_program(name), want) << name;
  ::setenv("PATH", saved.c_str(), 1);
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}

bool wait_until(const std::function<bool()>& cond, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

TEST(Process, DetachedShellCommandWritesFile) {
  auto dir = temp_dir();
  auto file = dir / "out file.txt";
  // The quotes around the path are needed for the space in "out file.txt". With sh -c and no
  // further arguments, $0 is the name the shell was started under, which shows which shell ran.
  auto pid = run_shell_detached("printf '你好 %s' \"$0\" > '" + file.string() + "'");
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(wait_until([&] { return read_all(file).size() >= 8; }, 5));
  EXPECT_EQ(read_all(file), "你好 /bin/sh");
  fs::remove_all(dir);
}

TEST(Process, DetachedChildRunsInOwnSessionWithoutOurDescriptors) {
  auto dir = temp_dir();
  auto file = dir / "fds.txt";
  // A descriptor of ours that is not close-on-exec must still not reach the child.
  int leaky = dup(1);
  ASSERT_GE(leaky, 0);
  // The rename comes last, so once fds.txt exists both it and sid.txt are complete and waiting for
  // that one file is enough.
  auto pid = start_detached(
      {"sh", "-c", "ls /proc/self/fd > fds.tmp; ps -o sid= -p $$ > sid.txt; mv fds.tmp fds.txt"},
      dir.string());
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(wait_until([&] { return fs::exists(file); }, 5));
  std::stringstream fds(read_all(file));
  std::string fd;
  std::vector<int> open;
  while (fds >> fd) open.push_back(std::stoi(fd));
  close(leaky);
  // Descriptors 0 to 2 are the standard streams, and 3 is the one ls itself opens to read
  // /proc/self/fd.
  for (int f : open) EXPECT_LE(f, 3) << "descriptor " << f << " was inherited";
  EXPECT_EQ(std::stoi(read_all(dir / "sid.txt")), *pid);  // session leader: sid == pid
  // Never a zombie: it ends and disappears without our waiting.
  EXPECT_TRUE(wait_until([&] { return !process_alive(*pid); }, 5));
  fs::remove_all(dir);
}

TEST(Process, StartFailuresAreReported) {
  auto missing = start_detached({"zelvo-no-such-program-xyz"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("zelvo-no-such-program-xyz"), std::string::npos);
  auto dir = temp_dir();
  auto plain = dir / "plain.txt";
  std::ofstream(plain) << "not a program";
  // Without an execute bit the exec is refused, even for root.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  auto not_exec = start_detached({plain.string()});
  ASSERT_FALSE(not_exec);
  EXPECT_NE(not_exec.error().find("Permission denied"), std::string::npos) << not_exec.error();
  fs::remove_all(dir);
  auto bad_dir = start_detached({"true"}, "/no/such/folder");
  ASSERT_FALSE(bad_dir);
  EXPECT_FALSE(start_detached({}));
}

TEST(Process, CaptureOutputAndExitCode) {
  auto r = run_shell_capture("echo out; echo 错误 >&2; exit 3", 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "错误\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);

  // 300000 bytes is more than a Linux pipe holds by default (64 KiB), so the capture must read
  // while the command is still running, or head would block.
  auto big = run_capture({"head", "-c", "300000", "/dev/zero"}, 10);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 300000u);
}

TEST(Process, CaptureTimeOutKillsTheCommandGroup) {
  auto start = std::chrono::steady_clock::now();
  // Both sleeps inherit the output pipe. Ending just the foreground sleep would let the shell go
  // on and print "never"; ending just the shell would leave the pipe open for 30 seconds.
  auto r = run_shell_capture("sleep 30 & sleep 30; echo never", 0.5);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Process, CaptureDoesNotWaitForBackgroundChildren) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open for 20 seconds after the shell exits, so
  // waiting for end of file would break the 5 second bound.
  auto r = run_shell_capture("sleep 20 & echo started", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_FALSE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, ListFindsChildBySwitchAndEndsOnlyMatching) {
  // After the script, sh takes the next argument as $0 and the rest as positional parameters, so
  // the switch shows in the process's arguments without changing what sh does.
  auto a = start_detached({"sh", "-c", "sleep 60", "zelvo-sh", "--remote-debugging-port=9222"});
  auto b = start_detached({"sh", "-c", "sleep 60", "zelvo-sh", "--other"});
  ASSERT_TRUE(a && b);
  // The pid is checked together with the switch, so another process with the same switch cannot
  // end the wait.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& p : list_processes())
          if (p.pid == *a && p.has_arg("--remote-debugging-port")) return true;
        return false;
      },
      5));
  auto ended = end_processes_with_arg("sh", "--remote-debugging-port=9222");
  // The second shell was started the same way but lacks the switch, so only the first may be
  // listed.
  EXPECT_EQ(ended, std::vector<int>{*a});
  EXPECT_TRUE(wait_until([&] { return !process_alive(*a); }, 5));
  EXPECT_TRUE(process_alive(*b));
  EXPECT_TRUE(end_process(*b));
  EXPECT_TRUE(wait_until([&] { return !process_alive(*b); }, 5));
  // The number is 1073741808, far above the highest pid Linux gives out (4194304).
  EXPECT_FALSE(end_process(0x3ffffff0));  // no such process: an error, not a claimed success
}

TEST(Process, EndByNameTakesTheChildrenAlong) {
  auto dir = temp_dir();
  // A uniquely named program (a copy of sh) that starts a child named otherwise.
  auto program = dir / "zelvo-fake-browser";
  fs::copy_file("/bin/sh", program);
  // The script stores the child's pid from $! and then waits, which keeps the parent alive beside
  // its child.
  auto parent = start_detached({program.string(), "-c", "sleep 60 & echo $! > child.pid; wait"},
                               dir.string());
  ASSERT_TRUE(parent) << parent.error();
  // The redirection creates the file empty before echo writes, so its existence is not enough;
  // more than one byte means a digit has arrived.
  ASSERT_TRUE(wait_until([&] { return read_all(dir / "child.pid").size() > 1; }, 5));
  int child = std::stoi(read_all(dir / "child.pid"));
  // The upper-case name must match the lower-case program, and the count of 2 includes the child,
  // which runs as sleep.
  auto ended = end_processes_named("ZELVO-FAKE-BROWSER", true);
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_TRUE(wait_until([&] { return !process_alive(*parent) && !process_alive(child); }, 5));
  // A blank name must match nothing rather than every process.
  EXPECT_TRUE(end_processes_named("  ").empty());
  fs::remove_all(dir);
}

TEST(Process, HasArgMatchesWholeSwitches) {
  ProcessInfo p;
  p.args = {"/usr/bin/chromium", "--remote-debugging-port=9222", "--user-data-dir=/x"};
  EXPECT_TRUE(p.has_arg("--remote-debugging-port"));
  EXPECT_TRUE(p.has_arg("--remote-debugging-port=9222"));
  EXPECT_FALSE(p.has_arg("--remote-debugging-port=922"));
  EXPECT_FALSE(p.has_arg("--remote"));
  EXPECT_FALSE(p.has_arg("/usr/bin/chromium"));  // the program itself is no argument
  EXPECT_EQ(p.command_line(), "/usr/bin/chromium --remote-debugging-port=9222 --user-data-dir=/x");
}

TEST(MachineInfo, NameAndSerials) {
  // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it
  // short.
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(machine_name(), host);
  // Serials are readable by root only on most machines: when present, never blank.
  for (auto v : {board_serial(), product_serial(), product_uuid()})
    if (v) {
      EXPECT_FALSE(v->empty());
    }
}

}  // namespace
}  // namespace zelvo::platform
