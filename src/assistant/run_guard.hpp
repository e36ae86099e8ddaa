#pragma once
// Which steps the AI wrote for a one-off run reach the shell or the database, so that the
// user sees them and confirms first. Browser commands of the catalogue, "close_tab" and
// "sleep" run at once.
#include "core/json.hpp"

#include <string>
#include <vector>

namespace zelvo::assistant {

// One line per step that needs the user's consent, in step order: "命令: {command line}" for a
// system step that is no named command, "SQL: {statement}" for a db_input or sql_execute step
// and for a scraper step that stores its rows. Empty: the steps may run at once.
std::vector<std::string> steps_needing_consent(const Json& steps);

inline constexpr const char* kConsentTitle = "确认执行 AI 生成的步骤";
// The question shown before such a run.
std::string consent_question(const std::string& task_name, const std::vector<std::string>& items);

}  // namespace zelvo::assistant
