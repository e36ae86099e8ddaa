/*
 * Converts between typed text, JSON and display records. The two parsers trim, parse and then
 * check the shape; they return either a value or a message naming the first bad place, so a caller
 * tests the result before reading its value. The command builders wrap what they are given without
 * checking it again. The machine and employee readers refuse only non-objects.
 */
#include "core/team_forms.hpp"

#include "core/records.hpp"
#include "core/text.hpp"

namespace zelvo::forms {

namespace {

constexpr std::size_t kStatusChars = 60;

// Parses typed JSON; on a syntax error names the place, counted in characters.
Parsed parse_json(const std::string& trimmed, const std::string& what) {
  try {
    return {Json::parse(trimmed), {}};
  } catch (const Json::parse_error& e) {
    // e.byte is a one-based byte position, so the bytes before it are counted as characters and
    // one is added. After four three-byte characters, byte 13 is reported as character 5.
    const std::size_t at = e.byte > 0 ? text::length(trimmed.substr(0, std::min(e.byte - 1, trimmed.size()))) + 1 : 1;
    return {std::nullopt, what + " 不是有效的 JSON（第 " + std::to_string(at) + " 个字符附近）"};
  }
}

}  // namespace

const char* const kScheduleExample =
    R"([{"start_date":"2026-01-01","end_date":"2026-12-31","days_of_week":[1,2,3,4,5,6,7],"start_time":"07:00","end_time":"23:00","interval_minutes":10}])";

Parsed parse_task_steps(const std::string& text) {
  const std::string t = text::trim(text);
  if (t.empty()) return {Json::array(), {}};
  Parsed p = parse_json(t, "步骤JSON");
  if (!p) return p;
  if (!p.value->is_array()) return {std::nullopt, "步骤JSON 必须是步骤对象的列表，例如 [{\"type\":\"mouse\",...}]"};
  for (std::size_t i = 0; i < p.value->size(); ++i) {
    if (!(*p.value)[i].is_object()) return {std::nullopt, "步骤JSON 的第 " + std::to_string(i + 1) + " 项不是步骤对象"};
  }
  return p;
}

Parsed parse_schedules(const std::string& text) {
  const std::string t = text::trim(text);
  if (t.empty()) return {std::nullopt, "请填写排班JSON（不限时间请填 []）"};
  Parsed p = parse_json(t, "排班JSON");
  if (!p) return p;
  if (!p.value->is_array()) return {std::nullopt, "排班JSON 必须是排班对象的列表"};
  for (std::size_t i = 0; i < p.value->size(); ++i) {
    std::string error;
    // The record read here serves only as a check: the caller gets the JSON as typed.
    if (!records::read_schedule((*p.value)[i], &error)) {
      return {std::nullopt, "排班JSON 的第 " + std::to_string(i + 1) + " 项无效: " + error};
    }
  }
  return p;
}

std::vector<std::string> split_task_names(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= allows one more pass after a final comma: for "a," start becomes 2, equal to the size,
  // and the empty part is dropped.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string part =
        text::trim(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Json push_task_command(const std::string& name, const Json& steps) {
  return Json{{"type", "push_task"},
              {"action", "add"},
              {"task", Json{{"name", name}, {"steps", steps}, {"keep_alive", false}}}};
}

Json admin_run_command(const std::vector<std::string>& names) {
  // An explicit array keeps tasks as [] when there are no names; a default Json would be sent as
  // null.
  Json tasks = Json::array();
  for (const auto& n : names) tasks.push_back(Json{{"name", n}, {"keep_alive", false}});
  return Json{{"type", "admin_run"}, {"action", "stop"}, {"tasks", std::move(tasks)}};
}

Json set_schedule_command(const Json& schedules) {
  return Json{{"type", "set_schedule"}, {"schedules", schedules}};
}

Json relay_frame(const std::string& target, const Json& cmd) {
  return Json{{"type", "relay"}, {"target", target}, {"cmd", cmd}};
}

std::optional<MachineCard> machine_card(const Json& machine) {
  if (!machine.is_object()) return std::nullopt;
  MachineCard c;
  c.id = records::text_field(machine, "id");
  c.name = records::text_field(machine, "name");
  if (c.name.empty()) c.name = c.id;
  c.online = text::truthy(records::field(machine, "online"));
  const std::string status = records::text_field(machine, "status");
  // The cut counts code points, so a long Chinese status is never split inside a character.
  c.status = status.empty() ? "空闲" : text::prefix(status, kStatusChars);
  c.user = text::trim(records::text_field(machine, "user"));
  return c;
}

std::optional<EmployeeRow> employee_row(const Json& employee) {
  if (!employee.is_object()) return std::nullopt;
  EmployeeRow r;
  // An id that does not convert to a whole number becomes 0, and the row is still returned.
  r.id = records::to_whole(records::field(employee, "id")).value_or(0);
  r.username = records::text_field(employee, "username");
  r.email = records::text_field(employee, "email");
  const Json& active = records::field(employee, "active");
  // Only a value that is present and falsy, such as false or 0, makes the account inactive.
  r.active = active.is_null() || text::truthy(active);
  r.created = text::prefix(records::text_field(employee, "createdOnUtc"), 10);
  return r;
}

std::string run_status_text(bool running, const std::string& task_name) {
  if (!running) return {};
  return task_name.empty() ? "运行中" : "运行中: " + task_name;
}

}  // namespace zelvo::forms
