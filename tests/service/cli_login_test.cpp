// zelvo-cli login and logout against the real zelvo-service on a free port: the password
// and the mailed code (read from the service's outbox in between) come on standard input,
// the session is kept protected in the data folder, and ask uses it without ZELVO_TOKEN.
#include "account_helpers.hpp"
#include "webapi/webapi_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zelvo;
using zelvo::testing::ServiceProcess;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A zelvo-cli process with its standard input on a pipe, ZELVO_TOKEN unset and a private
// key folder (no Secret Service: the user's keyring stays untouched).
class Cli {
 public:
  Cli(const ServiceProcess& service, const fs::path& home, const std::vector<std::string>& args) : home_(home) {
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      const int out = ::open((home / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((home / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::unsetenv("ZELVO_TOKEN");
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      ::setenv("ZELVO_WEBAPI_URL", service.url().c_str(), 1);
      ::setenv("ZELVO_WEBAPI_ERROR_LOG", (home / "errors.log").c_str(), 1);
      std::vector<std::string> all = {ZELVO_CLI, "--data-dir", (home / "data").string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(ZELVO_CLI, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    in_ = in[1];
  }
  ~Cli() {
    if (pid_ > 0) finish();
  }
  void signal(int sig) { ::kill(pid_, sig); }
  void line(const std::string& text) {
    const std::string l = text + "\n";
    EXPECT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  Outcome finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, zelvo::testing::read_text(home_ / "out.txt"),
            zelvo::testing::read_text(home_ / "err.txt")};
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int in_ = -1;
};

class CliLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    zelvo::testing::use_service(service);
    ASSERT_EQ(webapi::register_account("alice", "s3cret pw", "alice@example.com", "星河贸易")["ok"], true);
    fs::create_directories(home / "data");
  }
  Outcome run(const std::vector<std::string>& args) { return Cli(service, home, args).finish(); }
  // The mailed code once the mail is there (the CLI requested it after the password line).
  std::string wait_for_code(std::size_t mails_before, const std::string& user = "alice") {
    for (int i = 0; i < 200 && service.mails("login", user).size() <= mails_before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return service.last_code("login", user);
  }

  ServiceProcess service;
  fs::path home = zelvo::testing::make_temp_dir("cli-login");
  fs::path session = home / "data" / "session.json";
};

TEST_F(CliLogin, KeepsTheSessionForAskUntilLogout) {
  // Without a session the assistant's AI call is refused.
  EXPECT_EQ(run({"ask", "你好"}).status, 1);

  Cli login(service, home, {"login", "--user", "alice"});
  login.line("s3cret pw");  // the blank belongs to the password
  const std::string code = wait_for_code(0);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_FALSE(fs::exists(session));
  login.line(code);
  const Outcome signed_in = login.finish();
  ASSERT_EQ(signed_in.status, 0) << signed_in.err;
  EXPECT_THAT(signed_in.out, HasSubstr("✅ 已登录: alice（星河贸易）"));
  EXPECT_THAT(signed_in.err, HasSubstr("📧 "));

  // Kept private and protected: the file holds a reference or ciphertext, not the token.
  struct stat st {};
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json kept = parse_json(zelvo::testing::read_text(session));
  EXPECT_EQ(kept["username"], "alice");
  EXPECT_THAT(kept.value("token", ""), ::testing::StartsWith("zelvo-secret:"));

  // ask signs its AI call with the kept session: the service answers (it has no backend).
  const Outcome asked = run({"ask", "你好"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_THAT(asked.out, HasSubstr("服务端没有配置 AI 后端"));

  const Outcome out = run({"logout"});
  EXPECT_EQ(out.status, 0);
  EXPECT_THAT(out.out, HasSubstr("✅ 已退出登录: alice"));
  EXPECT_FALSE(fs::exists(session));
  EXPECT_EQ(run({"ask", "你好"}).status, 1);
  EXPECT_THAT(run({"logout"}).out, HasSubstr("没有保存的会话"));
}

TEST_F(CliLogin, RefusalsEndWithTheServicesMessage) {
  // A wrong password: no code is mailed and nothing is kept.
  Cli wrong_password(service, home, {"login", "--user", "alice"});
  wrong_password.line("wrong-pw");
  wrong_password.line("123456");
  const Outcome refused = wrong_password.finish();
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("❌ 用户名或密码错误"));
  EXPECT_TRUE(service.mails("login", "alice").empty());
  EXPECT_FALSE(fs::exists(session));

  // A wrong code: the service's message, nothing kept.
  Cli wrong_code(service, home, {"login", "--user", "alice"});
  wrong_code.line("s3cret pw");
  const std::string code = wait_for_code(0);
  wrong_code.line(code == "000000" ? "111111" : "000000");
  const Outcome bad = wrong_code.finish();
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("❌ 验证码错误"));
  EXPECT_FALSE(fs::exists(session));

  // The account from standard input when --user is missing; input that ends early.
  Cli no_password(service, home, {"login"});
  no_password.line("alice");
  const Outcome ended = no_password.finish();
  EXPECT_EQ(ended.status, 1);
  EXPECT_THAT(ended.err, HasSubstr("请输入密码"));
  EXPECT_EQ(run({"login", "--bogus"}).status, 2);
}

// A headless agent signed in with zelvo-cli login: the administrator's online list shows
// the machine online with the employee's account.
TEST_F(CliLogin, AgentUsesTheKeptSession) {
  const std::string admin = zelvo::testing::sign_in_token(service, "alice", "s3cret pw");
  ASSERT_EQ(webapi::add_employee("bob", "bob-pw-123", "bob@example.com", admin)["ok"], true);
  Cli login(service, home, {"login", "--user", "bob"});
  login.line("bob-pw-123");
  login.line(wait_for_code(0, "bob"));
  ASSERT_EQ(login.finish().status, 0);

  Cli agent(service, home, {"agent"});
  Json machine;
  for (int i = 0; i < 100 && machine.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Json list = webapi::post_json_token(service.url() + "/api/client/online", Json::object(), admin, 30)["data"];
    if (list.is_array())
      for (const Json& m : list)
        if (m.value("online", false) && m.value("user", "") == "bob") machine = m;
  }
  agent.signal(SIGTERM);
  const Outcome ended = agent.finish();
  EXPECT_FALSE(machine.is_null()) << ended.out << ended.err;
}

}  // namespace
