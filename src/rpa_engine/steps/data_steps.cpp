/*
 * Carries a single value between a database statement and a page element or screen point, in
 * either direction. One step queries first and then delivers the value; the other reads the value
 * first and then runs its statement with it. Both prefer a selector on an attached page, then a
 * non-zero point, which is reached through the page if there is one and through desktop input
 * otherwise. At a point the shared clipboard is the carrier, so the order of filling or clearing
 * it, clicking and pressing keys matters. Exceptions from the helpers are not caught here and
 * reach the caller of the step.
 */
#include "rpa_engine/steps/data_steps.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "db/data_access.hpp"
#include "db/db_settings.hpp"
#include "db/sql_binder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace zelvo::rpa_engine {

namespace {

using platform::Point;

// Throws with the field name and its content instead of falling back to 0, because a silent 0
// could turn a mistyped point into "no point given".
double number(const Json& step, const char* key) {
  const auto v = records::number_field(step, key, 0.0);
  if (!v || !std::isfinite(*v))
    throw std::invalid_argument(std::string("字段 ") + key + " 不是有效的数字: " + text::py_str(records::field(step, key)));
  return *v;
}

// The point counts as absent only when x and y are both 0; (0, 500) is a valid target.
struct DataFields {
  std::string sql;  // trimmed; runtime placeholders are bound later
  std::string selector;
  double x = 0, y = 0;
};

// Reads the coordinates even when a selector will be used, so a malformed x or y fails the step
// before any database or page access.
DataFields read_fields(StepContext& ctx) {
  DataFields f;
  f.sql = text::trim(records::text_field(ctx.step, "sql"));
  f.selector = ctx.process_selector(records::text_field(ctx.step, "selector"));
  f.x = number(ctx.step, "x");
  f.y = number(ctx.step, "y");
  return f;
}

// Callers dereference ctx.browser.page after this check, so an attached browser without a current
// page has to count as no page.
bool on_web_page(const StepContext& ctx) { return ctx.browser.attached() && ctx.browser.page != nullptr; }

// Called only in branches where on_web_page holds, so steps that use the desktop or just memory
// run without a web module.
WebDataAccess& web_access(const DataStepOptions& options) {
  if (!options.web) throw std::runtime_error("网页数据模块尚未就绪，无法读写网页元素");
  return *options.web;
}

// Drops the fraction and clamps before the cast, since converting a double outside the range of
// int is undefined. 12.9 becomes 12, -3.7 becomes -3 and 5e12 becomes 1000000000.
Point pixels(double x, double y) {
  return {static_cast<int>(std::clamp(std::trunc(x), -1e9, 1e9)), static_cast<int>(std::clamp(std::trunc(y), -1e9, 1e9))};
}

// Statement text for a log line: values shown in place of their placeholders, line
// breaks shown as blanks so the line stays one line.
std::string shown(const db::BoundSql& bound, std::size_t n) {
  // Works on a copy of the display text; the statement that is executed keeps its line breaks.
  std::string s = bound.display;
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return text::prefix(s, n);
}

db::DbSettings settings(StepContext& ctx, const DataStepOptions& options) {
  return db::load_db_settings(ctx.app.paths().db_config_path, options.secrets);
}

// Drops the result of ctx.sleep. Unlike the wait at the start of a step, this pause does not end
// the step, so a click is still followed by its key press.
void pause(StepContext& ctx, double seconds) { ctx.sleep(seconds); }

}  // namespace

