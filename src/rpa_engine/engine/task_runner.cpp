/*
 * Executes a list of tasks step by step against one browser session and one stop event.
 * run_process attaches the browser if needed and calls run_task for each task; run_task moves a
 * pointer through the steps, lets evaluate_jump move it for jumps, and sends other steps through
 * run_with_retries, attempt and dispatch. Variables last for one task, while the current tab and
 * the budget carry over to the next. RunBudget can end a run from two sides: the step count on the
 * run's thread, and a timer thread that sets the stop event.
 */
#include "rpa_engine/engine/task_runner.hpp"

#include "core/ignored.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "rpa_engine/browser/command_catalogue.hpp"
#include "rpa_engine/engine/builtin_steps.hpp"
#include "rpa_engine/engine/run_recording.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <thread>

namespace zelvo::rpa_engine {

namespace {

const char* const kRule = "=============================";

std::string num(std::size_t n) { return std::to_string(n); }

// A log line from its parts, in one allocation (the runner writes a few on every step).
std::string line_of(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view p : parts) out.append(p);
  return out;
}

// A step with a url runs on the first tab whose address or title holds it (brought to the front).
void choose_tab(AppContext& app, BrowserState& browser, const Json& step) {
  if (!browser.attached()) return;
  // An exception from this call is not caught here or in run_task; it reaches run_process and ends
  // the whole run.
  const auto tabs = browser.session->tabs();
  if (tabs.empty()) return;
  const Json& url_field = records::field(step, "url");  // most steps have none: no copy then
  const std::string url = url_field.is_null() ? std::string() : text::trim(text::py_str(url_field));
  if (!url.empty()) {
    const std::string needle = text::lower(url);
    std::shared_ptr<BrowserTab> found;
    for (const auto& tab : tabs) {
      try {
        if (text::lower(tab->url()).find(needle) != std::string::npos ||
            text::lower(tab->title()).find(needle) != std::string::npos) {
          found = tab;
          break;
        }
      } catch (...) {
        // A tab that cannot be read is passed over.
        ignore_exception("读取标签页");
      }
    }
    if (found) {
      browser.page = found;
      found->bring_to_front();
    } else {
      app.write_log("    ⚠️ 警告: 未能在当前打开的标签页中找到包含 '" + url + "' 的网页。");
      // With no match the step still runs, on the last tab of the list.
      browser.page = tabs.back();
    }
  } else if (!browser.page || browser.page->is_closed()) {
    // Without a url the step stays on the tab of the previous step; another is picked only when
    // there is none or it was closed.
    browser.page = tabs.back();
  }
}

StepResult not_ready(StepContext& ctx, const std::string& type) {
  ctx.log("  ❌ [步" + std::to_string(ctx.n) + "] 该类型步骤的执行模块尚未就绪: [" + type + "]");
  return {};
}

StepResult dispatch(StepContext& ctx, const std::string& type);

// One attempt under the catch-all; `error` gets the exception's text.
StepResult attempt(StepContext& ctx, const std::string& type, std::string& error) {
  const std::string n = std::to_string(ctx.n);
  try {
    return dispatch(ctx, type);
  } catch (const std::exception& e) {
    error = e.what();
    ctx.log("  ⚠️ [步" + n + "] 执行报错，强制记为失败: " + error);
  } catch (...) {
    error = "未知错误";
    ctx.log("  ⚠️ [步" + n + "] 执行报错，强制记为失败: 未知错误");
  }
  return {};
}

// The step, tried again up to its `retry` times after `retry_wait` seconds while it fails
// (not after a stop).
StepResult run_with_retries(StepContext& ctx, const std::string& type, int& attempts,
                            std::string& error) {
  const int max = records::step_retry(ctx.step);
  const double pause = max > 0 ? records::step_retry_wait(ctx.step) : 0.0;
  StepResult result;
  // attempts counts the tries actually made. With retry 2, tries 1 and 2 may be followed by
  // another, and after try 3 the check 3 > 2 ends the loop. A stop during the pause leaves before
  // the counter goes up.
  for (attempts = 1;; ++attempts) {
    // Clears the text of the previous try, so a step that succeeds on a retry, or fails without
    // throwing, does not report an old exception.
    error.clear();
    result = attempt(ctx, type, error);
    if (result.success || attempts > max || ctx.app.stop_event().is_set()) break;
    ctx.log("      🔁 重试 " + std::to_string(attempts) + "/" + std::to_string(max) + ": [步" + std::to_string(ctx.n) + "]");
    if (ctx.sleep(pause)) break;
  }
  return result;
}

StepResult dispatch(StepContext& ctx, const std::string& type) {
  const int n = ctx.n;
  const ExecutorRegistry& reg = ctx.engine.executors;
  switch (step_group(type)) {
    case StepGroup::system: {
      // close_tab and sleep are run by the engine itself, before the registry is asked, so they
      // work even with no executor registered for the type.
      const std::string command = system_step_command(ctx.step);
      if (command == "close_tab") return close_tab_step(ctx);
      if (command == "sleep") return sleep_step(ctx);
      if (StepExecutor* ex = reg.find(type)) return ex->execute(ctx);
      ctx.log("      ❌ [步" + std::to_string(n) + "] 系统命令模块尚未就绪，无法执行: [" + command + "]");
      return {};
    }
    case StepGroup::skill:
    case StepGroup::result:
    case StepGroup::data:
      if (StepExecutor* ex = reg.find(type)) return ex->execute(ctx);
      return not_ready(ctx, type);
    case StepGroup::desktop:
      if (StepExecutor* ex = reg.find(type)) return ex->execute(ctx);
      ctx.log(desktop_unavailable_line(n));
      return {};
    case StepGroup::web:
      // Checked before the lookup, so web executors can count on an attached session and a current
      // tab.
      if (!ctx.browser.attached() || !ctx.browser.page) {
        ctx.log("  ❌ Web引擎未就绪，跳过步骤 " + std::to_string(n) + "。");
        return {};
      }
      if (StepExecutor* ex = reg.find(type)) return ex->execute(ctx);
      return not_ready(ctx, type);
    // Jumps are handled in run_task and do not get here; any other control type is reported as
    // unrecognised.
    case StepGroup::control:
    case StepGroup::unknown: break;
  }
  ctx.log("  ❌ [步" + std::to_string(n) + "] 引擎无法识别该动作类型: [" + type + "]");
  return {};
}

void run_task(const Engine& engine, AppContext& app, const Json& task, bool is_idle, BrowserState& browser,
              const RemoteRunContext& remote, rpa_engine::Trigger trigger, RunBudget* budget) {
  const std::string name = records::task_name(task);
  if (is_idle && !records::is_keep_alive(task)) {
    app.write_log("⏭️ 跳过任务: [" + name + "] (非保活任务，空转中不执行)");
    return;
  }
  app.write_log(kRule);
  app.write_log("▶️ 执行任务: [" + name + "] " + (is_idle ? "(空转保活模式)" : ""));
  app.set_current_task(name);
  // Created only after the keep-alive check, so a skipped task leaves no record and sends no
  // summary. From here on, any way out of the function ends the record.
  RunRecording record(engine, app, name, trigger);
  const Json& steps = records::task_steps(task);  // the caller holds the task for the run
  if (steps.empty()) {
    record.finish(false);
    return;
  }

  Json vars = Json::object();
  const Json& params = remote.ws_task_params;
  if (params.is_object() && !params.empty()) {
    app.write_log("    📋 ws_task_params=" + text::py_repr(params) + ", task_name='" + name + "'");
    // Parameters may be grouped by task name or flat. For a task named A, {"A": {"x": 1}} gives x
    // = 1; if the name is not a key, every top-level entry becomes a variable.
    const Json& source = params.contains(name) ? params[name] : params;
    if (source.is_object()) {
      for (const auto& [k, v] : source.items()) vars[k] = v;
      Json names = Json::array();
      for (const auto& [k, v] : vars.items()) names.push_back(k);
      app.write_log("    📋 merged vars: " + text::py_repr(names));
    }
  }

  app.write_log("  🎬 双擎状态机启动，共 " + num(steps.size()) + " 个控制节点...");
  std::size_t pointer = 0;
  while (pointer < steps.size()) {
    if (app.stop_event().is_set()) break;
    // Jumps are counted as well, so a task that keeps jumping back still runs into the step limit.
    if (budget && !budget->take_step()) break;
    const Json& step = steps[pointer];
    choose_tab(app, browser, step);

    const std::string type = records::step_type(step);
    if (type == "jump") {
      const JumpDecision d = evaluate_jump(step, pointer, steps.size(), vars);
      app.write_log(d.condition_line);
      app.stop_event().wait_for(records::step_wait(step, true));  // a wait that is no number ends the run
      if (d.move_line) app.write_log(*d.move_line);
      pointer = d.next;
      continue;
    }

    const std::string bind_var = text::trim(records::text_field(step, "bind_var"));
    const std::string data_var = text::trim(records::text_field(step, "data_var"));
    const double wait = records::step_wait(step, false);  // outside the catch-all on purpose
    const int n = static_cast<int>(pointer + 1);
    // The context holds references to vars, browser and the step, so what an executor changes
    // there is seen by the following steps.
    StepContext ctx{app, engine, step, n, wait, vars, browser, remote};
    record.begin_step(n, type);
    std::string error;
    int attempts = 0;
    StepResult result = run_with_retries(ctx, type, attempts, error);

    if (!bind_var.empty()) {
      // Holds the result of the last try. It is set before data_var, so if both name the same
      // variable, the data wins.
      vars[bind_var] = result.success;
      app.write_log(line_of({"    🌟 状态结算 -> [", bind_var, "] = ", text::py_bool(result.success)}));
    }
    if (!data_var.empty() && result.data) {
      // The log line has to come before the assignment below, which moves the data out of the
      // result.
      app.write_log(line_of({"    🌟 数据结算 -> [", data_var, "] = [", text::prefix(text::py_str(*result.data), 30), "...]"}));
      vars[data_var] = std::move(*result.data);
    }
    record.end_step(result.success, attempts, error, browser);
    ++pointer;
  }
  record.finish(app.stop_event().is_set());
}

bool needs_browser(const std::vector<Json>& tasks, bool is_idle) {
  // On duty any task is reason enough to attach, whatever its steps are; when idle, only a
  // keep-alive task is, since the others are skipped.
  if (!is_idle && !tasks.empty()) return true;
  for (const auto& t : tasks)
    if (records::is_keep_alive(t)) return true;
  return false;
}

}  // namespace

