// zelvo-cli login and logout: signs in with password and mailed code and keeps the session
// for the data folder, so that agent, ask, plan and skill need no ZELVO_TOKEN.
#include "app/cli_command.hpp"
#include "app/cli_session.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "webapi/auth_service.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace zelvo::app {

namespace {

// One line of standard input; on a terminal after a prompt, without echo for secrets.
// Nothing at the end of the input.
std::optional<std::string> read_line(const char* prompt, bool secret) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios before{};
  bool quiet = false;
  if (terminal) {
    std::cerr << prompt << std::flush;
    if (secret && ::tcgetattr(STDIN_FILENO, &before) == 0) {
      termios silent = before;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0;
    }
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    std::cerr << std::endl;  // the Enter that was not echoed
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int refused(const Json& envelope) {
  std::cerr << "❌ " << webapi::_extract_error_message(envelope) << std::endl;
  return 1;
}

}  // namespace

int run_login(const Paths& paths, const std::vector<std::string>& args) {
  std::string user;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--user" && i + 1 < args.size()) {
      user = args[++i];
    } else if (args[i].rfind("--user=", 0) == 0) {
      user = args[i].substr(7);
    } else {
      return usage_error("login: unexpected argument " + args[i]);
    }
  }
  user = text::trim(user);
  config::init_folders(paths);  // the session is kept there; a new folder is made first
  if (user.empty()) {
    const auto typed = read_line("账号: ", false);
    if (!typed) return usage_error("login: no account given");
    user = text::trim(*typed);
    if (user.empty()) return usage_error("login: no account given");
  }
  // The password is sent as typed (a blank may belong to it).
  const auto password = read_line("密码: ", true);
  if (!password || password->empty()) {
    std::cerr << "❌ 请输入密码" << std::endl;
    return 1;
  }
  const Json sent = webapi::send_login_code(user, *password);
  if (sent.value("ok", false) != true) return refused(sent);
  const Json& sent_data = sent.contains("data") ? sent["data"] : Json();
  const std::string mailed = string_member(sent_data, "message");
  const std::string email = string_member(sent_data, "email");
  std::cerr << "📧 " << (mailed.empty() ? std::string("验证码已发送") : mailed)
            << (email.empty() ? std::string() : "（" + email + "）") << std::endl;

  const auto code = read_line("验证码: ", false);
  if (!code || text::trim(*code).empty()) {
    std::cerr << "❌ 请输入验证码" << std::endl;
    return 1;
  }
  const Json answer = webapi::login(user, *password, text::trim(*code));
  if (answer.value("ok", false) != true) return refused(answer);
  const Json& data = answer.contains("data") ? answer["data"] : Json();
  const std::string token = string_member(data, "token");
  if (token.empty()) {
    std::cerr << "❌ 服务的登录应答里没有会话令牌" << std::endl;
    return 1;
  }
  std::string name = string_member(data, "username");
  if (name.empty()) name = user;
  keep_session(paths, name, token);
  const std::string tenant = string_member(data, "tenantName");
  std::cout << "✅ 已登录: " << name << (tenant.empty() ? "" : "（" + tenant + "）") << "，会话已保存在 "
            << session_file(paths).string() << std::endl;
  return 0;
}

int run_logout(const Paths& paths, const std::vector<std::string>& args) {
  if (!args.empty()) return usage_error("logout: unexpected argument " + args.front());
  const std::optional<KeptSession> kept = kept_session(paths);
  if (!forget_session(paths)) {
    std::cout << "没有保存的会话" << std::endl;
    return 0;
  }
  std::cout << "✅ 已退出登录" << (kept && !kept->username.empty() ? ": " + kept->username : std::string())
            << std::endl;
  return 0;
}

}  // namespace zelvo::app
