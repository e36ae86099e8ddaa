#include "assistant/run_guard.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "rpa_engine/browser/command_catalogue.hpp"
#include "rpa_engine/engine/step_kinds.hpp"

#include <cstdio>

namespace zelvo::assistant {

namespace {

constexpr std::size_t kShownNameChars = 100;

// Characters that show nothing themselves but hide, reorder or break the text around them.
bool is_invisible_format(char32_t c) {
  return c == 0xAD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

std::string code_point_mark(char32_t c) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "⟨U+%04X⟩", static_cast<unsigned>(c));
  return buffer;
}

// The first `limit` characters with a mark that says how long the whole text is.
std::string shown(const std::string& item, std::size_t limit, bool& cut) {
  const std::size_t length = text::length(item);
  if (length <= limit) return item;
  cut = true;
  return text::prefix(item, limit) + "…［已截断：共 " + std::to_string(length) + " 个字符，完整内容见下方］";
}

}  // namespace

std::string visible_text(const std::string& input) {
  std::string out;
  for (char32_t c : text::to_u32(text::make_valid_utf8(input))) {
    if (c < 0x20)
      out += text::to_utf8(static_cast<char32_t>(0x2400 + c));  // the control pictures block
    else if (c == 0x7F)
      out += "␡";
    else if ((c >= 0x80 && c < 0xA0) || is_invisible_format(c))
      out += code_point_mark(c);
    else
      out += text::to_utf8(c);
  }
  return out;
}

std::vector<std::string> steps_needing_consent(const Json& steps) {
  std::vector<std::string> items;
  if (!steps.is_array()) return items;
  for (const Json& step : steps) {
    if (!step.is_object()) continue;  // the runner skips what is no step record
    const StepKind* kind = rpa_engine::find_step_kind(records::step_type(step));
    if (!kind) continue;  // the runner refuses a type it does not know
    if (kind->group == StepGroup::system) {
      const std::string command = rpa_engine::system_step_command(step);
      if (command == "close_tab" || command == "sleep" || rpa_engine::is_named_system_command(command)) continue;
      items.push_back("命令: " + visible_text(command));
    } else if (kind->runs_sql) {
      // A data step always runs its SQL; a table scraper stores its rows only with one.
      const std::string sql = text::trim(records::text_field(step, "sql"));
      if (kind->group == StepGroup::data || !sql.empty()) items.push_back("SQL: " + visible_text(sql));
    }
  }
  return items;
}

std::string consent_question(const std::string& task_name, const std::vector<std::string>& items) {
  bool cut = false;
  std::string q = "AI 为《" + shown(visible_text(task_name), kShownNameChars, cut) +
                  "》生成的一次性步骤会执行以下系统命令或 SQL：\n";
  // Items from other callers are made visible here too (visible_text changes nothing twice).
  for (const std::string& item : items) q += "\n" + shown(visible_text(item), kConsentShownChars, cut);
  if (cut) {
    q += "\n\n完整内容：\n";
    if (text::length(task_name) > kShownNameChars) q += "\n任务名: " + visible_text(task_name);
    for (const std::string& item : items) q += "\n" + visible_text(item);
  }
  q += "\n\n是否执行？";
  return q;
}

}  // namespace zelvo::assistant