RunLimits RunLimits::for_ai_runs() {
  const auto s = settings();
  return {s->ai_run_max_steps, s->ai_run_max_seconds};
}

// Kept on the heap and shared with the timer thread, which uses it by reference; the destructor
// joins that thread before the state is freed.
struct RunBudget::State {
  AppContext& app;
  RunLimits limits;
  std::size_t steps = 0;  // the run's thread only
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> reached{false};
  std::thread timer;

  State(AppContext& a, const RunLimits& l) : app(a), limits(l) {}
};

RunBudget::RunBudget(AppContext& app, const RunLimits& limits) : state_(std::make_unique<State>(app, limits)) {
  // Zero, a negative value or NaN means no time limit, and then no thread is started.
  if (!(limits.max_seconds > 0)) return;
  State& s = *state_;
  s.timer = std::thread([&s] {
    std::unique_lock lock(s.mutex);
    const auto limit = std::chrono::duration<double>(s.limits.max_seconds);
    // True means that the destructor set done before the limit passed, so the timer leaves without
    // touching the run.
    if (s.cv.wait_for(lock, limit, [&s] { return s.done; })) return;
    // Set before the stop event, so that a run woken by the event can already tell that the budget
    // stopped it.
    s.reached = true;
    s.app.write_log("⏱️ 一次性任务运行已达 " + text::py_float(s.limits.max_seconds) +
                    " 秒的时间上限 (ZELVO_AI_RUN_MAX_SECONDS)，已停止执行。");
    s.app.stop_event().set();
  });
}

