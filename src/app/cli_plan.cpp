// zelvo-cli plan: each argument is one request of one conversation with the AI planner;
// each planner result is printed as one JSON line. Saved tasks go to the data folder's
// config.json as from the window.
#include "ai_planner/planner.hpp"
#include "app/cli_command.hpp"
#include "app/cli_session.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "webapi/ai_client.hpp"

#include <iostream>

namespace zelvo::app {

int run_plan(const Paths& paths, const std::vector<std::string>& args) {
  Json environment;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (requests.empty() && args[i] == "--env") {
      if (i + 1 >= args.size()) return usage_error("--env needs a JSON object");
      environment = parse_json(args[++i]);
      if (!environment.is_object()) return usage_error("--env needs a JSON object");
    } else if (requests.empty() && args[i] == "--") {
      requests.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else {
      requests.push_back(args[i]);
    }
  }
  if (requests.empty()) return usage_error("no request given");

  config::init_folders(paths);
  ConfigStore store(paths, platform::atomic_write_file);
  store.set_log_sink([](const std::string& line) { std::cerr << line << std::endl; });
  store.load();
  webapi::set_ai_token(session_token(paths));

  ai_planner::AIPlanner::Options options;
  options.protocol_path = paths.resource_dir / "system_prompt.yaml";
  ai_planner::AIPlanner planner(store, options);
  for (const std::string& request : requests) {
    try {
      const Json result = planner.plan_task(request, environment);
      std::cout << dump_compact(result) << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "zelvo-cli: " << e.what() << std::endl;
      return 1;
    }
  }
  return 0;
}

}  // namespace zelvo::app
