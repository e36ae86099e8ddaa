// zelvo-service: the development service of the Zelvo client.
//   zelvo-service [--listen HOST:PORT] [--data-dir DIR] [--ai-script FILE]
#include "agent_channel.hpp"
#include "ai_responder.hpp"
#include "api.hpp"
#include "mailer.hpp"
#include "net/http_client.hpp"
#include "platform/user.hpp"
#include "server.hpp"
#include "service_settings.hpp"
#include "store.hpp"


#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <type_traits>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace zelvo::service;

namespace {

const char* const USAGE =
    "用法: zelvo-service [--listen HOST:PORT] [--data-dir DIR] [--ai-script FILE]\n"
    "  --listen     监听地址，默认 127.0.0.1:5208（或环境变量 ZELVO_SERVICE_LISTEN）；端口 0 表示任选空闲端口\n"
    "  --data-dir   数据文件夹，默认 ~/ZelvoService（或 ZELVO_SERVICE_DATA_DIR）\n"
    "  --ai-script  脚本回复文件：JSON 数组 [{\"match\": 正则, \"reply\": 文本}]\n";

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:5208" gives host
// "::1" and port 5208. On false, host may already be changed, so the caller must not use it.
bool split_listen(const std::string& value, std::string& host, unsigned short& port) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon + 1 >= value.size()) return false;
  host = value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  try {
    std::size_t used = 0;
    const int p = std::stoi(value.substr(colon + 1), &used);
    // stoi stops at the first character it cannot read; comparing used with the length refuses
    // input such as "80x". Port 0 passes and means any free port.
    if (used != value.size() - colon - 1 || p < 0 || p > 65535) return false;
    port = static_cast<unsigned short>(p);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  zelvo::net::global_init();  // before any thread starts

  const ServiceSettings& env = service_settings();
  // The settings give the starting values and the options below replace them; of a repeated option
  // the last one counts.
  std::string listen = env.listen;
  fs::path data_dir = env.data_dir;
  fs::path ai_script;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference and moves it on, so the loop does not read the value as another
    // option. An option at the very end has no value and ends the program with status 2, the
    // status for wrong usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " 需要一个值\n" << USAGE;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") listen = value();
    else if (arg == "--data-dir") data_dir = value();
    else if (arg == "--ai-script") ai_script = value();
    else if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      return 0;
    } else {
      std::cerr << "未知参数: " << arg << "\n" << USAGE;
      return 2;
    }
  }
  ServerOptions options;
  if (!split_listen(listen, options.host, options.port)) {
    std::cerr << "无效的监听地址: " << listen << "（应为 HOST:PORT）\n";
    return 2;
  }
  if (data_dir.empty()) data_dir = zelvo::platform::home_dir() / "ZelvoService";

  try {
    fs::create_directories(data_dir);
    ::chmod(data_dir.c_str(), 0700);  // codes in the outbox and the database are private
    // Objects in this block are destroyed in reverse order. The store therefore comes first and
    // the server last, so whatever holds a reference goes before what it refers to.
    const std::unique_ptr<Store> store_holder = open_store(env.database, data_dir);
    Store& store = *store_holder;
    Mailer mailer(data_dir / "outbox", SmtpSettings::from_environment());
    AiResponder ai(AiBackendSettings::from_environment(), ai_script);
    ApiLimits limits;
    // A whole number setting; a missing or unreadable one keeps the default.
    auto number = [](const std::string& value, const char* name, auto& target, long long least) {
      if (value.empty()) return;
      try {
        std::size_t used = 0;
        const long long v = std::stoll(value, &used);
        // Refuses trailing text: "10m" is reported and the default stays.
        if (used != value.size()) throw std::invalid_argument(value);
        // Raises values that are too small instead of refusing them: with a least of 1024, "100"
        // is stored as 1024.
        target = static_cast<std::remove_reference_t<decltype(target)>>(std::max(least, v));
      } catch (...) {
        std::cerr << "忽略无效的 " << name << ": " << value << std::endl;
      }
    };
    number(env.code_ttl_seconds, "ZELVO_SERVICE_CODE_TTL_SECONDS", limits.code_ttl_seconds, 1);
    number(env.code_mails_per_account, "ZELVO_SERVICE_CODE_MAILS_PER_ACCOUNT", limits.code_mails_per_account.limit, 1);
    number(env.code_requests_per_address, "ZELVO_SERVICE_CODE_REQUESTS_PER_ADDRESS",
           limits.code_requests_per_address.limit, 1);
    number(env.failed_signins_per_account, "ZELVO_SERVICE_FAILED_SIGNINS_PER_ACCOUNT",
           limits.failed_signins_per_account.limit, 1);
    number(env.failed_signins_per_address, "ZELVO_SERVICE_FAILED_SIGNINS_PER_ADDRESS",
           limits.failed_signins_per_address.limit, 1);
    number(env.outbound_calls_per_account, "ZELVO_SERVICE_OUTBOUND_CALLS_PER_ACCOUNT", limits.outbound_calls_per_account, 1);
    number(env.chat_max_bytes, "ZELVO_SERVICE_CHAT_MAX_BYTES", limits.chat_max_bytes, 1024);
    Api api(data_dir, store, mailer, ai, limits);
    AgentChannel agents(store);
    // The channel is built after the Api, so it is handed over here, before the server starts to
    // take requests.
    api.set_agent_channel(&agents);
    HttpServer server(options, [&api](const Request& r) { return api.handle(r); });
    server.set_quick_handler([&api](const Request& r) { return api.quick(r); });
    server.add_upgrade_handler("/ws/agent", agents.upgrade_handler());
    server.add_shutdown_hook(agents.shutdown_hook());
    // With port 0 the number is known only now, so the line printed below uses this result and not
    // options.port.
    const unsigned short port = server.listen();
    const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::cout << "[zelvo-service] 数据文件夹: " << fs::absolute(data_dir).string() << std::endl;
    std::cout << "[zelvo-service] 数据库: " << (store.shared() ? "PostgreSQL" : "SQLite") << std::endl;
    std::cout << "[zelvo-service] 邮件发件箱: " << mailer.outbox().string() << std::endl;
    std::cout << "[zelvo-service] AI: "
              << (ai.has_backend() ? "OpenAI 兼容后端" : ai.rule_count() ? "脚本回复 (" + ai_script.string() + ")" : "未配置")
              << std::endl;
    std::cout << "zelvo-service listening on http://" << host << ":" << port << std::endl;
    // Holds the main thread until the server ends. The two calls after it run while the Api, the
    // agents and the store all still exist.
    server.run();
    api.stop_outbound();
    agents.drop_agents();
    std::cout << "[zelvo-service] 已停止" << std::endl;
  } catch (const std::exception& e) {
    // A failure while starting, such as a database that cannot be reached, ends here with status
    // 1.
    std::cerr << "zelvo-service: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
