/*
 * Tests build on two kinds of child process, one server and any number of agents, each with its
 * own temporary folder. A spawned program writes to a log file, and waiting means polling that
 * file for text, so the wording of console lines is part of the contract here. The server must
 * come up first: its start parses the bound port from the log and points this process's own
 * account calls at it. An agent is then given that URL and counts as ready once both logs show the
 * connection. Destructors stop the process before deleting its folder.
 */
#pragma once
// The real zelvo-service on a free port (restartable on the same port, and able to be
// frozen with SIGSTOP to play a silent peer), zelvo-cli agent processes, and the account
// steps the tests need, all through the service's real HTTP calls and its outbox.
#include "core/settings.hpp"
#include "core/json.hpp"
#include "webapi/auth_service.hpp"
#include "webapi/webapi_auth.hpp"

#include <gtest/gtest.h>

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

namespace zelvo::agent_test {

namespace fs = std::filesystem;

// mkdtemp rewrites the XXXXXX in place and creates the directory, hence the local mutable string.
// The caller owns the folder and removes it.
inline fs::path temp_dir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / ("zelvo-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts matches that do not overlap, since the search resumes after the whole needle: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the position would never advance.
inline std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// A child process with standard output and error in one file.
class Child {
 public:
  Child() = default;
  // The program path is args[0] and is used as given, because posix_spawn does not search PATH.
  // The variables in extra_env are added after the inherited ones have been filtered, so a ZELVO_
  // setting reaches the child only through extra_env.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const fs::path& log)
      : log_(log) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("ZELVO_", 0) == 0) continue;  // no developer settings
      envs.push_back(v);
    }
    for (const auto& e : extra_env) envs.push_back(e);
    // argv needs writable char pointers, so the arguments are copied. Both string vectors are
    // complete before their data() pointers are taken; a later push_back could move the strings
    // and leave the pointers dangling.
    std::vector<std::string> a = args;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The order of the two actions matters: descriptor 1 is opened on the log first, then 2
    // becomes a copy of it. The other way round, standard error would go to the test's own output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn returns the error number itself and does not report through errno, so rc is what
    // gets tested.
    const int rc = posix_spawn(&pid_, a[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + a[0]);
  }
  // The source gives up its pid, otherwise its destructor would stop the process that now belongs
  // to the new object.
  Child(Child&& o) noexcept : log_(std::move(o.log_)), pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    stop();
    log_ = std::move(o.log_);
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Child() { stop(); }

