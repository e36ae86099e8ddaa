/*
 * Holds the fixed tables behind the step editor's look and turns step records into row titles,
 * input widths and new records. A title joins a symbol from here with text from the engine's
 * description of the type, so a type must be known in both places. The add buttons name their
 * types as plain strings, which are looked up in the engine when a record is made. The tables are
 * built on first use and only read afterwards.
 */
#include "gui/step_presentation.hpp"

#include "core/records.hpp"
#include "core/step_form.hpp"
#include "rpa_engine/engine/step_kinds.hpp"

#include <map>
#include <stdexcept>
#include <utility>

namespace zelvo::gui {

namespace {

using Key = std::pair<std::string_view, std::string_view>;

// Null for a type not in the table, which step_row_title turns into the unknown title. A new step
// type therefore needs an entry here as well as a description in the engine.
const char* symbol_of(std::string_view type) {
  static const std::map<std::string_view, const char*> symbols = {
      {"mouse", "🌐"},        {"keyboard", "⌨️"},         {"clear", "🧹"},           {"desktop_mouse", "🖥️"},
      {"desktop_keyboard", "⌨️🖥️"}, {"desktop_ocr", "👁️🖥️"}, {"scraper", "📊"},     {"clipboard", "📋"},
      {"ocr", "👁️"},          {"db_input", "🗄️"},        {"sql_execute", "⚙️"},      {"set_variable", "🟧"},
      {"jump", "🟪"},         {"system", "⚙️"},
  };
  const auto it = symbols.find(type);
  return it == symbols.end() ? nullptr : it->second;
}

}  // namespace

std::string step_row_title(const Json& step) {
  const std::string type = records::step_type(step);
  const StepKind* kind = rpa_engine::find_step_kind(type);
  const std::string title = forms::step_title(kind, step);
  const char* symbol = symbol_of(type);
  if (title.empty() || !symbol) return "❓ 未知动作";
  return std::string(symbol) + " " + title;
}

// The pair of type and key wins over the key alone, and 100 is the fallback. So "selector" is 80
// wide in an "ocr" row but 150 in a "mouse" row, and "sql" is 350 in a "scraper" row and 320
// elsewhere.
int field_width(std::string_view type, std::string_view key) {
  // Widths that differ from the field's usual one.
  static const std::map<Key, int> by_type = {
      {{"set_variable", "selector"}, 200}, {{"ocr", "selector"}, 80},   {{"db_input", "selector"}, 120},
      {{"sql_execute", "selector"}, 120},  {{"scraper", "sql"}, 350},
  };
  static const std::map<std::string_view, int> by_key = {
      {"wait", 40},          {"retry", 30},     {"retry_wait", 35}, {"bind_var", 80}, {"data_var", 80},
      {"url", 200},          {"selector", 150}, {"x", 45},          {"y", 45},        {"key", 150},
      {"condition_var", 100}, {"target_step", 50}, {"sql", 320},    {"table_id", 120}, {"next_btn", 120},
      {"max_pages", 40},     {"x1", 40},        {"y1", 40},         {"x2", 40},       {"y2", 40},
      {"topic", 100},        {"command", 250},
  };
  if (const auto it = by_type.find(Key{type, key}); it != by_type.end()) return it->second;
  if (const auto it = by_key.find(key); it != by_key.end()) return it->second;
  return 100;
}

const std::vector<AddButton>& add_buttons() {
  // The order matters: StepEditor::add_step picks a button by its index here, so index 10 is the
  // desktop clear button. That one adds an ordinary "desktop_keyboard" step with its key preset,
  // and is the only entry with changes.
  static const std::vector<AddButton> all = {
      {"+Web鼠标", false, 65, "", "", 0, "mouse", {}},
      {"+Web键盘", false, 65, "", "", 0, "keyboard", {}},
      {"+Web清空", false, 65, "#CD5C5C", "", 0, "clear", {}},
      {"+Web表抓取", false, 75, "#1f538d", "", 0, "scraper", {}},
      {"+网页OCR", false, 70, "#8B008B", "", 0, "ocr", {}},
      {"+检测元素", false, 60, "#FF8C00", "", 15, "set_variable", {}},
      {"+条件跳转", false, 70, "#4B0082", "", 0, "jump", {}},
      {"+提数注入", false, 70, "#228B22", "", 0, "db_input", {}},
      {"+取值执SQL", false, 80, "#DC143C", "", 0, "sql_execute", {}},
      {"⚙️ +系统指令", true, 80, "#A0522D", "#8B4513", 0, "system", {}},
      {"🧹 +桌面清空", true, 80, "#CD5C5C", "#8B0000", 0, "desktop_keyboard", {{"key", "{Clear}"}}},
      {"🖥️ +桌面鼠标", true, 80, "#1B998B", "#147268", 0, "desktop_mouse", {}},
      {"🖥️ +桌面键盘", true, 80, "#1B998B", "#147268", 0, "desktop_keyboard", {}},
      {"🖥️ +桌面全屏/局部OCR", true, 140, "#1B998B", "#147268", 0, "desktop_ocr", {}},
      {"+全局框选剪贴", true, 95, "#B8860B", "", 15, "clipboard", {}},
  };
  return all;
}

Json add_button_record(const AddButton& button) {
  const StepKind* kind = rpa_engine::find_step_kind(button.type);
  // A button whose type the engine does not describe is a mistake in the table above, not a user
  // error, hence the logic_error.
  if (!kind) throw std::logic_error("no description of step type " + button.type);
  return forms::new_step(*kind, button.changes);
}

}  // namespace zelvo::gui