// Success means that a value was fetched. The result is built before delivery and is also returned
// when desktop input is unavailable, so later steps can still use the data.
StepResult db_input_step(StepContext& ctx, DesktopDevices& devices, const DataStepOptions& options) {
  if (ctx.wait > 0 && ctx.sleep(ctx.wait)) return {};
  const DataFields f = read_fields(ctx);
  ctx.log("    🗄️ [步" + std::to_string(ctx.n) + "] 数据库提数并准备注入...");
  if (f.sql.empty()) return {};

  // Line breaks stay: a "--" comment ends at its line, as the author wrote it.
  const db::BoundSql bound = db::bind_sql(f.sql, db::runtime_lookup(ctx.vars));
  const db::FirstCell cell = db::query_first_value(settings(ctx, options), bound, options.connect);
  // Tests for a missing value, not for an empty one: an empty string goes on to delivery.
  if (!cell.value) {
    ctx.log("      ⚠️ 数据库查询结果为空。");
    return {};
  }
  const std::string value = *cell.value;
  StepResult result{true, Json(value)};
  ctx.log("      ✅ 提取数据: [" + text::prefix(value, 30) + "...]");

  // With a selector but no page, control falls through to the point, and with no point either the
  // value is only returned in the result.
  if (!f.selector.empty() && on_web_page(ctx)) {
    web_access(options).fill(*ctx.browser.page, f.selector, value);
    ctx.log("      ✅ 已填入网页元素 " + f.selector);
  } else if (f.x != 0 || f.y != 0) {
    const std::string where = "(" + text::py_float(f.x) + ", " + text::py_float(f.y) + ")";
    if (on_web_page(ctx)) {
      WebDataAccess& web = web_access(options);
      // The clipboard is filled before the click so that the paste can follow as soon as the
      // target has had 0.3 s to take the focus.
      devices.set_clipboard(value);
      web.click_at(*ctx.browser.page, f.x, f.y);
      pause(ctx, 0.3);
      web.press(*ctx.browser.page, "Control+v");
    } else if (devices.input_available()) {
      devices.set_clipboard(value);
      const Point p = pixels(f.x, f.y);
      devices.move_to(p);
      devices.click(p);
      pause(ctx, 0.3);
      devices.send_keys("{Ctrl}v");
    } else {
      // Nothing can be pasted without desktop input: say so instead of claiming it.
      ctx.log("      ⚠️ 桌面输入不可用，未能粘贴至坐标 " + where + "，数据仅保存在内存。");
      return result;
    }
    ctx.log("      ✅ 模拟粘贴至坐标 " + where);
  } else {
    ctx.log("      ✅ 数据已提取到内存。");
  }
  return result;
}

// Reads the value first, then checks, binds and executes the statement. The value read is stored
// in the result before the check, so a refused statement still returns it, but without success.
StepResult sql_execute_step(StepContext& ctx, DesktopDevices& devices, const DataStepOptions& options) {
  if (ctx.wait > 0 && ctx.sleep(ctx.wait)) return {};
  const DataFields f = read_fields(ctx);
  ctx.log("    ⚙️ [步" + std::to_string(ctx.n) + "] 动态 SQL 执行...");
  if (f.sql.empty()) return {};

  std::string value;
  if (!f.selector.empty() && on_web_page(ctx)) {
    value = text::trim(web_access(options).read_value(*ctx.browser.page, f.selector));
  } else if (f.x != 0 || f.y != 0) {
    if (on_web_page(ctx)) {
      WebDataAccess& web = web_access(options);
      // Cleared first, so that a copy that fetches nothing yields an empty value instead of older
      // clipboard text, which would end up in the statement.
      devices.clear_clipboard();
      web.click_at(*ctx.browser.page, f.x, f.y);
      pause(ctx, 0.3);
      web.press(*ctx.browser.page, "Control+c");
      // Gives the target time to answer the copy command before the clipboard is read.
      pause(ctx, 0.5);
      value = text::trim(devices.clipboard_text());
    } else if (devices.input_available()) {
      devices.clear_clipboard();
      const Point p = pixels(f.x, f.y);
      devices.move_to(p);
      devices.click(p);
      pause(ctx, 0.3);
      devices.send_keys("{Ctrl}c");
      pause(ctx, 0.5);
      value = text::trim(devices.clipboard_text());
    } else {
      ctx.log("      ⚠️ 桌面输入不可用，未能从坐标 (" + text::py_float(f.x) + ", " + text::py_float(f.y) +
              ") 复制数据。");
    }
  }

  StepResult result;
  // Stays unset when nothing was read, which keeps "no value" apart from an empty string in the
  // check and the binding below.
  std::optional<std::string> read;
  if (!value.empty()) {
    read = value;
    result.data = Json(value);
  }
  // Has to come before binding and execution: with the placeholder unfilled, a condition in the
  // statement would compare against something other than the intended value.
  if (db::val_unfilled(f.sql, ctx.vars, read)) {
    ctx.log("      ⚠️ 警告: SQL中存在未替换的 {VAL}，已终止执行该SQL。");
    return result;
  }
  const db::BoundSql bound = db::bind_sql(f.sql, db::value_lookup(ctx.vars, read));
  ctx.log("      ▶️ 正在执行: " + shown(bound, 50) + "...");
  db::execute_and_commit(settings(ctx, options), bound, options.connect);
  ctx.log("      ✅ 动态 SQL 执行成功！");
  // Reached only when execute_and_commit returned without throwing.
  result.success = true;
  return result;
}

