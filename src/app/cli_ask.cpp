// zelvo-cli ask: the chat's request pipeline without a window. Each argument is one request
// of one conversation; the chat lines, the thoughts and the run's log lines go to standard
// output as the panels show them. Questions to the user are answered no unless --yes;
// --attach FILE attaches a file to the first request.
#include "ai_planner/planner.hpp"
#include "app/cli_command.hpp"
#include "app/cli_session.hpp"
#include "app/engine_setup.hpp"
#include "assistant/request_pipeline.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "app/headless_app.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "rpa_engine/browser/chrome_commands.hpp"
#include "rpa_engine/browser/chrome_session.hpp"
#include "rpa_engine/engine/robot_controller.hpp"
#include "skills/builtin_skills.hpp"
#include "webapi/ai_client.hpp"

#include <cstdio>
#include <iostream>

namespace zelvo::app {

namespace {

// The conversation and thoughts panels as lines of standard output.
class StdoutChatView : public assistant::ChatView {
 public:
  void append_chat(const std::string& text, const std::string&) override { print(text); }
  void update_thoughts(const std::string& text) override { print("🧠 " + text); }
  void show_result(const std::string&) override {}
  void clear_input() override {}
  void set_busy(bool) override {}
  void clear_attachments() override {}
  void show_login_dialog() override {}
  void refresh_task_list() override {}

 private:
  static void print(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

int run_ask(const Paths& paths, const std::vector<std::string>& args) {
  bool yes = false;
  std::vector<std::filesystem::path> attachments;  // attached to the first request
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (requests.empty() && args[i] == "--yes") {
      yes = true;
    } else if (requests.empty() && args[i] == "--attach") {
      if (i + 1 >= args.size()) return usage_error("--attach needs a file");
      attachments.push_back(std::filesystem::absolute(args[++i]));
    } else if (requests.empty() && args[i] == "--") {
      requests.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (requests.empty() && args[i].rfind("--", 0) == 0) {
      return usage_error("unknown option " + args[i]);
    } else {
      requests.push_back(args[i]);
    }
  }
  if (requests.empty()) return usage_error("no request given");

  if (!enter_data_folder(paths)) return 1;
  ConfigStore store(paths, platform::atomic_write_file);
  HeadlessApp app(store);
  store.set_log_sink([&app](const std::string& line) { app.write_log(line); });
  store.load();
  app.set_confirm_asker(fixed_confirm_answer(yes));
  webapi::set_ai_token(session_token(paths));

  ai_planner::AIPlanner::Options options;
  options.protocol_path = paths.resource_dir / "system_prompt.yaml";
  ai_planner::AIPlanner planner(store, options);

  const std::shared_ptr<const rpa_engine::Engine> engine = app::make_engine(&app);
  rpa_engine::RobotController robot(app, engine);
  const rpa_engine::SystemCommands commands = rpa_engine::chrome_system_commands();

  assistant::PipelineParts parts;
  parts.app = &app;
  parts.planner = &planner;
  parts.skills = skills::make_builtin_skill_registry();
  parts.skill_env.browser = engine->browser;
  parts.skill_env.debug_port = engine->debug_port;
  // The one-off runs are AI-written: they run under the budget of the settings.
  parts.run_task_once = [&robot](const Json& task) {
    return robot.run_task_once_for_test(task, rpa_engine::Trigger::assistant, rpa_engine::RunLimits::for_ai_runs());
  };
  parts.launch_chrome = [](AppContext& a) { return rpa_engine::launch_chrome(a); };
  parts.execute_system_command = [commands](AppContext& a, const Json& spec) {
    return rpa_engine::execute_system_command(a, spec, commands);
  };
  StdoutChatView view;
  int failed = 0;
  {
    assistant::RequestPipeline pipeline(parts);
    // Requests start on the stand-in user-interface thread, as from the send button.
    app.after(0, [&pipeline, &view] { pipeline.set_view(&view); });
    for (const std::string& request : requests) {
      app.after(0, [&pipeline, request, files = attachments] { pipeline.send(request, files); });
      attachments.clear();
      app.drain_ui();
      while (!pipeline.wait_idle(std::chrono::milliseconds(200))) {
      }
      app.drain_ui();
    }
    failed = pipeline.failed_ai_calls();
  }
  app.drain_ui();
  robot.wait_idle(std::chrono::seconds(30));
  return failed > 0 ? 1 : 0;
}

}  // namespace zelvo::app
