#pragma once
// The `ws_result` step and the result message it and `deep_search` send over the agent
// channel.
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/step_executor.hpp"

#include <string>

namespace zelvo::rpa_engine {

// {"type": "task_result", "task_name", "status", "output", "_req_id"} with the task name
// and request id of the run's remote context.
Json task_result_message(const RemoteRunContext& remote, const std::string& status, const std::string& output);

// Characters of page text a ws_result step sends.
inline constexpr std::size_t kWsResultMaxChars = 3000;

// Sends the first 3000 characters of the current tab's text to the service.
StepResult ws_result_step(StepContext& ctx);

}  // namespace zelvo::rpa_engine
