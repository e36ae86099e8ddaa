/*
 * Drives runs of tasks in one of two ways: a single pass, or cycles that repeat until the stop
 * event is set. Both overloads of robot_backend wrap their tasks in a callable that backend calls
 * for the records, so both share one loop and one error path. The test run wraps a single pass in
 * the running flag: claim, begin_run, run under a budget, release. The loop itself neither claims
 * nor releases that flag.
 */
#include "rpa_engine/engine/robot_loop.hpp"

#include "core/records.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "rpa_engine/engine/work_schedule.hpp"

#include <exception>
#include <functional>

namespace zelvo::rpa_engine {

namespace {

using TaskSource = std::function<std::vector<Json>()>;

// The window restore and the stop are only queued here, so the caller goes on running until the
// stop event is set. With no claim on the running flag, post_stop_request queues nothing.
void log_cycle_error(AppContext& app, const std::string& what) {
  app.write_log("❌ 后台致命错误: " + what);
  app.after(0, [&app] { app.deiconify(); });
  post_stop_request(app);
}

// One loop-mode cycle; returns false when the loop must end.
bool run_cycle(const Engine& engine, AppContext& app, const TaskSource& source, rpa_engine::Trigger trigger) {
  const LocalTime now = engine.clock ? engine.clock() : local_time_now();
  const Duty duty = check_duty(app.config().get("WorkSchedules"), now);
  app.write_log("=============================");
  const std::vector<Json> tasks = source();
  bool keepers = false;
  for (const auto& t : tasks) keepers = keepers || records::is_keep_alive(t);
  const std::string interval = std::to_string(duty.interval_minutes);
  // Off duty, the process is started only if some task is keep-alive; run_task then skips the
  // others because is_idle is true.
  if (!duty.on_duty && !keepers) {
    app.write_log("🔕 无保活任务，本轮跳过。 | 下次检查间隔: " + interval + "分钟");
    app.write_log("✅ 本轮执行结束。进入休眠等待期...");
  } else {
    const char* mode = duty.on_duty ? "🚀 正常工作" : "💤 空转保活";
    app.write_log(std::string("🤖 模式: ") + mode + " | 下次检查间隔: " + interval + "分钟");
    run_process(engine, app, tasks, !duty.on_duty, trigger);
    if (app.stop_event().is_set()) return false;
    app.write_log("✅ 本轮执行结束。进入休眠等待期...");
  }
  // A stop ends this wait early, and the loop condition in backend then ends the run. With an
  // interval of 0 or less there is no pause and the next cycle starts at once.
  if (duty.interval_minutes > 0) app.stop_event().wait_for(static_cast<double>(duty.interval_minutes) * 60.0);
  return true;
}

void backend(const Engine& engine, AppContext& app, const TaskSource& source, bool run_once,
             std::optional<rpa_engine::Trigger> given, RunBudget* budget) {
  const rpa_engine::Trigger trigger = given.value_or(run_once ? rpa_engine::Trigger::manual : rpa_engine::Trigger::loop);
  if (engine.init_robot_thread) {
    try {
      engine.init_robot_thread();
    } catch (const std::exception& e) {
      app.write_log("⚠️ COM 初始化警告: " + std::string(e.what()));
    } catch (...) {
      app.write_log("⚠️ COM 初始化警告: 未知错误");
    }
  }
  while (!app.stop_event().is_set()) {
    try {
      if (run_once) {
        app.write_log("=============================");
        app.write_log("🤖 模式: 🚀 单次试运行验证");
        run_process(engine, app, source(), false, trigger, budget);
        return;
      }
      if (!run_cycle(engine, app, source, trigger)) return;
    } catch (const std::exception& e) {
      log_cycle_error(app, e.what());
      if (run_once) return;  // a single run is never repeated
      // A queued stop cuts this pause short and ends the loop; if none takes effect, the cycle is
      // tried again afterwards.
      app.stop_event().wait_for(engine.error_pause_seconds);
    } catch (...) {
      log_cycle_error(app, "未知错误");
      if (run_once) return;
      app.stop_event().wait_for(engine.error_pause_seconds);
    }
  }
}

}  // namespace

void robot_backend(const Engine& engine, AppContext& app, const std::vector<TaskRef>& tasks, bool run_once,
                   std::optional<rpa_engine::Trigger> trigger) {
  backend(
      engine, app,
      [&tasks] {
        // Each call reads value() again, so every cycle gets the records as they are then.
        // Capturing tasks by reference works because backend returns before the argument goes
        // away.
        std::vector<Json> out;
        out.reserve(tasks.size());
        for (const auto& t : tasks) out.push_back(t.value());
        return out;
      },
      run_once, trigger, nullptr);
}

void robot_backend(const Engine& engine, AppContext& app, const std::vector<Json>& tasks, bool run_once,
                   std::optional<rpa_engine::Trigger> trigger, RunBudget* budget) {
  backend(engine, app, [&tasks] { return tasks; }, run_once, trigger, budget);
}

bool run_task_once_for_test(const Engine& engine, AppContext& app, const Json& task, rpa_engine::Trigger trigger,
                            const RunLimits& limits) {
  const RunFlag::Claim claim = app.run_flag().try_claim();
  if (claim == 0) {
    app.write_log("⚠️ 机器人正在运行其他任务，已取消本次试运行。");
    return false;
  }
  if (!app.begin_run()) {
    // The claim must be given back on this path too, or later runs would be refused.
    app.run_flag().release(claim);
    return false;
  }
  app.after(0, [&app] { app.iconify(); });
  try {
    bool stopped_by_budget = false;
    {
      // The block ends the budget, and so joins its timer thread, before the claim is released; a
      // late time limit therefore cannot set the stop event on the next run.
      RunBudget budget(app, limits);
      robot_backend(engine, app, std::vector<Json>{task}, true, trigger, &budget);
      stopped_by_budget = budget.reached();
    }
    if (!stopped_by_budget)
      app.write_log("✅ 试运行跑通！如果业务操作正确，请在左侧看板【打勾】以开启日常重复执行。");
  } catch (const std::exception& e) {
    app.write_log("❌ 试运行异常: " + std::string(e.what()));
  } catch (...) {
    app.write_log("❌ 试运行异常: 未知错误");
  }
  app.run_flag().release(claim);
  app.after(0, [&app] { app.deiconify(); });
  return true;
}

}  // namespace zelvo::rpa_engine
