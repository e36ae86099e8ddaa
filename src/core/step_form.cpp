#include "core/step_form.hpp"

#include "core/records.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zelvo::forms {

namespace {

using Kind = StepField::Kind;

std::string action_of(const Json& step) {
  const std::string a = records::text_field(step, "action");
  return a.empty() ? "click" : a;
}

// A field as the entry shows it: texts as stored, numbers in their stored form (100.0
// keeps its decimal part), absent or null -> the default.
std::string shown(const Json& step, const char* key, const std::string& def = {}) {
  const Json& v = records::field(step, key);
  if (v.is_null()) return def;
  if (v.is_string()) return v.get<std::string>();
  return text::py_str(v);
}

std::string text_of(const std::map<std::string, std::string>& texts, const std::string& key) {
  const auto it = texts.find(key);
  return it == texts.end() ? std::string() : it->second;
}

std::optional<double> real(const std::string& s) {
  auto v = text::py_float_parse(s);
  // A wait or coordinate of nan or inf cannot be stored in JSON; it falls back like text.
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

void add(std::vector<StepField>& out, const Json& step, const char* key, const char* label, int width, int line,
         const std::string& def = {}) {
  out.push_back(StepField{key, label, width, line, shown(step, key, def), Kind::Entry, {}});
}

void add_box(std::vector<StepField>& out, const Json& step, int line) {
  add(out, step, "x1", "", 40, line);
  add(out, step, "y1", "", 40, line);
  add(out, step, "x2", "", 40, line);
  add(out, step, "y2", "", 40, line);
}

Json templ(const char* type, const char* action, double wait, Json further, bool variables = true) {
  Json r = Json::object();
  r["type"] = type;
  r["action"] = action;
  r["wait"] = wait;
  for (auto it = further.begin(); it != further.end(); ++it) r[it.key()] = it.value();
  if (variables) {
    r["bind_var"] = "";
    r["data_var"] = "";
  }
  return r;
}

}  // namespace

std::string step_row_title(const Json& step) {
  const std::string type = records::step_type(step);
  const std::string action = action_of(step);
  if (type == "mouse") return "🌐 网页鼠标 " + action;
  if (type == "keyboard") return "⌨️ 网页按键 " + action;
  if (type == "clear") return "🧹 Web清空输入框";
  if (type == "desktop_mouse") return "🖥️ 桌面鼠标 " + action;
  if (type == "desktop_keyboard") return "⌨️🖥️ 桌面按键";
  if (type == "desktop_ocr") return "👁️🖥️ 桌面全屏/区域OCR";
  if (type == "scraper") return "📊 抓表格入库";
  if (type == "clipboard") return "📋 拖拽复制提取";
  if (type == "ocr") return "👁️ 网页截图识别提取";
  if (type == "db_input") return "🗄️ 数据库提数注入";
  if (type == "sql_execute") return "⚙️ 取值执行SQL";
  if (type == "set_variable") return "🟧 仅检测元素";
  if (type == "jump") return "🟪 条件/强制跳转";
  if (type == "system") return "⚙️ 系统引擎指令";
  return "❓ 未知动作";
}

std::vector<StepField> step_fields(const Json& step) {
  const std::string type = records::step_type(step);
  std::vector<StepField> f;
  add(f, step, "wait", "延时:", 40, 0, "0.5");
  add(f, step, "retry", "失败重试:", 30, 0, "0");
  add(f, step, "retry_wait", "重试间隔(秒):", 35, 0, "1");
  if (type != "jump") {
    add(f, step, "bind_var", "➡ 状态变量:", 80, 0);
    add(f, step, "data_var", "➡ 数据变量:", 80, 0);
  }
  if (type == "mouse" || type == "keyboard" || type == "clear") add(f, step, "url", "网址(可选):", 200, 0);
  if (type == "mouse" || type == "desktop_mouse") {
    add(f, step, "selector", "元素ID/控件名:", 150, 1);
    add(f, step, "x", "坐标 X:", 45, 1);
    add(f, step, "y", "Y:", 45, 1);
  } else if (type == "keyboard" || type == "desktop_keyboard" || type == "clear") {
    add(f, step, "selector", "目标ID/控件名:", 150, 1);
    if (type != "clear") add(f, step, "key", "按键/字符:", 150, 1);
  } else if (type == "set_variable") {
    add(f, step, "selector", "检测元素(存在=True):", 200, 1);
  } else if (type == "jump") {
    add(f, step, "condition_var", "若变量(留空代表无条件):", 100, 1);
    const std::string val = shown(step, "condition_val", "True") == "False" ? "False" : "True";
    f.push_back(StepField{"condition_val", "值 =", 0, 1, val, Kind::Choice, {}});
    add(f, step, "target_step", "时跳至第:", 50, 1);
    f.back().suffix = "步";
  } else if (type == "scraper") {
    f.push_back(StepField{"sql", "逐行入库SQL:", 350, 0, shown(step, "sql"), Kind::Sql, {}});
    add(f, step, "table_id", "表格元素ID:", 120, 1);
    add(f, step, "next_btn", "下一页选择器:", 120, 1);
    add(f, step, "max_pages", "最多翻页数:", 40, 1, "1");
  } else if (type == "ocr") {
    add(f, step, "selector", "元素ID:", 80, 1);
    add_box(f, step, 1);
    f[f.size() - 4].label = "截取范围(X1,Y1 到 X2,Y2):";
    add(f, step, "topic", "保存标题:", 100, 1, "识别数据");
  } else if (type == "desktop_ocr") {
    add_box(f, step, 1);
    f[f.size() - 4].label = "截取范围(X1,Y1 到 X2,Y2):";
    add(f, step, "topic", "保存标题:", 100, 1, "识别数据");
  } else if (type == "clipboard") {
    add_box(f, step, 1);
    f[f.size() - 4].label = "拖拽起点(X1,Y1):";
    f[f.size() - 2].label = "终点(X2,Y2):";
    add(f, step, "topic", "保存标题:", 100, 1, "识别数据");
  } else if (type == "db_input" || type == "sql_execute") {
    const bool input = type == "db_input";
    f.push_back(StepField{"sql", input ? "SQL查询:" : "执行SQL:", 320, 0, shown(step, "sql"), Kind::Sql, {}});
    add(f, step, "selector", input ? "目标ID:" : "取值源ID(可选):", 120, 1);
    add(f, step, "x", "(或按坐标) X:", 45, 1);
    add(f, step, "y", "Y:", 45, 1);
  } else if (type == "system") {
    std::string command = shown(step, "command");
    if (records::field(step, "command").is_null() && action_of(step) == "launch_chrome") command = "launch_chrome";
    f.push_back(StepField{"command", "指令内容(如 launch_chrome 或 calc):", 250, 1, command, Kind::Command, {}});
  }
  return f;
}

Json step_from_texts(const Json& loaded, const std::map<std::string, std::string>& texts) {
  Json r = loaded.is_object() ? loaded : Json::object();
  const std::string type = records::step_type(loaded);
  r["type"] = type;
  r["action"] = action_of(loaded);
  r["wait"] = real(text_of(texts, "wait")).value_or(0.5);
  // Retries 0..5 and their pause 0..60 s; a record without them keeps none while the row
  // shows the defaults, so files of steps without retries do not change.
  {
    const auto n = text::py_int(text_of(texts, "retry"));
    const long long retry = n ? std::clamp<long long>(*n, 0, 5) : 0;
    if (retry != 0 || (loaded.is_object() && loaded.contains("retry"))) r["retry"] = retry;
    const double pause = std::clamp(real(text_of(texts, "retry_wait")).value_or(1.0), 0.0, 60.0);
    if (pause != 1.0 || (loaded.is_object() && loaded.contains("retry_wait"))) r["retry_wait"] = pause;
  }

  auto trimmed = [&](const char* key) { r[key] = text::trim(text_of(texts, key)); };
  // Both values of a pair fall back to 0 when either does not convert.
  auto pair = [&](const char* a, const char* b) {
    const auto va = real(text_of(texts, a));
    const auto vb = real(text_of(texts, b));
    const bool ok = va && vb;
    r[a] = ok ? *va : 0.0;
    r[b] = ok ? *vb : 0.0;
  };
  auto each = [&](const char* key) { r[key] = real(text_of(texts, key)).value_or(0.0); };
  auto whole = [&](const char* key) {
    const auto v = text::py_int(text_of(texts, key));
    r[key] = v ? *v : 1;
  };

  if (type == "jump") {
    r.erase("bind_var");
    r.erase("data_var");
  } else {
    trimmed("bind_var");
    trimmed("data_var");
  }

  if (type == "mouse" || type == "keyboard" || type == "clear" || type == "desktop_mouse" ||
      type == "desktop_keyboard") {
    if (type == "mouse" || type == "keyboard" || type == "clear") trimmed("url");
    trimmed("selector");
    if (type == "mouse" || type == "desktop_mouse") pair("x", "y");
    if (type == "keyboard" || type == "desktop_keyboard") trimmed("key");
  } else if (type == "set_variable") {
    trimmed("selector");
  } else if (type == "jump") {
    trimmed("condition_var");
    r["condition_val"] = text_of(texts, "condition_val") == "False" ? "False" : "True";
    whole("target_step");
  } else if (type == "scraper") {
    r["sql"] = text::trim(sql_from_entry(text_of(texts, "sql")));
    trimmed("table_id");
    trimmed("next_btn");
    whole("max_pages");
  } else if (type == "ocr" || type == "desktop_ocr" || type == "clipboard") {
    if (type == "ocr") trimmed("selector");
    trimmed("topic");
    pair("x1", "y1");
    pair("x2", "y2");
  } else if (type == "db_input" || type == "sql_execute") {
    r["sql"] = text::trim(sql_from_entry(text_of(texts, "sql")));
    trimmed("selector");
    each("x");
    each("y");
  } else if (type == "system") {
    trimmed("command");
  }
  return r;
}

const std::vector<StepTemplate>& step_templates() {
  static const std::vector<StepTemplate> all = {
      {"+Web鼠标", false, 65, "", "", 0, templ("mouse", "click", 1.0, {{"url", ""}, {"selector", ""}, {"x", 0}, {"y", 0}})},
      {"+Web键盘", false, 65, "", "", 0, templ("keyboard", "keypress", 0.5, {{"url", ""}, {"selector", ""}, {"key", ""}})},
      {"+Web清空", false, 65, "#CD5C5C", "", 0, templ("clear", "clear_input", 0.5, {{"url", ""}, {"selector", ""}})},
      {"+Web表抓取", false, 75, "#1f538d", "", 0,
       templ("scraper", "extract_db", 2.0,
             {{"sql", ""}, {"table_id", "tdSearchResults"}, {"next_btn", "a:has-text('Next')"}, {"max_pages", 1}})},
      {"+网页OCR", false, 70, "#8B008B", "", 0,
       templ("ocr", "ocr_image", 2.0,
             {{"selector", ""}, {"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 0}, {"topic", "网页框选数据"}})},
      {"+检测元素", false, 60, "#FF8C00", "", 15, templ("set_variable", "check_exist", 0.5, {{"selector", ""}})},
      {"+条件跳转", false, 70, "#4B0082", "", 0,
       templ("jump", "goto", 0.1, {{"condition_var", ""}, {"condition_val", "True"}, {"target_step", 1}}, false)},
      {"+提数注入", false, 70, "#228B22", "", 0,
       templ("db_input", "fetch_and_input", 1.5,
             {{"sql", "SELECT TOP 1 [Field] FROM [Table]"}, {"selector", ""}, {"x", 0}, {"y", 0}})},
      {"+取值执SQL", false, 80, "#DC143C", "", 0,
       templ("sql_execute", "fetch_and_sql", 1.5,
             {{"sql", "UPDATE [Table] SET Status=1 WHERE ID='{VAL}'"}, {"selector", ""}, {"x", 0}, {"y", 0}})},
      {"⚙️ +系统指令", true, 80, "#A0522D", "#8B4513", 0, templ("system", "execute", 3.0, {{"command", "launch_chrome"}})},
      {"🧹 +桌面清空", true, 80, "#CD5C5C", "#8B0000", 0, templ("desktop_keyboard", "keypress", 0.5, {{"key", "{Clear}"}})},
      {"🖥️ +桌面鼠标", true, 80, "#1B998B", "#147268", 0,
       templ("desktop_mouse", "click", 1.0, {{"selector", ""}, {"x", 0}, {"y", 0}})},
      {"🖥️ +桌面键盘", true, 80, "#1B998B", "#147268", 0, templ("desktop_keyboard", "keypress", 0.5, {{"key", ""}})},
      {"🖥️ +桌面全屏/局部OCR", true, 140, "#1B998B", "#147268", 0,
       templ("desktop_ocr", "ocr_image", 2.0, {{"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 0}, {"topic", "桌面截图数据"}})},
      {"+全局框选剪贴", true, 95, "#B8860B", "", 15,
       templ("clipboard", "read_clipboard", 1.0, {{"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 0}, {"topic", "手动复制提取"}})},
  };
  return all;
}

std::vector<std::string> insert_positions(std::size_t count) {
  std::vector<std::string> out{"末尾"};
  for (std::size_t n = 1; n <= count; ++n) out.push_back("第 " + std::to_string(n) + " 步之前");
  return out;
}

std::size_t insert_index(const std::string& position, std::size_t count) {
  if (position == "末尾") return count;
  std::size_t i = 0;
  while (i < position.size() && !(position[i] >= '0' && position[i] <= '9')) ++i;
  if (i == position.size()) return count;
  std::size_t n = 0;
  while (i < position.size() && position[i] >= '0' && position[i] <= '9' && n <= count) {
    n = n * 10 + static_cast<std::size_t>(position[i] - '0');
    ++i;
  }
  if (n == 0) return 0;
  return n - 1 > count ? count : n - 1;
}

std::string sql_entry_text(const std::string& sql) {
  return text::replace_all(text::replace_all(sql, "\r\n", "\n"), "\n", "⏎");
}

std::string sql_from_entry(const std::string& entry) { return text::replace_all(entry, "⏎", "\n"); }

}  // namespace zelvo::forms
