/*
 * Starts a program with its stdin and stdout on pipes and collects its output by line. The
 * constructor spawns the child and a reader thread; the thread appends lines under mutex_ and
 * wakes wait_line, which hands out each matching line once. The destructor closes the child's
 * input, gives it time to quit, and then kills it.
 */
#include "platform/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace zelvo::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child; the dup2 copies on 0 and
  // 1 do not carry the flag. A child holding in[1] itself would never see end of input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // The compared part includes the "=", so an entry for "PATH=" does not replace "PATHS=".
    for (const auto& add : env)
      if (kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    if (!replaced) envs.push_back(kv);
  }
  for (const auto& add : env) envs.push_back(add);
  std::vector<char*> argp, envp;
  std::vector<std::string> args = argv;
  // The pointers refer into args and envs, so neither may change between here and the spawn.
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argp.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  // Our copies of the child's ends must go: with out[1] still open here, read would not report end
  // of file after the child exits and the reader would not finish.
  close(in[0]);
  close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  thread_ = std::thread([this] { reader(); });
}

ChildProcess::~ChildProcess() {
  if (in_fd_ >= 0) close(in_fd_);  // the window quits at end of input
  if (pid_ > 0) {
    // Up to 30 polls 50 ms apart give the child about 1.5 seconds to exit by itself.
    for (int i = 0; i < 30; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Join before closing out_fd_, because the reader may still be using it.
  if (thread_.joinable()) thread_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::send(const std::string& line) {
  std::string s = line + "\n";
  [[maybe_unused]] auto n = write(in_fd_, s.data(), s.size());
}

void ChildProcess::reader() {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // A read can bring several lines or part of one; the unfinished rest stays in buf for the next
    // read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(buf.substr(0, nl));
      taken_.push_back(false);
      buf.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<std::string> ChildProcess::wait_line(const std::string& prefix, double seconds) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  for (;;) {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      // taken_ runs parallel to lines_. Lines passed over stay available for a later call with
      // another prefix.
      if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
        taken_[i] = true;
        return lines_[i];
      }
    }
    // Checked after the scan, so lines that came before the end of output are still found.
    if (ended_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have arrived just as the wait timed out, so scan once more while holding the
      // lock.
      for (std::size_t i = 0; i < lines_.size(); ++i)
        if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
          taken_[i] = true;
          return lines_[i];
        }
      return std::nullopt;
    }
  }
}

void ChildProcess::clear_lines() {
  std::lock_guard lock(mutex_);
  // Lines are marked, not erased, so lines() still returns them.
  for (std::size_t i = 0; i < taken_.size(); ++i) taken_[i] = true;
}

std::vector<std::string> ChildProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace zelvo::test
