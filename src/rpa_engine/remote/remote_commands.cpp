/*
 * Answers channel messages and turns them into calls posted to the UI thread. Each posted call is
 * wrapped by guarded, which shares a Life object with the destructor so that a late call does
 * nothing. Requested names are matched against the configuration when the posted call runs, so a
 * reply is given before it is known whether a task exists. mutex_ covers the pending names and the
 * updates of the remote-run context made here, while the board has its own mutex for the ticks.
 * Relayed changes to tasks and schedules share after_config_change, which saves and then clears
 * the ticks.
 */
#include "rpa_engine/remote/remote_commands.hpp"

#include "core/ignored.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace zelvo::rpa_engine {

// Has the shape of an entry under "Tasks", because the constructor places it in a ConfigStore of
// its own.
Json builtin_search_task() {
  return Json{{"name", BUILTIN_SEARCH_TASK},
              {"keep_alive", false},
              {"steps", Json::array({Json{{"type", "system"}, {"action", "launch_chrome"}, {"wait", 3.0}},
                                     Json{{"type", "deep_search"}, {"wait", 3.0}, {"max_links", 5}}})}};
}

namespace {

// Strips every leading and trailing `c`.
std::string strip_char(const std::string& s, char c) {
  const std::size_t b = s.find_first_not_of(c);
  // Empty, or nothing but c: without this return, substr would get npos as its start and throw.
  if (b == std::string::npos) return {};
  const std::size_t e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

std::string join(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

Json names_json(const std::vector<std::string>& names) {
  Json a = Json::array();
  for (const auto& n : names) a.push_back(n);
  return a;
}

Json task_result(const std::string& name, const char* status, const std::string& output) {
  return Json{{"type", "task_result"}, {"task_name", name}, {"status", status}, {"output", output}};
}

// A member of an object message; null when absent.
const Json& member(const Json& obj, const char* key) { return records::field(obj, key); }

}  // namespace

std::vector<std::string> requested_task_names(const Json& message) {
  Json raw = member(message, "task_names");
  // With neither key present this gives one empty name, which the loop below drops, so the caller
  // sees an empty list.
  if (raw.is_null()) raw = Json::array({member(message, "task_name").is_null() ? Json("") : member(message, "task_name")});
  // A single value such as "A" is handled as the list ["A"].
  if (!raw.is_array()) raw = Json::array({raw});
  std::vector<std::string> out;
  for (const Json& v : raw) {
    std::string s;
    if (v.is_string()) {
      s = v.get<std::string>();
    } else if (v.is_number() || v.is_boolean()) {
      s = text::py_str(v);
    } else {
      // Null, arrays and objects cannot be names and are skipped without refusing the rest of the
      // list.
      continue;
    }
    s = text::trim(s);
    if (s.empty()) continue;
    // Trimming comes first so that the quotes are outermost; double quotes go before single ones,
    // so "'A'" becomes A. A text made only of quotes passed the test above and yields an empty
    // name here, which is why _on_ws_command also looks at the first name.
    out.push_back(strip_char(strip_char(s, '"'), '\''));
  }
  return out;
}

Json requested_params(const Json& message) {
  const Json& raw = member(message, "ws_params");
  if (raw.is_object()) return raw;
  if (raw.is_string()) {
    Json parsed = parse_json(raw.get<std::string>());
    // Text that does not parse, or parses to something else such as [1,2], falls through to the
    // empty map.
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return Json::object();
}

// Whether the handler still exists; the destructor waits, under `mutex`, for a posted
// call in progress.
struct RemoteCommands::Life {
  std::mutex mutex;
  bool alive = true;
};

// The ticks of the headless board, by task index.
struct RemoteCommands::Board {
  std::mutex mutex;
  std::vector<bool> ticks;
};

RemoteCommands::RemoteCommands(AppContext& app, RobotController& robot, std::string machine_id, Hooks hooks)
    : app_(app), robot_(robot), machine_id_(std::move(machine_id)), hooks_(std::move(hooks)),
      board_(std::make_shared<Board>()), builtin_(std::make_unique<ConfigStore>(Paths{}, platform::atomic_write_file)),
      life_(std::make_shared<Life>()) {
  // Makes the built-in record the whole task list of this private store, so select_for_single_run
  // can take a TaskRef from it just as from the configuration.
  builtin_->edit([](Json& doc) { doc["Tasks"] = Json::array({builtin_search_task()}); });
}

// Must not run inside a posted call, for example from a hook: that call already holds this mutex,
// which is not recursive. Clearing the flag turns away calls that can still lock the shared state
// before life_ itself is released.
RemoteCommands::~RemoteCommands() {
  std::lock_guard lock(life_->mutex);
  life_->alive = false;
}

namespace {

// Wraps a call posted to the UI thread so that it does nothing once the handler is gone.
// The call holds the shared state, never the handler's own members, until it has checked.
template <class Life, class Fn>
std::function<void()> guarded(const std::shared_ptr<Life>& life, Fn fn) {
  // A weak pointer, so that a call waiting in the queue does not keep the state alive after the
  // handler.
  std::weak_ptr<Life> weak = life;
  return [weak, fn = std::move(fn)]() mutable {
    // Declared before the lock and so destroyed after it: the mutex outlives its own unlocking
    // even if the handler's reference has gone.
    std::shared_ptr<Life> held = weak.lock();
    if (!held) return;
    std::lock_guard lock(held->mutex);  // the destructor waits for a call in progress
    if (!held->alive) return;
    try {
      fn();
    } catch (...) {
      // A failure of one remote command must not end the UI thread.
      ignore_exception("远程指令");
    }
  };
}

}  // namespace

std::optional<Json> RemoteCommands::_on_ws_command(const std::string& type, const Json& message) {
  if (type == "get_tasks") {
    const std::vector<TaskRef> tasks = app_.config().tasks();
    // Tasks and ticks are two separate snapshots and can differ in length. The bound check below
    // counts a task without a tick as unticked: three tasks with ticks {true} report only the
    // first as checked.
    const std::vector<bool> t = ticks();
    Json all = Json::array(), checked = Json::array();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const std::string name = tasks[i].name();
      all.push_back(name);
      if (i < t.size() && t[i]) checked.push_back(name);
    }
    // The list travels as JSON text inside the output field, since task_result takes a string
    // there.
    return task_result("__list__", "ok", dump_compact(Json{{"all", all}, {"checked", checked}}));
  }
  if (type == "run_task" || type == "run_loop") {
    const bool loop = type == "run_loop";
    const std::vector<std::string> names = requested_task_names(message);
    {
      // Replaced before the name check: even a refused request sets them.
      std::lock_guard lock(mutex_);
      // Copy, change and store happen under one lock, as in set_task_name, so that neither update
      // loses the fields set by the other. The task name in the context stays as it was until the
      // posted call sets it.
      RemoteRunContext ctx = app_.remote_run();
      ctx.ws_task_params = requested_params(message);
      ctx.ws_req_id = records::text_field(message, "_req_id");
      app_.set_remote_run(std::move(ctx));
    }
    // Only the first name is checked; it is also the one set_task_name records.
    if (names.empty() || names.front().empty()) return task_result("", "error", "未指定任务");
    set_pending(names);
    // The names are captured by value, so a later request that replaces pending_ does not change
    // what this call starts.
    app_.after(100, guarded(life_, [this, names, loop] {
                 if (loop)
                   _ws_run_loop_pending(names);
                 else
                   _ws_run_task_pending(names);
               }));
    // Here "ok" means queued. If no name matches, or a run is in progress, a single run simply
    // does not start.
    return task_result(join(names, ","), "ok", loop ? "循环执行已启动" : "单次执行已启动");
  }
  if (type == "relay_cmd") {
    const Json& cmd_value = member(message, "cmd");
    // A missing cmd is taken as an empty object; any other kind throws, and then no relay_result
    // is returned.
    if (!cmd_value.is_null() && !cmd_value.is_object()) throw std::invalid_argument("relay_cmd 的 cmd 不是对象");
    const Json cmd = cmd_value.is_object() ? cmd_value : Json::object();
    const std::string sub_type = records::text_field(cmd, "type");
    _handle_relay(records::text_field(message, "from"), records::text_field(message, "fromName"), sub_type, cmd);
    return Json{{"type", "relay_result"}, {"from", machine_id_}, {"status", "ok"}, {"cmd", sub_type}};
  }
  // Answers to this machine's own relays go to the hook and get no reply, as do unknown types.
  if ((type == "relay_result" || type == "relay_refused") && hooks_.relay_answer) hooks_.relay_answer(message);
  return std::nullopt;
}

void RemoteCommands::_handle_relay(const std::string& /*from*/, const std::string& /*from_name*/,
                                   const std::string& sub_type, const Json& cmd) {
  if (sub_type == "push_task") {
    const Json& task_value = member(cmd, "task");
    // Kinds are checked here, on the channel thread, where the exception reaches the caller.
    // Thrown inside the posted call, it would be swallowed by guarded.
    if (!task_value.is_null() && !task_value.is_object()) throw std::invalid_argument("push_task 的 task 不是对象");
    const Json task = task_value.is_object() ? task_value : Json::object();
    const std::string action = records::text_field(cmd, "action", "add");
    const Json name = task.contains("name") ? task["name"] : Json("");
    // Compares JSON values, not their text: a task named "5" does not match the number 5. The name
    // is captured by copy because the lambda runs after this function has returned.
    auto same = [name](const Json& t) { return t.is_object() && t.contains("name") && t["name"] == name; };
    after_config_change(
        [task, action, same](Json& doc) {
          if (!doc["Tasks"].is_array()) doc["Tasks"] = Json::array();
          Json& tasks = doc["Tasks"];
          // Delete removes every task of that name, while update replaces the first match only and
          // adds nothing when there is none.
          if (action == "delete") {
            Json kept = Json::array();
            for (const Json& t : tasks)
              if (!same(t)) kept.push_back(t);
            tasks = std::move(kept);
          } else if (action == "update") {
            for (Json& t : tasks) {
              if (same(t)) {
                t = task;
                break;
              }
            }
          } else if (std::none_of(tasks.begin(), tasks.end(), same)) {
            // Reached for every action other than delete and update, and only when the name is not
            // yet taken, so pushing the same task twice leaves one entry.
            tasks.push_back(task);
          }
        },
        "📋 管理员下发任务: " + text::py_str(name) + " (" + action + ")");
    return;
  }
  if (sub_type == "admin_run") {
    const std::string action = records::text_field(cmd, "action");
    Json tasks = member(cmd, "tasks");
    if (tasks.is_null()) tasks = Json::array();
    if (!tasks.is_array()) throw std::invalid_argument("admin_run 的 tasks 不是列表");
    std::vector<std::string> names;
    for (const Json& t : tasks) {
      if (!t.is_object()) throw std::invalid_argument("admin_run 的任务不是对象");
      // Only the name is used; the task that runs is the one configured on this machine, or the
      // built-in one.
      names.push_back(records::text_field(t, "name"));
    }
    // A list of tasks also stops the current run, whatever the action says, so that the new tasks
    // take its place. "stop" without tasks just stops.
    if (action == "stop" || !names.empty()) {
      app_.after(0, guarded(life_, [this] {
                   // As the stop button; with nothing running only the stop event is set.
                   if (app_.is_running() || robot_.state() == RobotController::State::running)
                     robot_.stop_robot();
                   else
                     app_.stop_event().set();
                   app_.write_log("🛑 管理员停止当前任务");
                 }));
    }
    if (!names.empty()) {
      set_pending(names);
      app_.write_log("▶️ 管理员下发执行: " + text::py_repr(names_json(names)));
      // Given a longer delay than the stop posted above, so that the stop comes first and does not
      // hit the new run.
      app_.after(100, guarded(life_, [this, names] {
                   set_task_name(names);
                   const std::vector<TaskRef> selected = select_for_single_run(names);
                   // Starts once the stopped run's thread has ended, without blocking here.
                   if (!selected.empty()) robot_.start_single_run_when_idle(selected);
                 }));
    }
    return;
  }
  if (sub_type == "set_schedule") {
    Json schedules = member(cmd, "schedules");
    if (schedules.is_null()) schedules = Json::array();
    if (!schedules.is_array()) throw std::invalid_argument("set_schedule 的 schedules 不是列表");
    const std::size_t count = schedules.size();
    // Replaces the whole list: a missing or null schedules field arrives here as an empty array
    // and clears the stored ones.
    after_config_change([schedules](Json& doc) { doc["WorkSchedules"] = schedules; },
                        "🕐 管理员更新排班 (" + std::to_string(count) + "条)");
  }
  // Any other sub-command: nothing to do.
}

void RemoteCommands::after_config_change(const std::function<void(Json&)>& change, const std::string& log_line) {
  app_.after(0, guarded(life_, [this, change, log_line] {
               bool saved = true;
               try {
                 app_.config().edit_and_save(change);
               } catch (const std::exception& e) {
                 // A failed save does not end the call: the ticks are still cleared and the hook
                 // still runs, and only the success line is left out.
                 saved = false;
                 app_.write_log(std::string("❌ 保存配置失败: ") + e.what());
               }
               {
                 // Saving rebuilds the board, which clears every tick.
                 std::lock_guard lock(board_->mutex);
                 board_->ticks.assign(app_.config().tasks().size(), false);
               }
               // Called after the board's lock is released, because the window may answer with
               // set_ticks, which takes the same mutex.
               if (hooks_.config_saved) hooks_.config_saved();
               if (saved) app_.write_log(log_line);
             }));
}

void RemoteCommands::set_pending(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  pending_ = names;
}

std::vector<std::string> RemoteCommands::pending_tasks() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void RemoteCommands::set_task_name(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  RemoteRunContext ctx = app_.remote_run();
  ctx.ws_task_name = names.empty() ? std::string() : names.front();
  app_.set_remote_run(std::move(ctx));
}

// The result follows the order of the configuration, not of the request: names B, A with tasks A,
// B give A, B. A name requested twice selects its task once, but two configured tasks of the same
// name are both selected. The built-in task is considered only when asked for, and comes last.
std::vector<TaskRef> RemoteCommands::select_for_single_run(const std::vector<std::string>& names) {
  const std::set<std::string> wanted(names.begin(), names.end());
  std::vector<TaskRef> candidates = app_.config().tasks();
  if (wanted.count(BUILTIN_SEARCH_TASK)) {
    for (const TaskRef& t : builtin_->tasks()) candidates.push_back(t);
  }
  std::vector<TaskRef> selected;
  for (const TaskRef& t : candidates)
    if (wanted.count(t.name())) selected.push_back(t);
  return selected;
}

void RemoteCommands::_ws_run_task_pending(const std::vector<std::string>& names) {
  set_task_name(names);
  const std::vector<TaskRef> selected = select_for_single_run(names);
  // With no match nothing starts, though the context already carries the requested name.
  if (selected.empty()) return;
  robot_.start_single_run(selected);  // refused silently while a run is in progress
}

void RemoteCommands::_ws_run_loop_pending(const std::vector<std::string>& names) {
  set_task_name(names);
  const std::set<std::string> wanted(names.begin(), names.end());
  // Looks at configured tasks only; the built-in search task is not offered to a loop.
  const std::vector<TaskRef> tasks = app_.config().tasks();
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (wanted.count(tasks[i].name())) indices.push_back(i);
  {
    std::lock_guard lock(board_->mutex);
    // Grows the copy so that each index found above is in range; earlier ticks stay. With ticks
    // {true} and three tasks, a request for the third gives {true, false, true}, and the loop
    // takes the first and the third.
    if (board_->ticks.size() < tasks.size()) board_->ticks.resize(tasks.size(), false);
    for (std::size_t i : indices) board_->ticks[i] = true;
  }
  // Runs outside the lock, since the window may call set_ticks in return, and before ticked_tasks,
  // which may read the ticks back through the window's hook.
  if (hooks_.tick) hooks_.tick(indices);
  // A loop already running goes on unchanged; the ticks count from its next start.
  if (!app_.is_running()) robot_.start_loop(ticked_tasks(), rpa_engine::Trigger::remote);
}

void RemoteCommands::_ws_run_task_pending() { _ws_run_task_pending(pending_tasks()); }
void RemoteCommands::_ws_run_loop_pending() { _ws_run_loop_pending(pending_tasks()); }

std::vector<bool> RemoteCommands::ticks() const {
  // With this hook set, the handler's own copy is not consulted, and the hook runs without the
  // board's lock.
  if (hooks_.ticks) return hooks_.ticks();
  std::lock_guard lock(board_->mutex);
  return board_->ticks;
}

void RemoteCommands::set_ticks(std::vector<bool> ticks) {
  std::lock_guard lock(board_->mutex);
  board_->ticks = std::move(ticks);
}

std::vector<TaskRef> RemoteCommands::ticked_tasks() const {
  const std::vector<TaskRef> tasks = app_.config().tasks();
  // Ticks are matched by position, so they must be reset when the task list changes; tasks past
  // the end of the ticks are left out.
  const std::vector<bool> t = ticks();
  std::vector<TaskRef> out;
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (i < t.size() && t[i]) out.push_back(tasks[i]);
  return out;
}

}  // namespace zelvo::rpa_engine
