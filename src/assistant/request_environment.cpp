/*
 * Condenses one snapshot of the configuration into the JSON object that goes to the planner with a
 * request. Task names and schedules become members of their own, while workspaces, output folder,
 * tasks and skills are joined into the text of program_info, one line each. Parts with nothing to
 * show are left out of that text.
 */
#include "assistant/request_environment.hpp"

#include "assistant/work_time.hpp"
#include "core/config.hpp"
#include "core/records.hpp"
#include "core/text.hpp"

namespace zelvo::assistant {

namespace {

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Json build_request_environment(ConfigStore& store, bool working_now, const std::vector<std::string>& skills) {
  const Json doc = store.snapshot();
  std::vector<std::string> names;
  // An entry that is not an object gives an empty name, so the list keeps one name per entry.
  if (const auto it = doc.find("Tasks"); it != doc.end() && it->is_array())
    for (const Json& t : *it) names.push_back(t.is_object() ? records::task_name(t) : std::string());

  Json env = Json::object();
  env["tasks"] = names;
  const Json schedules = doc.contains("WorkSchedules") ? doc["WorkSchedules"] : Json();
  // Without schedules neither member is set, and the working_now argument has no effect.
  if (schedules.is_array() && !schedules.empty()) {
    env["schedule"] = schedule_summary(schedules);
    env["working_now"] = working_now ? "是" : "否";
  }

  std::vector<std::string> info;
  std::vector<std::string> workspace_names;
  bool active_seen = false;
  if (const auto it = doc.find("Workspaces"); it != doc.end() && it->is_array()) {
    for (const Json& w : *it) {
      if (!w.is_object()) continue;
      const std::string name = records::text_field(w, "name");
      workspace_names.push_back(name);
      // Only the first active workspace is reported as the current one; the others still appear in
      // the list of all names.
      if (!active_seen && text::truthy(records::field(w, "active"))) {
        active_seen = true;
        info.push_back("当前工作区: " + name + " → " + records::text_field(w, "path"));
      }
    }
  }
  if (!workspace_names.empty()) info.push_back("所有工作区: " + join(workspace_names, ", "));
  try {
    info.push_back("输出目录: " + config::resolve_output_dir(store.paths(), &doc, false).string());
  } catch (const std::exception&) {
    // no output folder to show
  }
  if (!names.empty()) {
    // At most ten names go into the text; env["tasks"] keeps the full list.
    std::vector<std::string> first(names.begin(), names.begin() + static_cast<long>(std::min<std::size_t>(names.size(), 10)));
    info.push_back("已有任务: " + join(first, ", "));
  }
  if (!skills.empty()) info.push_back("可用技能: " + join(skills, ", "));
  env["program_info"] = join(info, "\n");
  return env;
}

}  // namespace zelvo::assistant
