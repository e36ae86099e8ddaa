// db_input, sql_execute and the table store run through the task runner against a real
// SQLite database file over unixODBC ("{SQLite3}" driver, settings from db_config.json
// with a protected password). No display is used here: desktop input is unavailable
// (data_steps_desktop_test.cpp covers the screen-point paths under Xvfb).
//
// FakeWebData stands in for the browser layer's element access (fill, read, click,
// key press), which the DevTools client provides on the browser branch; the browser
// tests cover it against Chromium. Everything else here is real.
#include "data_steps/data_support.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine_test_support.hpp"
#include "rpa_engine/engine/task_runner.hpp"

#include <fstream>
#include <map>
#include <sstream>

namespace zelvo::test {
namespace {

// Keeps field values in a map keyed by selector. Reading or filling a selector without an entry
// throws, so a test must seed values before its step runs, even for a field that is only written
// to. Clicks and key presses do nothing.
class FakeWebData : public rpa_engine::WebDataAccess {
 public:
  void fill(rpa_engine::BrowserTab&, const std::string& selector, const std::string& value) override {
    if (!values.count(selector)) throw std::runtime_error("no element matches " + selector);
    values[selector] = value;
    fills.push_back(value);
  }
  std::string read_value(rpa_engine::BrowserTab&, const std::string& selector) override {
    const auto it = values.find(selector);
    if (it == values.end()) throw std::runtime_error("no element matches " + selector);
    return it->second;
  }
  void click_at(rpa_engine::BrowserTab&, double, double) override {}
  void press(rpa_engine::BrowserTab&, const std::string&) override {}

  std::map<std::string, std::string> values;
  std::vector<std::string> fills;
};

// Holds the separator and braces of ODBC connection strings, a quote, an SQL comment marker and
// non-ASCII text, so a password that is not escaped properly has many ways to show up.
const std::string kPassword = "Pw;{S3cr3t}'--口令";

// SetUp writes the settings and tables, use_web() optionally adds the browser side, run() executes
// steps, and db_ reads the outcome back without going through ODBC.
class DataStepsTest : public ::testing::Test {
 protected:
  DataStepsTest() : db_(fixture_.dir.path() / "work.db"), options_(data_options(fixture_.dir.path())) {}

  void SetUp() override {
    // No Secret Service and no desktop: the password key is a file in the test folder.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Takes the same options_ that the steps get, so both sides name the same key folder for the
    // protected password.
    write_db_config(fixture_.app.paths().db_config_path, db_.path(), kPassword, options_);
    // Table is an SQL keyword and needs its brackets. The hostile values below try to drop or
    // empty keep, so its single row tells whether one of them ran as SQL.
    db_.exec(
        "CREATE TABLE people(id INTEGER, name TEXT);"
        "CREATE TABLE [Table](ID TEXT, Status INTEGER);"
        "CREATE TABLE audit(v TEXT, tag TEXT);"
        "CREATE TABLE keep(x TEXT); INSERT INTO keep VALUES ('untouched');");
    rpa_engine::DesktopDevices::Options desktop;
    // This socket does not exist, so input stays unavailable even on a machine with a display. The
    // tests of missing desktop input depend on that, which is why it is asserted below.
    desktop.display = "unix:/nonexistent-zelvo-display";
    desktop.use_accessibility = false;
    devices_ = std::make_shared<rpa_engine::DesktopDevices>(desktop);
    ASSERT_FALSE(devices_->input_available());
  }

  // Call this before run(), which hands options_ to the executors. The web path needs both parts
  // set here: element access in options_ and a browser with an open tab in the engine.
  void use_web() {
    web_ = std::make_shared<FakeWebData>();
    options_.web = web_;
    browser_ = std::make_shared<FakeBrowser>();
    browser_->add_tab("https://erp.example.test/orders", "订单");
    engine_.browser = browser_;
  }

