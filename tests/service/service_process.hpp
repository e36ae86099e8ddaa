/*
 * Runs the service as a child process for as long as a ServiceProcess lives. The constructor
 * spawns it with its output in a log file and polls that log for the line naming the address, from
 * which url() and port() are filled. stop() ends and reaps the child, and the destructor calls it
 * before removing the temporary folder. Mails are read from the outbox in the data folder, so
 * tests get their codes without a mail server.
 */
#pragma once
// Starts the real zelvo-service on a free port with its own data folder, and reads the
// mails it writes to its outbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelvo::testing {

// mkdtemp replaces the six X in place, hence the writable string. It creates the folder for the
// current user only; removing it is up to the caller.
inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("zelvo-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A file that cannot be opened reads as empty text, so callers can poll for one that is not there
// yet.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceProcess {
 public:
  struct Options {
    std::filesystem::path ai_script;
    std::vector<std::string> env;  // extra "NAME=value"
    std::filesystem::path data_dir;  // reuse a data folder (default: a new one)
  };

  explicit ServiceProcess(Options options = {}) {
    dir_ = make_temp_dir("service");
    // Only dir_ is deleted at the end, so a data folder from elsewhere outlives this service and
    // can be given to a second one.
    data_dir_ = options.data_dir.empty() ? dir_ / "data" : options.data_dir;
    log_ = dir_ / "service.log";
    const std::string exe = std::string(ZELVO_BINARY_DIR) + "/service/zelvo-service";
    std::vector<std::string> args = {exe, "--listen", "127.0.0.1:0", "--data-dir", data_dir_.string()};
    if (!options.ai_script.empty()) {
      args.push_back("--ai-script");
      args.push_back(options.ai_script.string());
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      // the service must not pick up a developer's AI, SMTP or search settings
      if (v.rfind("ZELVO_AI_", 0) == 0 || v.rfind("ZELVO_SMTP_", 0) == 0 || v.rfind("ZELVO_SEARCH_", 0) == 0)
        continue;
      envs.push_back(v);
    }
    // Added after the filter, so a test can still set the names dropped above.
    for (const auto& e : options.env) envs.push_back(e);
    // These arrays point into the strings of args and envs, which must not change until
    // posix_spawn has returned. Both lists end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Comes after the open, so that standard error joins standard output in the same log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);

    // The service is asked for port 0, so the real port is known only from this line: group 1 is
    // the whole URL, group 2 the port digits.
    const std::regex line(R"(listening on (http://127\.0\.0\.1:(\d+)))");
    // 200 rounds of 25 ms give the service about five seconds to start.
    for (int i = 0; i < 200; ++i) {
      std::smatch m;
      const std::string out = read_text(log_);
      if (std::regex_search(out, m, line)) {
        url_ = m[1];
        port_ = std::stoi(m[2]);
        return;
      }
      int status = 0;
      // An early end is noticed at once, and the log goes into the exception.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("zelvo-service ended at start:\n" + out);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("zelvo-service did not start:\n" + read_text(log_));
  }

  ~ServiceProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Ends the service with SIGTERM; returns its exit status (0 = clean).
  int stop() {
    // Once the child is reaped, later calls return the stored status. pid_ is -1 by then, and
    // kill(-1) would signal every process the user may signal.
    if (pid_ <= 0) return exit_code_;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // An end by signal is reported as 128 plus its number, so SIGTERM (15) gives 143.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Reached after about five seconds without an end. SIGKILL cannot be ignored, so the wait may
    // block; the result is -1.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = -1;
    return exit_code_;
  }

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string console() const { return read_text(log_); }

  // The mails of the outbox whose file name mentions purpose and user, oldest first.
  std::vector<std::string> mails(const std::string& purpose, const std::string& user) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With ec, a missing outbox gives an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(data_dir_ / "outbox", ec)) {
      const std::string name = e.path().filename().string();
      // The .txt right after the user keeps bob from matching a mail for bobby.
      if (e.path().extension() == ".txt" && name.find("-" + purpose + "-" + user + ".txt") != std::string::npos)
        files.push_back(e.path());
    }
    // Oldest first holds only as long as the file names sort by time.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(read_text(f));
    return out;
  }

  // The six-digit code of the newest mail for purpose and user.
  std::string last_code(const std::string& purpose, const std::string& user) const {
    const auto all = mails(purpose, user);
    if (all.empty()) return {};
    std::smatch m;
    // The neighbours must not be digits, so 1234567 gives no code while "482913." gives 482913.
    // They are part of the match, which is why the code is group 2.
    const std::regex six(R"((^|[^0-9])([0-9]{6})([^0-9]|$))");
    if (!std::regex_search(all.back(), m, six)) return {};
    return m[2];
  }

 private:
  std::filesystem::path dir_, data_dir_, log_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string url_;
  int port_ = 0;
};

}  // namespace zelvo::testing
