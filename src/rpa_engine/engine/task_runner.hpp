#pragma once
// The task runner: executes a list of task records once, step by step, with runtime
// variables, conditional jumps and per-step results. All outcomes are log lines.
#include "core/app_context.hpp"
#include "core/config_store.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/history/run_record.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

// Bounds of one run; zero means no bound. AI-written one-off runs get them, so that a plan
// that jumps back without end cannot spin for ever.
struct RunLimits {
  std::size_t max_steps = 0;  // steps executed, jumps included
  double max_seconds = 0;     // from the start of the run
  // ZELVO_AI_RUN_MAX_STEPS and ZELVO_AI_RUN_MAX_SECONDS.
  static RunLimits for_ai_runs();
};

// The budget of one run under RunLimits. Reaching it logs one line that says which limit was
// reached and stops the run: the step limit before the next step, the time limit at once
// (a thread of the budget sets the stop event, which ends every wait of the run).
class RunBudget {
 public:
  RunBudget(AppContext& app, const RunLimits& limits);
  ~RunBudget();  // joins the timer thread
  RunBudget(const RunBudget&) = delete;
  RunBudget& operator=(const RunBudget&) = delete;

  // Counts one step about to run; false (after the log line) when the step limit is reached.
  bool take_step();
  // Whether a limit was reached (the run was stopped by its budget).
  bool reached() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs the tasks once. With is_idle only keep-alive tasks run (the others are logged as
// skipped). Honours the stop event between tasks and steps; every pause waits on it.
// Never throws: a failure of the whole run is logged, restores the window and stops
// the run in progress. Each task that runs is one run of the history, with `trigger`. With a
// budget, every step executed counts against it.
void run_process(const Engine& engine, AppContext& app, const std::vector<Json>& tasks, bool is_idle = false,
                 rpa_engine::Trigger trigger = rpa_engine::Trigger::manual, RunBudget* budget = nullptr);
// The same for shared task records, each read as it is now.
void run_process(const Engine& engine, AppContext& app, const std::vector<TaskRef>& tasks, bool is_idle = false,
                 rpa_engine::Trigger trigger = rpa_engine::Trigger::manual);

// The decision of a jump step at `pointer` (0-based) of a task with `step_count` steps.
struct JumpDecision {
  std::string condition_line;          // the log line of the condition test
  bool jump = false;                   // the condition asks for the jump
  std::size_t next = 0;                // the pointer afterwards
  std::optional<std::string> move_line;  // logged when the pointer moves to the target
};
JumpDecision evaluate_jump(const Json& step, std::size_t pointer, std::size_t step_count, const Json& vars);

}  // namespace zelvo::rpa_engine