  // Runs the steps as one task, with params available to them as {name} variables. The executors
  // are emptied and registered again on each call, so changes to options_ between runs take
  // effect. The log is cleared too, so a test that needs the lines of several runs must save them
  // in between.
  void run(Json steps, Json params = Json::object()) {
    engine_.executors = {};
    rpa_engine::register_data_executors(engine_.executors, devices_, options_);
    RemoteRunContext remote;
    remote.ws_task_params = std::move(params);
    fixture_.app.set_remote_run(remote);
    fixture_.app.clear_log();
    rpa_engine::run_process(engine_, fixture_.app,
                        std::vector<Json>{Json{{"name", "数据任务"}, {"steps", std::move(steps)}}});
  }

  bool has_line(const std::string& l) const { return fixture_.has_line(l); }
  std::string log_text() const {
    std::string all;
    for (const auto& l : fixture_.lines()) all += l + "\n";
    return all;
  }

  // The entries of extra are written last, so one with the same key replaces a default such as
  // wait.
  static Json step(const std::string& type, const std::string& sql, Json extra = Json::object()) {
    Json s = {{"type", type}, {"sql", sql}, {"wait", 0}};
    for (const auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }

  // Declared before db_ and options_ because both are built from its folder; it is also destroyed
  // after them.
  AppFixture fixture_;
  SqliteFile db_;
  rpa_engine::DataStepOptions options_;
  std::shared_ptr<rpa_engine::DesktopDevices> devices_;
  std::shared_ptr<FakeWebData> web_;
  std::shared_ptr<FakeBrowser> browser_;
  rpa_engine::Engine engine_;
};

TEST_F(DataStepsTest, NoRowOrNullFirstColumnFailsAndLeavesDataVarUnset) {
  db_.insert("INSERT INTO people VALUES (1, ?)", {std::nullopt});
  run(Json::array({step("db_input", "SELECT name FROM people WHERE id = 99", {{"data_var", "v"}, {"bind_var", "a"}}),
                   step("db_input", "SELECT name FROM people WHERE id = 1", {{"data_var", "v"}, {"bind_var", "b"}}),
                   step("db_input", "   ", {{"bind_var", "c"}})}));
  // The missing id 99 and the NULL name of id 1 give this warning. The blank third statement fails
  // without it, so the count is 2 although three steps settle as False.
  EXPECT_EQ(fixture_.count("      ⚠️ 数据库查询结果为空。"), 2) << log_text();
  EXPECT_TRUE(has_line("    🗄️ [步1] 数据库提数并准备注入...")) << log_text();
  for (const char* v : {"a", "b", "c"})
    EXPECT_TRUE(has_line(std::string("    🌟 状态结算 -> [") + v + "] = False")) << log_text();
  EXPECT_EQ(log_text().find("数据结算"), std::string::npos) << log_text();
}

TEST_F(DataStepsTest, FetchedValueGoesToMemoryWithBoundVariablesAndLineBreaksKept) {
  db_.insert("INSERT INTO people VALUES (7, ?)", {"张三丰 😀 O'Brien"});
  // The comment ends at its line: the query after it runs.
  const std::string sql = "-- 按编号取姓名\nSELECT name FROM people\nWHERE id = {pid}";
  // A variable holding SQL stays a value: it matches no id.
  run(Json::array({step("db_input", sql, {{"data_var", "who"}, {"bind_var", "ok"}}),
                   step("db_input", "SELECT name FROM people WHERE id = {evil}", {{"bind_var", "evil_ok"}})}),
      Json{{"pid", "7"}, {"evil", "7 OR 1=1"}});
  // The dots are part of the line and follow even a text this short; they do not mean that
  // something was cut.
  EXPECT_TRUE(has_line("      ✅ 提取数据: [张三丰 😀 O'Brien...]")) << log_text();
  EXPECT_TRUE(has_line("      ✅ 数据已提取到内存。")) << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [ok] = True")) << log_text();
  EXPECT_TRUE(has_line("    🌟 数据结算 -> [who] = [张三丰 😀 O'Brien...]")) << log_text();
  // Pasted into the text, the condition would read id = 7 OR 1=1 and fetch the row. Bound as one
  // value it equals no id, so the step fails.
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [evil_ok] = False")) << log_text();
}

TEST_F(DataStepsTest, ExtractedValueLineShowsItsFirstThirtyCharacters) {
  // Thirty Chinese characters and then XYZ, 33 in all. Each Chinese character takes three bytes in
  // UTF-8, so a cut at thirty bytes would leave only ten of them.
  const std::string forty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十XYZ";
  db_.insert("INSERT INTO people VALUES (3, ?)", {forty});
  run(Json::array({step("db_input", "  SELECT name FROM people WHERE id = {pid}  ", {{"data_var", "v"}})}),
      Json{{"pid", "3"}});
  EXPECT_TRUE(has_line("      ✅ 提取数据: [一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十...]")) << log_text();
}

TEST_F(DataStepsTest, PasteAtCoordinatesWithoutDesktopInputSaysNothingWasPasted) {
  db_.insert("INSERT INTO people VALUES (1, ?)", {"值"});
  // A y of 0 still counts as a coordinate. The paste cannot happen, but the fetched value is
  // stored in v all the same.
  run(Json::array({step("db_input", "SELECT name FROM people", {{"x", 100}, {"y", 0}, {"data_var", "v"}})}));
  EXPECT_TRUE(has_line("      ⚠️ 桌面输入不可用，未能粘贴至坐标 (100.0, 0.0)，数据仅保存在内存。")) << log_text();
  EXPECT_EQ(log_text().find("模拟粘贴至坐标"), std::string::npos) << log_text();
  EXPECT_TRUE(has_line("    🌟 数据结算 -> [v] = [值...]")) << log_text();
}

TEST_F(DataStepsTest, UnfilledValIsRefusedAndNothingRuns) {
  db_.insert("INSERT INTO [Table] VALUES (?, 0)", {"A"});
  const std::string update = "UPDATE [Table] SET Status=1 WHERE ID='{VAL}'";
  // Three ways to leave {VAL} unfilled: no source at all, a screen point that cannot be copied
  // from, and a marker inside a line comment. The last is refused as well, and Status would be 2
  // had it run.
  run(Json::array({step("sql_execute", update, {{"bind_var", "plain"}}),
                   step("sql_execute", update, {{"x", 10}, {"y", 10}, {"bind_var", "no_input"}}),
                   step("sql_execute", "UPDATE [Table] SET Status=2 -- {VAL}\nWHERE ID='A'", {{"bind_var", "c"}})}));
  EXPECT_EQ(fixture_.count("      ⚠️ 警告: SQL中存在未替换的 {VAL}，已终止执行该SQL。"), 3) << log_text();
  EXPECT_TRUE(has_line("    ⚙️ [步1] 动态 SQL 执行...")) << log_text();
  EXPECT_TRUE(has_line("      ⚠️ 桌面输入不可用，未能从坐标 (10.0, 10.0) 复制数据。")) << log_text();
  EXPECT_EQ(log_text().find("正在执行"), std::string::npos) << log_text();
  EXPECT_EQ(db_.rows("SELECT Status FROM [Table]")[0][0], "0");
}

TEST_F(DataStepsTest, WebValueOBrienUpdatesItsRowThroughTheDefaultTemplate) {
  use_web();
  // The step names its selector without the #, and the element is looked up as #name. The blanks
  // around the value must go before it is bound, or the WHERE would match no row.
  web_->values["#name"] = "  O'Brien  ";
  db_.insert("INSERT INTO [Table] VALUES (?, 0)", {"O'Brien"});
  db_.insert("INSERT INTO [Table] VALUES (?, 0)", {"Other"});
  run(Json::array({step("sql_execute", "UPDATE [Table] SET Status=1 WHERE ID='{VAL}'",
                        {{"selector", "name"}, {"data_var", "val"}, {"bind_var", "ok"}})}));
  // This line is for the reader only: run as written, the quote in O'Brien would end the literal
  // and the statement would fail.
  EXPECT_TRUE(has_line("      ▶️ 正在执行: UPDATE [Table] SET Status=1 WHERE ID='O'Brien'...")) << log_text();
  EXPECT_TRUE(has_line("      ✅ 动态 SQL 执行成功！")) << log_text();
  EXPECT_TRUE(has_line("    🌟 数据结算 -> [val] = [O'Brien...]")) << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [ok] = True")) << log_text();
  const auto rows = db_.rows("SELECT ID, Status FROM [Table] ORDER BY ID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Cells{"O'Brien", "1"}));
  EXPECT_EQ(rows[1], (Cells{"Other", "0"}));
}

// Covers quotes that close a literal, comment markers, text that looks like the steps' own
// placeholders or an ODBC parameter mark, a line break and non-ASCII text. A new entry must not
// begin or end with a blank, because the web path trims its values and the comparison would then
// fail.
const std::vector<std::string> kHostile = {
    "'; DROP TABLE keep; --",
    "a' OR '1'='1",
    "Robert'); DELETE FROM keep;--",
    "/* 注释 */ x */",
    "-- 行注释",
    "{VAL} {COL1} {name} ?",
    "\"dq\" [br] N'x'",
    "line1\nline2",
    "百分号%与下划线_\\反斜杠",
    "全角；分号’引号 😀🚀",
};

TEST_F(DataStepsTest, HostileAndChineseValuesAreStoredByteForByte) {
  use_web();
  Json steps = Json::array();
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    web_->values["#v" + std::to_string(i)] = kHostile[i];
    // {VAL} stands here without quotes, a form that must bind like the quoted one. The tag puts a
    // variable inside a literal: with n set to x'y it is stored as web-x'y.
    steps.push_back(step("sql_execute", "INSERT INTO audit(v, tag) VALUES ({VAL}, 'web-{n}')",
                         {{"selector", "v" + std::to_string(i)}}));
  }
  run(steps, Json{{"n", "x'y"}});
  EXPECT_EQ(fixture_.count("      ✅ 动态 SQL 执行成功！"), static_cast<long>(kHostile.size())) << log_text();

  // The first row is the header and is not stored, so the success count equals the number of
  // hostile values.
  db::Rows rows = {{"值", "标签"}};
  for (const auto& v : kHostile) rows.push_back({v, "表格"});
  EXPECT_TRUE(rpa_engine::execute_custom_table_sql(fixture_.app, "INSERT INTO audit(v, tag)\nVALUES ('{COL1}', {COL2})",
                                               Json::object(), rows, options_));
  EXPECT_TRUE(has_line("      ✅ 自定义 SQL 批量入库完成，成功 " + std::to_string(kHostile.size()) + " 行。"))
      << log_text();

  std::vector<Cells> expected;
  for (const auto& v : kHostile) expected.push_back({v, "web-x'y"});
  for (const auto& v : kHostile) expected.push_back({v, "表格"});
  // Rows come back in the order of insertion, web values first. The entry that holds {VAL} and
  // {COL1} returns as written, so text that was filled in is not searched for placeholders again.
  EXPECT_EQ(db_.rows("SELECT v, tag FROM audit ORDER BY rowid"), expected);
  EXPECT_EQ(db_.rows("SELECT x FROM keep"), (std::vector<Cells>{{"untouched"}}));

  // A fetched hostile value reaches the web field unchanged.
  web_->values["#target"] = "";
  // The lowest rowid with this tag belongs to the first hostile value, hence the comparison with
  // kHostile[0]. #target was seeded with an empty text because the fake throws on an unknown
  // selector.
  run(Json::array({step("db_input", "SELECT v FROM audit WHERE tag = '表格' ORDER BY rowid LIMIT 1",
                        {{"selector", "target"}})}));
  EXPECT_TRUE(has_line("      ✅ 已填入网页元素 #target")) << log_text();
  ASSERT_EQ(web_->fills.size(), 1u);
  EXPECT_EQ(web_->fills[0], kHostile[0]);
}

TEST_F(DataStepsTest, TableStoreSkipsEmptyRowsAndReportsRowErrors) {
  // Of these four rows the first is the header and the third has only empty cells, so two are
  // stored. The skipped row does not count as an error: the call still returns true.
  const db::Rows rows = {{"编号", "名称"}, {"1", "甲"}, {"", ""}, {"3", "丙"}};
  EXPECT_TRUE(rpa_engine::execute_custom_table_sql(fixture_.app, "INSERT INTO audit(v, tag) VALUES ('{COL1}', '{COL2}')",
                                               Json::object(), rows, options_));
  EXPECT_TRUE(has_line("      ✅ 自定义 SQL 批量入库完成，成功 2 行。")) << log_text();
  EXPECT_EQ(db_.rows("SELECT v, tag FROM audit ORDER BY rowid"), (std::vector<Cells>{{"1", "甲"}, {"3", "丙"}}));

  // Placeholders are bound where the text says: N'…' literals with doubled quotes are
  // one parameter each; those in comments stay; the line comment ends at its line.
  fixture_.app.clear_log();
  EXPECT_TRUE(rpa_engine::execute_custom_table_sql(
      fixture_.app, "INSERT INTO audit(v, tag) -- {COL2}\nVALUES (N'前缀{COL1}', 'it''s {COL2}') /* {COL1} */",
      Json::object(), db::Rows{{"h1", "h2"}, {"9", "壬"}}, options_));
  // Two rows are already there, so the new one has rowid 3. Its cells 9 and 壬 became 前缀9 and it's
  // 壬, with the doubled quote reduced to one.
  EXPECT_EQ(db_.rows("SELECT v, tag FROM audit WHERE rowid = 3"), (std::vector<Cells>{{"前缀9", "it's 壬"}}));
  // Goes back to the two rows of the first call, which the final count of 2 relies on.
  db_.exec("DELETE FROM audit WHERE rowid = 3");

  fixture_.app.clear_log();
  // {COL5} stays as written and the database refuses the statement, row by row.
  EXPECT_FALSE(rpa_engine::execute_custom_table_sql(fixture_.app, "INSERT INTO audit(v, tag) VALUES ({COL1}, {COL5})",
                                                Json::object(), rows, options_));
  // Both data rows fail, yet the batch runs to its end and logs its summary once, with 0 rows
  // stored.
  EXPECT_EQ(fixture_.count("      ✅ 自定义 SQL 批量入库完成，成功 0 行。"), 1) << log_text();
  const std::string all = log_text();
  // The statement is cut after thirty characters, which falls in the middle of VALUES.
  EXPECT_NE(all.find("      ❌ 行入库报错 [INSERT INTO audit(v, tag) VALU...]: "), std::string::npos) << all;
  EXPECT_EQ(db_.rows("SELECT count(*) FROM audit")[0][0], "2");

  fixture_.app.clear_log();
  // With a header and no data rows there is nothing to store: the call returns false and does not
  // even log the summary.
  EXPECT_FALSE(rpa_engine::execute_custom_table_sql(fixture_.app, "INSERT INTO audit VALUES ('{COL1}', '')",
                                                Json::object(), db::Rows{{"header"}}, options_));
  EXPECT_TRUE(fixture_.lines().empty());
}

TEST_F(DataStepsTest, StatementErrorsCarryTheDriverText) {
  // Without a placeholder the statement passes the {VAL} check and fails only in the database. "no
  // such table" is SQLite's own wording, so finding it in the log shows that the driver's message
  // is passed on.
  run(Json::array({step("sql_execute", "UPDATE no_such_table SET a = 1", {{"bind_var", "ok"}})}));
  const std::string all = log_text();
  EXPECT_NE(all.find("  ⚠️ [步1] 执行报错，强制记为失败: "), std::string::npos) << all;
  EXPECT_NE(all.find("no such table"), std::string::npos) << all;
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [ok] = False")) << all;
}

TEST_F(DataStepsTest, DamagedSettingsFileFailsTheStep) {
  // Replaces the settings from SetUp with JSON that breaks off after a key. The temporary stream
  // closes at the end of this statement, so the text is in the file before run() starts.
  std::ofstream(fixture_.app.paths().db_config_path) << "{\"driver\": ";
  run(Json::array({step("db_input", "SELECT 1", {{"bind_var", "ok"}})}));
  EXPECT_NE(log_text().find("  ⚠️ [步1] 执行报错，强制记为失败: "), std::string::npos) << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [ok] = False")) << log_text();
}

TEST_F(DataStepsTest, WebPathWithoutTheWebModuleFailsClearly) {
  // Sets up the browser by hand instead of through use_web(), which would also supply the element
  // access. With a tab open and a row to fetch, that access is the one thing the step lacks.
  browser_ = std::make_shared<FakeBrowser>();
  browser_->add_tab("https://erp.example.test/", "ERP");
  engine_.browser = browser_;
  db_.insert("INSERT INTO people VALUES (1, ?)", {"x"});
  run(Json::array({step("db_input", "SELECT name FROM people", {{"selector", "field"}, {"bind_var", "ok"}})}));
  EXPECT_TRUE(has_line("  ⚠️ [步1] 执行报错，强制记为失败: 网页数据模块尚未就绪，无法读写网页元素")) << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [ok] = False")) << log_text();
}

TEST_F(DataStepsTest, PasswordNeverReachesALogLine) {
  // The stored file holds the password only in protected form.
  std::ifstream in(fixture_.app.paths().db_config_path);
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str().find("S3cr3t"), std::string::npos) << stored.str();