RunBudget::~RunBudget() {
  {
    std::lock_guard lock(state_->mutex);
    // Changed under the mutex so that the timer cannot miss the notification between testing done
    // and starting to wait.
    state_->done = true;
  }
  state_->cv.notify_all();
  if (state_->timer.joinable()) state_->timer.join();
}

bool RunBudget::take_step() {
  State& s = *state_;
  if (s.reached) return false;
  // A limit of 0 means no limit. With a limit of 3, three calls succeed and the fourth marks the
  // budget as reached; a run of exactly three steps makes no fourth call and so ends normally.
  if (s.limits.max_steps == 0 || s.steps < s.limits.max_steps) {
    ++s.steps;
    return true;
  }
  s.reached = true;
  s.app.write_log("⏱️ 一次性任务已执行 " + std::to_string(s.steps) +
                  " 步，达到步数上限 (ZELVO_AI_RUN_MAX_STEPS)，已停止执行。");
  return false;
}

bool RunBudget::reached() const { return state_->reached; }

JumpDecision evaluate_jump(const Json& step, std::size_t pointer, std::size_t step_count, const Json& vars) {
  JumpDecision d;
  const std::string n = num(pointer + 1);
  const std::string var = text::trim(records::text_field(step, "condition_var"));
  // Only the exact text "True" asks for a true variable; any other text makes the jump wait for a
  // false one.
  const bool target_truth = records::text_field(step, "condition_val", "True") == "True";

  long long target_index = static_cast<long long>(pointer) + 1;
  const auto whole = step.is_object() && step.contains("target_step") ? records::to_whole(step["target_step"])
                                                                      : std::optional<long long>(1);
  // Step numbers count from 1 and the pointer from 0, so target_step 3 becomes index 2. A missing
  // field means step 1, and a value that is not a whole number leaves the target at the following
  // step.
  if (whole) target_index = *whole - 1;

  if (var.empty()) {
    d.jump = true;
    d.condition_line = line_of({"    🟪 [步", n, "] 无条件强制跳转！"});
  } else {
    const auto it = vars.is_object() ? vars.find(var) : vars.end();
    // A variable that was never set counts as false, so it meets a condition that asks for false.
    const bool value = vars.is_object() && it != vars.end() ? text::truthy(*it) : false;
    if (value == target_truth) {
      d.jump = true;
      d.condition_line = line_of({"    🟪 [步", n, "] 变量 [", var, "] 条件满足，触发跳转！"});
    } else {
      d.condition_line = line_of({"    ⏩ [步", n, "] 变量 [", var, "] 不满足跳转条件，继续。"});
    }
  }
  // A target outside the task is not followed: in a task of 5 steps, target 9 moves on to the next
  // step and leaves move_line empty. A step may be its own target.
  if (d.jump && target_index >= 0 && target_index < static_cast<long long>(step_count)) {
    d.next = static_cast<std::size_t>(target_index);
    d.move_line = line_of({"      ↪️ 引擎指针跃迁至: 第 ", std::to_string(target_index + 1), " 步"});
  } else {
    d.next = pointer + 1;
  }
  return d;
}

