#pragma once
// The task runner: executes a list of task records once, step by step, with runtime
// variables, conditional jumps and per-step results. All outcomes are log lines.
#include "core/app_context.hpp"
#include "core/config_store.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/history/run_record.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::engine {

// Runs the tasks once. With is_idle only keep-alive tasks run (the others are logged as
// skipped). Honours the stop event between tasks and steps; every pause waits on it.
// Never throws: a failure of the whole run is logged, restores the window and stops
// the run in progress. Each task that runs is one run of the history, with `trigger`.
void run_process(const Engine& engine, AppContext& app, const std::vector<Json>& tasks, bool is_idle = false,
                 history::Trigger trigger = history::Trigger::manual);
// The same for shared task records, each read as it is now.
void run_process(const Engine& engine, AppContext& app, const std::vector<TaskRef>& tasks, bool is_idle = false,
                 history::Trigger trigger = history::Trigger::manual);

// The decision of a jump step at `pointer` (0-based) of a task with `step_count` steps.
struct JumpDecision {
  std::string condition_line;          // the log line of the condition test
  bool jump = false;                   // the condition asks for the jump
  std::size_t next = 0;                // the pointer afterwards
  std::optional<std::string> move_line;  // logged when the pointer moves to the target
};
JumpDecision evaluate_jump(const Json& step, std::size_t pointer, std::size_t step_count, const Json& vars);

}  // namespace zelvo::engine
