#pragma once
// The interface between the task runner and the step executors. Each executor unit
// (web, desktop, data, system, skill, result) implements StepExecutor for its step
// types and registers it in the engine's ExecutorRegistry by type; the runner only
// looks types up. Executors are shared by all runs: execute() must be safe to call
// from several threads (keep per-run state in the StepContext, not in the executor).
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "core/step_kind.hpp"
#include "rpa_engine/engine/browser.hpp"
#include "rpa_engine/engine/placeholders.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::rpa_engine {

struct Engine;

// The browser state of one run: attached when `session` is set; `page` is the current
// tab, which survives from step to step and from task to task.
struct BrowserState {
  std::unique_ptr<BrowserSession> session;
  std::shared_ptr<BrowserTab> page;
  bool attached() const { return session != nullptr; }
};

struct StepResult {
  bool success = false;
  std::optional<Json> data;  // the value for data_var, when the step produced one
};

// Everything an executor may use while it runs one step.
struct StepContext {
  AppContext& app;
  const Engine& engine;
  const Json& step;              // the step record as the task holds it
  int n = 0;                     // step number, counted from 1
  double wait = 0;               // the step's pause in seconds (capped, never negative)
  Json& vars;                    // the task's runtime variables (an object)
  BrowserState& browser;
  const RemoteRunContext& remote;  // the remote-run context copied when the run started

  void log(const std::string& line) const { app.write_log(line); }
  // Pauses on the stop event; true when the pause ended because of a stop.
  bool sleep(double seconds) const;
  std::string inject_vars(const std::string& text) const;
  // The same, with the written text kept apart from the values put into it.
  std::vector<InjectedPiece> inject_vars_pieces(const std::string& text) const;
  Json inject_dict(const Json& value) const;
  std::string process_selector(const std::string& raw) const;
  // Attaches to the browser now when the run is not attached yet (after launching
  // it); true when attached afterwards. Failures are passed over.
  bool attach_browser(int timeout_ms);
};

class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  // Runs the step; errors may escape as exceptions (the runner records a failure).
  virtual StepResult execute(StepContext& ctx) = 0;
};

// A StepExecutor made of a callable.
class FunctionExecutor : public StepExecutor {
 public:
  using Fn = std::function<StepResult(StepContext&)>;
  explicit FunctionExecutor(Fn fn) : fn_(std::move(fn)) {}
  StepResult execute(StepContext& ctx) override { return fn_(ctx); }

 private:
  Fn fn_;
};

class ExecutorRegistry {
 public:
  // Registers (or replaces) the executor of a step type.
  void add(const std::string& type, std::shared_ptr<StepExecutor> executor);
  void add(const std::string& type, FunctionExecutor::Fn fn);
  StepExecutor* find(const std::string& type) const;

 private:
  std::map<std::string, std::shared_ptr<StepExecutor>> by_type_;
};

// The group of a step type, as its description (step_kinds.hpp) says; unknown for a type
// the engine does not know.
using StepGroup = zelvo::StepGroup;
StepGroup step_group(const std::string& type);

// The line a desktop step logs when desktop automation is not available.
std::string desktop_unavailable_line(int n);

}  // namespace zelvo::rpa_engine
