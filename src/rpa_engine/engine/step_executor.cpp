/*
 * Gives step executors their helpers and finds the executor for a step type. The StepContext
 * methods pass the run's variables to the placeholder functions, so each call sees the values set
 * by earlier steps. Also holds the queued stop that the runner and the loop use after an error.
 */
#include "rpa_engine/engine/step_executor.hpp"

#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/placeholders.hpp"
#include "rpa_engine/engine/step_kinds.hpp"

namespace zelvo::rpa_engine {

bool StepContext::sleep(double seconds) const { return app.stop_event().wait_for(seconds); }

std::string StepContext::inject_vars(const std::string& text) const { return rpa_engine::inject_vars(text, vars); }
std::vector<InjectedPiece> StepContext::inject_vars_pieces(const std::string& text) const {
  return rpa_engine::inject_vars_pieces(text, vars);
}

Json StepContext::inject_dict(const Json& value) const { return rpa_engine::inject_dict(value, vars); }

std::string StepContext::process_selector(const std::string& raw) const {
  return rpa_engine::process_selector(raw, vars);
}

// An existing session is kept. Only the session is set here; the current tab is chosen by the
// runner before the next step.
bool StepContext::attach_browser(int timeout_ms) {
  if (browser.attached()) return true;
  if (!engine.browser) return false;
  try {
    browser.session = engine.browser->attach(engine.debug_port, std::chrono::milliseconds(timeout_ms));
  } catch (...) {
    browser.session.reset();
  }
  return browser.attached();
}

void ExecutorRegistry::add(const std::string& type, std::shared_ptr<StepExecutor> executor) {
  by_type_[type] = std::move(executor);
}

void ExecutorRegistry::add(const std::string& type, FunctionExecutor::Fn fn) {
  add(type, std::make_shared<FunctionExecutor>(std::move(fn)));
}

// The registry keeps ownership of the returned executor; null means that nothing is registered for
// the type.
StepExecutor* ExecutorRegistry::find(const std::string& type) const {
  const auto it = by_type_.find(type);
  return it == by_type_.end() ? nullptr : it->second.get();
}

StepGroup step_group(const std::string& type) {
  const StepKind* kind = find_step_kind(type);
  return kind ? kind->group : StepGroup::unknown;
}

std::string desktop_unavailable_line(int n) {
  return "  ❌ [步" + std::to_string(n) + "] 缺少桌面自动化库 (UI Automation)，无法执行桌面动作。";
}

void post_stop_request(AppContext& app) {
  // The owner is read now, not in the callback, so the callback can tell whether the same claim
  // still holds.
  const RunFlag::Claim owner = app.run_flag().owner();
  if (owner == 0) return;
  app.after(0, [&app, owner] {
    // Only the run that failed is stopped; a run started after it is left alone.
    if (app.run_flag().owner() == owner) app.stop_robot();
  });
}

}  // namespace zelvo::rpa_engine