void run_process(const Engine& engine, AppContext& app, const std::vector<Json>& tasks, bool is_idle,
                 rpa_engine::Trigger trigger, RunBudget* budget) {
  const RemoteRunContext remote = app.remote_run();  // this run's copy
  BrowserState browser;
  try {
    if (needs_browser(tasks, is_idle)) {
      try {
        // Caught just below, so a missing connector is treated like a failed attach: a warning is
        // logged and the steps that need no browser still run.
        if (!engine.browser) throw std::runtime_error("no browser connector");
        browser.session = engine.browser->attach(engine.debug_port, std::chrono::milliseconds(engine.attach_timeout_ms));
      } catch (...) {
        browser.session.reset();
        app.write_log("⚠️ 未检测到运行中的浏览器。若存在 Web 步骤将会报错跳过。");
      }
    }
    for (const auto& task : tasks) {
      // The budget is asked separately because reaching the step limit does not set the stop
      // event.
      if (app.stop_event().is_set() || (budget && budget->reached())) break;
      run_task(engine, app, task, is_idle, browser, remote, trigger, budget);
    }
  } catch (const std::exception& e) {
    // The error ends the remaining tasks but does not leave this function, so the session below is
    // still detached.
    app.write_log("❌ 运行引擎报错: " + std::string(e.what()));
    app.after(0, [&app] { app.deiconify(); });
    post_stop_request(app);
  } catch (...) {
    app.write_log("❌ 运行引擎报错: 未知错误");
    app.after(0, [&app] { app.deiconify(); });
    post_stop_request(app);
  }
  if (browser.session) {
    // The run's hold on the tab is dropped before the session it came from is detached.
    browser.page.reset();
    try {
      browser.session->detach();
    } catch (...) {
      ignore_exception("断开浏览器会话");
    }
  }
}

void run_process(const Engine& engine, AppContext& app, const std::vector<TaskRef>& tasks, bool is_idle,
                 rpa_engine::Trigger trigger) {
  // The records are copied before the run, so the references run_task takes into them stay valid
  // until it ends.
  std::vector<Json> records;
  records.reserve(tasks.size());
  for (const auto& t : tasks) records.push_back(t.value());
  run_process(engine, app, records, is_idle, trigger);
}

}  // namespace zelvo::rpa_engine