  db_.insert("INSERT INTO people VALUES (1, ?)", {"ok"});
  run(Json::array({step("db_input", "SELECT name FROM people")}));
  // Saved here because the next run() clears the log; the final search has to cover the lines of
  // successful and failed runs alike.
  std::string all = log_text();

  // A database the driver cannot open: every error path logs, none shows the password.
  write_db_config(fixture_.app.paths().db_config_path, "/nonexistent-zelvo-folder/sub/db.sqlite", kPassword, options_);
  run(Json::array({step("db_input", "SELECT 1"), step("sql_execute", "UPDATE keep SET x = 'y'")}));
  all += log_text();
  fixture_.app.clear_log();
  // The data row is needed: a table with only its header logs nothing, so the connection error
  // would not appear.
  EXPECT_FALSE(rpa_engine::execute_custom_table_sql(fixture_.app, "INSERT INTO audit VALUES ('{COL1}', '')", Json::object(),
                                                db::Rows{{"h"}, {"v"}}, options_));
  all += log_text();

  // These three checks come first because the search below would also pass on a log without any
  // error lines.
  EXPECT_NE(all.find("  ⚠️ [步1] 执行报错，强制记为失败: "), std::string::npos) << all;
  EXPECT_NE(all.find("  ⚠️ [步2] 执行报错，强制记为失败: "), std::string::npos) << all;
  EXPECT_NE(all.find("      ❌ 数据库连接或执行失败: "), std::string::npos) << all;
  // Parts are searched for as well as the whole, since escaping or shortening could break up the
  // full password and still leave a piece readable.
  for (const std::string& part : {kPassword, std::string("S3cr3t"), std::string("口令")})
    EXPECT_EQ(all.find(part), std::string::npos) << part << " in:\n" << all;
}

}  // namespace
}  // namespace zelvo::test
