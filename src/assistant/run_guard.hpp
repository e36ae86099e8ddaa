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
// and for a scraper step that stores its rows. The command is the one the runner runs
// (rpa_engine::system_step_command), whole, with control and invisible format characters made
// visible (see visible_text). Empty: the steps may run at once.
std::vector<std::string> steps_needing_consent(const Json& steps);

// The text with every character that would hide or move what follows made visible: line
// breaks, tabs and other control characters as their control pictures ("␊", "␉", …), and
// direction overrides, zero-width and other invisible format characters as "⟨U+202E⟩".
std::string visible_text(const std::string& text);

inline constexpr const char* kConsentTitle = "确认执行 AI 生成的步骤";
inline constexpr std::size_t kConsentShownChars = 500;  // of each item in the summary
// The question shown before such a run: the task name and one summary line per item, an item
// longer than kConsentShownChars cut there with a mark that says so; when anything was cut,
// every item follows whole under "完整内容：". Plain text.
std::string consent_question(const std::string& task_name, const std::vector<std::string>& items);

}  // namespace zelvo::assistant
