#pragma once
// The robot loop behind every run of tasks, and the test run.
#include "core/app_context.hpp"
#include "core/config_store.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "rpa_engine/history/run_record.hpp"

#include <optional>

#include <vector>

namespace zelvo::rpa_engine {

// Loop mode: cycles for as long as the stop event is clear; before each cycle the work
// schedules decide the mode and the pause; the records are read afresh every cycle.
// Run-once mode: runs the tasks a single time. Returns when the loop ends; never
// changes the running flag (whoever started the loop owns it). The runs are recorded with
// `trigger`; without one, as loop runs (loop mode) or manual runs (run-once mode).
void robot_backend(const Engine& engine, AppContext& app, const std::vector<TaskRef>& tasks, bool run_once = false,
                   std::optional<rpa_engine::Trigger> trigger = std::nullopt);
void robot_backend(const Engine& engine, AppContext& app, const std::vector<Json>& tasks, bool run_once = false,
                   std::optional<rpa_engine::Trigger> trigger = std::nullopt, RunBudget* budget = nullptr);

// Runs one task record once on the calling (worker) thread: refused with a log line
// while another run is in progress; claims and releases the running flag itself.
// False when it was refused (another run holds the claim, or the application is shutting
// down), true once the run has ended. The run is recorded with `trigger`; `limits` bound
// it (AI-written one-off runs).
bool run_task_once_for_test(const Engine& engine, AppContext& app, const Json& task,
                            rpa_engine::Trigger trigger = rpa_engine::Trigger::manual, const RunLimits& limits = {});

}  // namespace zelvo::rpa_engine
