#pragma once
// Helpers of the desktop tests: the test display, and a child process whose stdout lines
// are collected and whose stdin takes commands.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::test {

// The X display for desktop tests, or empty (then the test skips).
inline std::string test_display() {
  const char* d = std::getenv("ZELVO_TEST_DISPLAY");
  return d ? std::string(d) : std::string();
}

#define ZELVO_REQUIRE_TEST_DISPLAY()                                                        \
  do {                                                                                      \
    if (::zelvo::test::test_display().empty())                                              \
      GTEST_SKIP() << "needs an X display: ZELVO_TEST_DISPLAY is not set (scripts/test "     \
                      "starts an Xvfb and sets it)";                                        \
  } while (0)

class ChildProcess {
 public:
  // argv[0] is a path; env entries "K=V" are added to (or replace in) our environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void send(const std::string& line);
  // The first line not yet taken that starts with prefix, waiting up to seconds.
  std::optional<std::string> wait_line(const std::string& prefix, double seconds);
  // Drops the lines collected so far.
  void clear_lines();
  std::vector<std::string> lines();

 private:
  void reader();
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  bool ended_ = false;
};

}  // namespace zelvo::test
