#pragma once
// The executors of the `system`, `ws_result` and `deep_search` steps. The runner itself
// handles the system commands "close_tab" and "sleep"; every other command goes to the
// command catalogue.
#include "core/step_kind.hpp"
#include "rpa_engine/browser/command_catalogue.hpp"
#include "rpa_engine/steps/deep_search_step.hpp"
#include "rpa_engine/engine/step_executor.hpp"

#include <vector>

namespace zelvo::rpa_engine {

struct SystemStepOptions {
  SystemCommands commands = default_system_commands();
  DeepSearchSettings search = DeepSearchSettings::from_environment();
};

// A `system` step (other than "close_tab" and "sleep"): runs the command, then sleeps
// the step's wait; after a successful "launch_chrome" a run that is not attached yet
// attaches to the browser. "sleep N" sleeps N seconds; "open_url_in_chrome URL" and
// "click_chrome_shortcut LABEL" carry their argument in the text (split_command_argument).
StepResult system_step(StepContext& ctx, const SystemCommands& commands);

// Registers the executors of "system", "ws_result" and "deep_search".
void register_system_executors(ExecutorRegistry& registry, SystemStepOptions options = {});
// The descriptions of "system", "ws_result" and "deep_search".
const std::vector<StepKind>& system_step_kinds();

}  // namespace zelvo::rpa_engine
