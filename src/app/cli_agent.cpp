// zelvo-cli agent: keeps the agent channel of the data folder's machine open without a
// window and answers the service's and administrators' commands as the main window does.
// Log lines and channel diagnostics go to standard output; SIGINT or SIGTERM ends it.
#include "app/cli_command.hpp"
#include "app/cli_session.hpp"
#include "app/engine_setup.hpp"
#include "core/settings.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "platform/files.hpp"
#include "app/headless_app.hpp"
#include "core/text.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/remote/remote_commands.hpp"
#include "rpa_engine/remote/status_reporter.hpp"
#include "rpa_engine/engine/robot_controller.hpp"
#include "webapi/ai_client.hpp"
#include "webapi/machine_id.hpp"
#include "webapi/webapi_auth.hpp"
#include "webapi/ws_client.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>

namespace zelvo::app {

namespace {

struct AgentArgs {
  std::string url;  // service base URL; empty: WEBAPI_URL
  std::optional<double> ping_seconds, pong_seconds;
};

std::string parse_agent_args(const std::vector<std::string>& args, AgentArgs& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& v) -> bool {
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--url") {
      if (!value(out.url)) return "--url needs the service address";
    } else if (a == "--ping-interval" || a == "--pong-timeout") {
      if (!value(v)) return a + " needs a number of seconds";
      const std::optional<double> s = text::py_float_parse(v);
      if (!s || !(*s > 0) || *s > 86400) return a + " needs a number of seconds between 0 and 86400";
      (a == "--ping-interval" ? out.ping_seconds : out.pong_seconds) = *s;
    } else {
      return "unknown argument " + a;
    }
  }
  return {};
}

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

void console_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run_agent(const Paths& paths, const std::vector<std::string>& args) {
  AgentArgs aa;
  if (const std::string err = parse_agent_args(args, aa); !err.empty()) return usage_error(err);

  // Signals are taken by this thread alone: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  config::init_folders(paths);
  ConfigStore store(paths, platform::atomic_write_file);
  HeadlessApp app(store);
  store.set_log_sink([&app](const std::string& line) { app.write_log(line); });
  store.load();

  const std::string mid = webapi::get_machine_id(store);
  const std::string name = webapi::get_machine_name();
  const std::string base = aa.url.empty() ? webapi::WebApiSettings::current().url : aa.url;

  std::shared_ptr<const rpa_engine::Engine> engine = app::make_engine(&app);
  rpa_engine::RobotController robot(app, engine);
  rpa_engine::RemoteCommands commands(app, robot, mid);

  webapi::WSClient::Options options;
  if (aa.ping_seconds) options.ping_interval = millis(*aa.ping_seconds);
  if (aa.pong_seconds) options.pong_timeout = millis(*aa.pong_seconds);
  options.console = console_line;
  webapi::WSClient client(
      webapi::channel_url(base, mid, name),
      [&commands](const std::string& type, const Json& message) { return commands._on_ws_command(type, message); },
      options);
  app.set_result_sender([&client](const Json& data) { return client.send(data); });
  if (const std::string token = session_token(paths); !token.empty()) {
    client.set_token(token);
    webapi::set_ai_token(token);  // the AI and search calls of the runs go as this user too
  }

  console_line("[AGENT] 机器标识: " + mid + "  机器名: " + name);
  app.on_shutdown([&client] { client.stop(); });
  client.start();
  rpa_engine::StatusReporter status(
      app, [&client](const Json& m) { return client.send(m); },
      [&client] { return client.connected() ? client.connection_count() : 0; });
  siginfo_t info;
  while (sigwaitinfo(&signals, &info) < 0) {
  }
  console_line("[AGENT] 正在退出");
  app.set_result_sender(nullptr);
  // Ends the channel and the posted calls and stops the run in progress.
  app.shutdown();
  robot.stop_robot();
  robot.wait_idle(std::chrono::seconds(10));
  return 0;
}

}  // namespace zelvo::app