// Only the connection and secret options are passed on; options.web plays no part here.
bool execute_custom_table_sql(AppContext& app, const std::string& sql_template, const Json& runtime_vars,
                              const db::Rows& rows, const DataStepOptions& options) {
  db::TableStoreOptions store;
  store.connect = options.connect;
  store.secrets = options.secrets;
  return db::execute_custom_table_sql(
      app.paths().db_config_path, sql_template, runtime_vars, rows,
      [&app](const std::string& line) { app.write_log(line); }, store);
}

// Both executors share ownership of the devices and of one constant copy of the options, so these
// live as long as the registry keeps either executor.
void register_data_executors(ExecutorRegistry& registry, std::shared_ptr<DesktopDevices> devices,
                             DataStepOptions options) {
  if (!devices) devices = std::make_shared<DesktopDevices>();
  auto opts = std::make_shared<const DataStepOptions>(std::move(options));
  registry.add("db_input", [devices, opts](StepContext& ctx) { return db_input_step(ctx, *devices, *opts); });
  registry.add("sql_execute", [devices, opts](StepContext& ctx) { return sql_execute_step(ctx, *devices, *opts); });
}

// Built once on the first call, so the returned reference stays valid for later callers. A new
// step starts with an empty selector and the point (0, 0), which means no target: db_input then
// just keeps its value in memory.
const std::vector<StepKind>& data_step_kinds() {
  using Input = StepFieldSpec::Input;
  using Value = StepFieldSpec::Value;
  // The coordinates of a data step convert one by one (a screen point may be half given).
  static const std::vector<StepKind> kinds = {
      {.type = "db_input",
       .group = StepGroup::data,
       .title = "数据库提数注入",
       .runs_sql = true,
       .fields = {{"sql", "SQL查询:", 0, Input::Sql, Value::Sql},
                  {"selector", "目标ID:"},
                  {"x", "(或按坐标) X:", 1, Input::Entry, Value::Real},
                  {"y", "Y:", 1, Input::Entry, Value::Real}},
       .action = "fetch_and_input",
       .wait = 1.5,
       .new_fields = {{"sql", "SELECT TOP 1 [Field] FROM [Table]"}, {"selector", ""}, {"x", 0}, {"y", 0}}},
      {.type = "sql_execute",
       .group = StepGroup::data,
       .title = "取值执行SQL",
       .runs_sql = true,
       .fields = {{"sql", "执行SQL:", 0, Input::Sql, Value::Sql},
                  {"selector", "取值源ID(可选):"},
                  {"x", "(或按坐标) X:", 1, Input::Entry, Value::Real},
                  {"y", "Y:", 1, Input::Entry, Value::Real}},
       .action = "fetch_and_sql",
       .wait = 1.5,
       .new_fields = {{"sql", "UPDATE [Table] SET Status=1 WHERE ID='{VAL}'"}, {"selector", ""}, {"x", 0}, {"y", 0}}},
  };
  return kinds;
}

}  // namespace zelvo::rpa_engine