  std::string output() const { return read_text(log_); }
  // Succeeds once the needle has appeared at least count times since the log began, so to wait for
  // a further occurrence pass a higher count. The log is read at least once, even with a zero
  // timeout.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, std::size_t count = 1) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (count_of(output(), needle) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // Polls without blocking and reaps the child when it has ended. pid_ is then cleared, so no
  // later signal can hit an unrelated process that was given the same number. A child ended by a
  // signal reports 128 plus its number, for example 143 for SIGTERM (15). A child frozen by
  // SIGSTOP still counts as alive, because waitpid is not asked about stopped children.
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  void signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  // SIGTERM, then SIGKILL after 5 s; returns the exit status.
  int stop() {
    if (pid_ <= 0) return exit_code_;
    // A frozen process would leave SIGTERM pending, so it is woken first.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    // 250 rounds of 20 ms make the 5 s. alive() does the reaping and stores the exit code; calling
    // stop() again just returns that code.
    for (int i = 0; i < 250; ++i) {
      if (!alive()) return exit_code_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = -1;
    return exit_code_;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

class Service {
 public:
  // database: a PostgreSQL connection string; empty for the SQLite file in the data folder.
  explicit Service(std::string database = {}) : dir_(temp_dir("agent-service")), database_(std::move(database)) {
    // Port 0 lets the system choose a free port; start() learns the real one from the console.
    start(0);
  }
  ~Service() {
    process_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Stops the service and starts it again on the same port with the same data.
  void restart() {
    process_.stop();
    start(port_);
  }
  // SIGSTOP cannot be caught, and the kernel keeps the sockets open, so peers see a connection
  // that is up but silent. stop() also works on a frozen service.
  void freeze() { process_.signal(SIGSTOP); }
  void thaw() { process_.signal(SIGCONT); }

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  std::string console() const { return process_.output(); }
  // Sees only the log of the current run, because each start writes a new file. Counts therefore
  // begin again after restart().
  bool wait_console(const std::string& needle, std::chrono::milliseconds timeout, std::size_t count = 1) const {
    return process_.wait_for(needle, timeout, count);
  }

  // The six-digit code of the newest mail for purpose and user.
  std::string last_code(const std::string& purpose, const std::string& user) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "data" / "outbox", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("-" + purpose + "-" + user + ".txt") != std::string::npos) files.push_back(e.path());
    }
    // Newest means last in path order, so this relies on outbox file names that sort by time. A
    // missing outbox or no matching mail gives an empty string.
    std::sort(files.begin(), files.end());
    if (files.empty()) return {};
    std::smatch m;
    const std::string mail = read_text(files.back());
    // The neighbours must not be digits, so 123456 is not taken out of 1234567. The code itself is
    // group 2. The match points into mail, which has to outlive it.
    const std::regex six(R"((^|[^0-9])([0-9]{6})([^0-9]|$))");
    return std::regex_search(mail, m, six) ? std::string(m[2]) : std::string();
  }

  // POST with a bearer token; the client's result envelope.
  Json post(const std::string& path, const Json& body, const std::string& token) const {
    return webapi::post_json_token(url_ + path, body, token, 30);
  }
  Json send_to(const std::string& mid, const Json& message, const std::string& token) const {
    return post("/api/agent/send", Json{{"mid", mid}, {"message", message}}, token);
  }

  // Registers a tenant administrator and signs in: the session token.
  std::string admin(const std::string& user, const std::string& tenant) {
    // The password is always "pass-" plus the user name; sign_in() builds it the same way. Checks
    // here are EXPECT_ because ASSERT_ cannot be used in a function that returns a value.
    const Json reg = webapi::register_account(user, "pass-" + user, user + "@example.com", tenant);
    EXPECT_EQ(reg["ok"], true) << reg.dump();
    return sign_in(user);
  }
  // Adds an employee with the administrator's token and signs in: the session token.
  std::string employee(const std::string& user, const std::string& admin_token) {
    const Json add = webapi::add_employee(user, "pass-" + user, user + "@example.com", admin_token);
    EXPECT_EQ(add["ok"], true) << add.dump();
    return sign_in(user);
  }
  // Two steps in a fixed order: the first call makes the service write the code to its outbox, and
  // only then can last_code() find it for the second.
  std::string sign_in(const std::string& user) {
    const Json sent = webapi::send_login_code(user, "pass-" + user);
    EXPECT_EQ(sent["ok"], true) << sent.dump();
    const Json env = webapi::login(user, "pass-" + user, last_code("login", user));
    EXPECT_EQ(env["ok"], true) << env.dump();
    return env["data"].value("token", "");
  }

 private:
  void start(int port) {
    const std::string exe = std::string(ZELVO_BINARY_DIR) + "/service/zelvo-service";
    // A fresh log for each run is needed because the file is opened for appending: with a reused
    // one, the search below would match the previous run's listening line at once.
    const fs::path log = dir_ / ("service-" + std::to_string(++starts_) + ".log");
    std::vector<std::string> env;
    if (!database_.empty()) env.push_back("ZELVO_SERVICE_DATABASE=" + database_);
    process_ = Child({exe, "--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", (dir_ / "data").string()},
                     env, log);
    const std::regex line(R"(listening on (http://127\.0\.0\.1:(\d+)))");
    for (int i = 0; i < 400; ++i) {
      std::smatch m;
      const std::string out = process_.output();
      if (std::regex_search(out, m, line)) {
        url_ = m[1];
        port_ = std::stoi(m[2]);
        // The client's account calls go to this service.
        (setenv("ZELVO_WEBAPI_URL", url_.c_str(), 1), zelvo::reload_settings());
        (setenv("ZELVO_WEBAPI_ERROR_LOG", (dir_ / "webapi_errors.log").c_str(), 1), zelvo::reload_settings());
        return;
      }
      if (!process_.alive()) throw std::runtime_error("zelvo-service ended at start:\n" + out);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("zelvo-service did not start");
  }

  fs::path dir_;
  std::string database_;
  Child process_;
  std::string url_;
  int port_ = 0;
  int starts_ = 0;
};

// A zelvo-cli agent process with its own data folder.
class AgentProcess {
 public:
  // tasks becomes the "Tasks" entry of config.json, and extra_args follow the "agent" subcommand.
  // With an empty token, ZELVO_TOKEN is not set at all.
  struct Options {
    std::string token;
    Json tasks = Json::array();
    std::vector<std::string> extra_args;
  };
  AgentProcess(const Service& service, Options options) : dir_(temp_dir("agent")) {
    fs::create_directories(dir_ / "data");
    Json config = Json::object();
    config["Tasks"] = options.tasks;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the agent is spawned.
    std::ofstream(dir_ / "data" / "config.json") << config.dump(4);
    std::vector<std::string> args = {ZELVO_CLI_PATH, "--data-dir", (dir_ / "data").string(), "agent"};
    for (const auto& a : options.extra_args) args.push_back(a);
    std::vector<std::string> env = {"ZELVO_WEBAPI_URL=" + service.url()};
    if (!options.token.empty()) env.push_back("ZELVO_TOKEN=" + options.token);
    process_ = Child(args, env, dir_ / "agent.log");
    EXPECT_TRUE(process_.wait_for("[WS] 已连接到", std::chrono::seconds(10))) << process_.output();
    const std::regex id(R"(\[AGENT\] 机器标识: ([0-9a-zA-Z]+))");
    std::smatch m;
    const std::string out = process_.output();
    if (std::regex_search(out, m, id)) mid_ = m[1];
    // The client sees the upgrade answered slightly before the service records it.
    EXPECT_TRUE(service.wait_console("机器上线: " + mid_ + " ", std::chrono::seconds(5))) << service.console();
  }
  ~AgentProcess() {
    process_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& mid() const { return mid_; }
  std::string output() const { return process_.output(); }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, std::size_t count = 1) const {
    return process_.wait_for(needle, timeout, count);
  }
  // Reads the file anew on each call, so it shows what the agent has written so far. A discarded
  // parse becomes an empty object.
  Json config() const {
    Json doc = parse_json(read_text(dir_ / "data" / "config.json"));
    return doc.is_discarded() ? Json::object() : doc;
  }
  int stop() { return process_.stop(); }

 private:
  fs::path dir_;
  Child process_;
  std::string mid_;
};

// An administrator (prefix + "boss") and an employee (prefix + "staff") of a new tenant.
struct Team {
  // Session tokens, not user names.
  std::string admin, employee;
};

inline Team make_team(Service& s, const std::string& prefix, const std::string& tenant) {
  Team t;
  // The administrator comes first, since adding the employee needs that token.
  t.admin = s.admin(prefix + "boss", tenant);
  t.employee = s.employee(prefix + "staff", t.admin);
  return t;
}

inline Json task(const std::string& name, bool keep_alive = false) {
  return Json{{"name", name}, {"keep_alive", keep_alive}, {"steps", Json::array({Json{{"type", "noop"}, {"wait", 0}}})}};
}

}  // namespace zelvo::agent_test
