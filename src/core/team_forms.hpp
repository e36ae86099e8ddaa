#pragma once
// The texts an administrator types into the staff and dispatch views and the commands
// they become: step lists and work schedules typed as JSON, task-name lists, the relay
// sub-commands and how machines and employee accounts are shown. Plain functions, so
// the rules are tested without widgets.
#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelvo::forms {

// A typed text turned into a value, or the reason it was refused (shown to the user).
struct Parsed {
  std::optional<Json> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};

// The step text of a new task: empty (after trimming) is an empty step list; otherwise a
// JSON array whose elements are step objects with a text `type`.
Parsed parse_task_steps(const std::string& text);
// The schedule text: a JSON array of work schedule records that the robot loop can read
// ("[]" means always on duty, so it must be typed as such; an empty text is refused).
Parsed parse_schedules(const std::string& text);
// Task names typed as "a, b,,": split at ASCII commas, trimmed, empty ones dropped.
std::vector<std::string> split_task_names(const std::string& text);

// The one-schedule example the schedule box starts with.
extern const char* const kScheduleExample;

// The relay sub-commands of the dispatch view.
Json push_task_command(const std::string& name, const Json& steps);
Json admin_run_command(const std::vector<std::string>& names);  // no names: stop only
Json set_schedule_command(const Json& schedules);
// The agent-channel frame that asks the service to relay `cmd` to `target`.
Json relay_frame(const std::string& target, const Json& cmd);

// One machine of the online list as the dispatch view shows it.
struct MachineCard {
  std::string id;
  std::string name;    // `name`, else the id
  bool online = false;
  std::string status;  // first 60 characters of `status`, else "空闲"
  std::string user;    // `user`: the account signed in on the machine (empty when unknown)
};
std::optional<MachineCard> machine_card(const Json& machine);  // nullopt: not an object

// One employee account as the staff view shows it.
struct EmployeeRow {
  long long id = 0;
  std::string username, email;
  bool active = true;  // missing counts as active
  std::string created;  // the first 10 characters (the date)
};
std::optional<EmployeeRow> employee_row(const Json& employee);

// The status a client reports to the service: "" while idle, else what runs.
std::string run_status_text(bool running, const std::string& task_name);

}  // namespace zelvo::forms
