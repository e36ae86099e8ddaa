/*
 * Builds an engine in one pass: it sets the debug port and browser connector, then fills the
 * executor table with web, system, desktop, data and skill steps. The order matters, because the
 * data steps take the devices that the desktop registration returns, and the skill step copies the
 * port and connector already set on the engine. A run history is attached last, and only for a
 * caller that passes an application.
 */
#include "app/engine_setup.hpp"

#include "core/app_context.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "rpa_engine/browser/cdp_page_access.hpp"
#include "rpa_engine/browser/chrome_commands.hpp"
#include "rpa_engine/steps/data_steps.hpp"
#include "rpa_engine/steps/desktop_steps.hpp"
#include "rpa_engine/steps/system_steps.hpp"
#include "rpa_engine/steps/web_steps.hpp"
#include "rpa_engine/history/run_history.hpp"
#include "skills/builtin_skills.hpp"
#include "skills/skill_step.hpp"

#include <cstdlib>
#include <limits>

namespace zelvo::app {

std::shared_ptr<rpa_engine::Engine> make_engine(AppContext* record_for) {
  auto engine = std::make_shared<rpa_engine::Engine>();
  engine->debug_port = cdp::debug_port();
  // DevTools tabs that also serve deep_search's page script and new tabs.
  engine->browser = rpa_engine::make_cdp_page_connector();
  rpa_engine::register_web_executors(engine->executors);
  rpa_engine::SystemStepOptions system;
  system.commands = rpa_engine::chrome_system_commands();
  rpa_engine::register_system_executors(engine->executors, std::move(system));
  const auto devices = rpa_engine::register_desktop_executors(engine->executors);
  rpa_engine::DataStepOptions data;
  data.web = rpa_engine::make_cdp_web_data_access();
  rpa_engine::register_data_executors(engine->executors, devices, std::move(data));
  skills::register_skill_step(engine->executors, skills::make_builtin_skill_registry(),
                              {nullptr, engine->browser, engine->debug_port, {}});
  if (record_for) {
    AppContext& app = *record_for;
    rpa_engine::HistoryOptions options;
    options.dir = app.paths().data_dir;
    options.max_runs = settings()->history_max_runs;
    const long long mb = settings()->history_max_picture_mb;
    // A setting of 200 gives 200 * 1024 * 1024 = 209715200 bytes. Zero or a negative number
    // becomes the largest 64-bit value, in effect no limit.
    options.max_picture_bytes = mb > 0 ? mb * 1024 * 1024 : std::numeric_limits<std::int64_t>::max();
    // The callback holds a reference, so the application must outlive whatever keeps these
    // options.
    options.log = [&app](const std::string& line) { app.write_log(line); };
    try {
      engine->history = rpa_engine::RunHistory::open(std::move(options));
    } catch (const std::exception& e) {
      app.write_log(std::string("⚠️ 运行记录不可用: ") + e.what());
    }
  }
  return engine;
}

}  // namespace zelvo::app
