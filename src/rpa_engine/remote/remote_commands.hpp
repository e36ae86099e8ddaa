#pragma once
// The commands that arrive over the agent channel, shared by the main window and the
// headless agent: listing the tasks, remote single runs and loops, and the relayed
// administrator commands (push a task, stop and run, replace the work schedules).
//
// _on_ws_command runs on the channel thread and answers at once; everything that changes
// the configuration, the task board or starts a run is carried out on the user-interface
// thread (AppContext::after). Runs go through the RobotController; the remote-run context
// (ws_task_params, _req_id, ws_task_name) is kept on the AppContext.
#include "core/app_context.hpp"
#include "core/config_store.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/robot_controller.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

// The name of the built-in search task.
inline constexpr const char* BUILTIN_SEARCH_TASK = "搜索网络";
// The built-in search task record (not stored in config.json).
Json builtin_search_task();

// Names of a run_task / run_loop message: task_names (array or one text), else task_name;
// empty ones dropped, then blanks, double quotes and single quotes stripped.
std::vector<std::string> requested_task_names(const Json& message);
// ws_params of a message: a map, or a text holding a JSON map; otherwise an empty map.
Json requested_params(const Json& message);

class RemoteCommands {
 public:
  // What the window offers; every hook is optional. The handler keeps a copy of the
  // board's ticks of its own (the headless agent has no other board): the window reports
  // every change of a check box with set_ticks(), or answers the ticks hook itself.
  struct Hooks {
    // Check states of the board by task index, instead of the handler's copy. Called on
    // the channel thread, so it must not touch widgets.
    std::function<std::vector<bool>()> ticks;
    // run_loop ticked these task indices (ticks set stay set): tick the check boxes. UI thread.
    std::function<void(const std::vector<std::size_t>&)> tick;
    // After a relayed command saved the configuration: rebuild the board (clearing its
    // ticks), refresh the settings view and the output-folder label. UI thread.
    std::function<void()> config_saved;
    // The service's answer to a relay this machine sent (relay_result or relay_refused).
    // Channel thread.
    std::function<void(const Json&)> relay_answer;
  };

  RemoteCommands(AppContext& app, RobotController& robot, std::string machine_id, Hooks hooks = {});
  ~RemoteCommands();
  RemoteCommands(const RemoteCommands&) = delete;
  RemoteCommands& operator=(const RemoteCommands&) = delete;

  // One incoming message (channel thread): the reply object, or nothing. Throws on a
  // relayed sub-command whose fields are of the wrong kind (the channel logs it).
  std::optional<Json> _on_ws_command(const std::string& type, const Json& message);
  // Carries out one relayed sub-command (channel thread; the changes go to the UI thread).
  void _handle_relay(const std::string& from, const std::string& from_name, const std::string& sub_type,
                     const Json& cmd);

  // Take-up of a remote single run / loop with these names (UI thread).
  void _ws_run_task_pending(const std::vector<std::string>& names);
  void _ws_run_loop_pending(const std::vector<std::string>& names);
  // The same, with the names of the latest request.
  void _ws_run_task_pending();
  void _ws_run_loop_pending();

  // The names of the latest remote request.
  std::vector<std::string> pending_tasks() const;
  // The ticked tasks of the board, in board order (the headless board's ticks, or the
  // window's through the ticks hook).
  std::vector<TaskRef> ticked_tasks() const;
  std::vector<bool> ticks() const;
  // The board's check states by task index (any thread): the window calls it whenever a
  // check box changes or the board is rebuilt.
  void set_ticks(std::vector<bool> ticks);

  const std::string& machine_id() const { return machine_id_; }

 private:
  struct Board;
  void set_pending(const std::vector<std::string>& names);
  void set_task_name(const std::vector<std::string>& names);
  std::vector<TaskRef> select_for_single_run(const std::vector<std::string>& names);
  void after_config_change(const std::function<void(Json&)>& change, const std::string& log_line);

  AppContext& app_;
  RobotController& robot_;
  std::string machine_id_;
  Hooks hooks_;
  std::shared_ptr<Board> board_;
  mutable std::mutex mutex_;
  std::vector<std::string> pending_;
  // Holds the built-in search task so that runs can share it like a stored record; a
  // run keeps the record it was given after this object has gone.
  std::unique_ptr<ConfigStore> builtin_;
  // Shared with every posted UI-thread call, which does nothing once this object is gone.
  struct Life;
  std::shared_ptr<Life> life_;
};

}  // namespace zelvo::rpa_engine
