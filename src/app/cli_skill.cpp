// zelvo-cli skill: runs one skill of the compiled registry with the given skill data, in
// the data folder as working folder. Log lines go to standard output as the panel shows
// them; the skill's status text is the last line. The exit status is 1 when the skill
// raised or its status text reports a failure.
#include "app/cli_command.hpp"
#include "app/cli_session.hpp"
#include "platform/files.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "app/headless_app.hpp"
#include "core/settings.hpp"
#include "skills/builtin_skills.hpp"
#include "webapi/ai_client.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace zelvo::app {

int run_skill(const Paths& paths, const std::vector<std::string>& args) {
  std::string name;
  Json data = Json::object();
  bool yes = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string data_text;
    bool has_data = false;
    if (a == "--yes") {
      yes = true;
    } else if (a == "--data") {
      if (i + 1 >= args.size()) return usage_error("--data needs a JSON object");
      data_text = args[++i];
      has_data = true;
    } else if (a.rfind("--data=", 0) == 0) {
      data_text = a.substr(7);
      has_data = true;
    } else if (a.rfind("--", 0) == 0) {
      return usage_error("unknown option " + a);
    } else if (name.empty()) {
      name = a;
    } else {
      return usage_error("give one skill name");
    }
    if (has_data) {
      data = parse_json(data_text);
      if (data.is_discarded() || !data.is_object()) return usage_error("--data must be a JSON object");
    }
  }
  if (name.empty()) return usage_error("no skill name given");
  const auto registry = skills::make_builtin_skill_registry();
  if (!registry->contains(name)) return usage_error("unknown skill: " + name);

  if (!enter_data_folder(paths)) return 1;
  webapi::set_ai_token(settings()->token);
  ConfigStore store(paths, platform::atomic_write_file);
  HeadlessApp app(store);
  store.set_log_sink([&app](const std::string& line) { app.write_log(line); });
  store.load();
  // The skills' AI calls go out with the signed-in session, as those of plan and ask.
  webapi::set_ai_token(session_token(paths));

  skills::SkillEnv env;
  env.app = &app;
  // Questions a skill asks are answered by --yes; without it the answer is no.
  app.set_confirm_asker(fixed_confirm_answer(yes));
  std::string status;
  int code = 0;
  try {
    status = registry->run(name, data, env);
  } catch (const std::exception& e) {
    status = std::string("❌ ") + e.what();
    code = 1;
  }
  app.drain_ui();
  std::fflush(stdout);
  std::cout << status << std::endl;
  // A skill also reports failure through its status text: "❌ …", or the desktop
  // operator's "Computer operation failed: …".
  if (status.rfind("❌", 0) == 0 || status.rfind("Computer operation failed:", 0) == 0) code = 1;
  return code;
}

}  // namespace zelvo::app
