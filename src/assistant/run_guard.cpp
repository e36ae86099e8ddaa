#include "assistant/run_guard.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "rpa_engine/browser/command_catalogue.hpp"
#include "rpa_engine/engine/step_executor.hpp"

namespace zelvo::assistant {

namespace {

constexpr std::size_t kShownChars = 500;  // of each command or statement in the question

}  // namespace

std::vector<std::string> steps_needing_consent(const Json& steps) {
  std::vector<std::string> items;
  if (!steps.is_array()) return items;
  for (const Json& step : steps) {
    if (!step.is_object()) continue;  // the runner skips what is no step record
    const std::string type = records::step_type(step);
    if (type == "system") {
      // The runner takes `command`, else `action`, exactly as written.
      std::string command = records::text_field(step, "command");
      if (command.empty()) command = records::text_field(step, "action");
      if (command == "close_tab" || command == "sleep" || engine::is_named_system_command(command)) continue;
      items.push_back("命令: " + text::prefix(command, kShownChars));
    } else if (engine::step_group(type) == engine::StepGroup::data) {
      items.push_back("SQL: " + text::prefix(text::trim(records::text_field(step, "sql")), kShownChars));
    } else if (type == "scraper") {
      const std::string sql = text::trim(records::text_field(step, "sql"));
      if (!sql.empty()) items.push_back("SQL: " + text::prefix(sql, kShownChars));
    }
  }
  return items;
}

std::string consent_question(const std::string& task_name, const std::vector<std::string>& items) {
  std::string q = "AI 为《" + task_name + "》生成的一次性步骤会执行以下系统命令或 SQL：\n";
  for (const std::string& item : items) q += "\n" + item;
  q += "\n\n是否执行？";
  return q;
}

}  // namespace zelvo::assistant
