// db_input and sql_execute with a web field on a real headless Chromium (the DevTools
// field access the program uses) and a real SQLite database file over unixODBC with the
// "{SQLite3}" driver; the page is read back through the DevTools client and the table
// with the SQLite library.
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "data_steps/data_support.hpp"
#include "rpa_engine/browser/cdp_page_access.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

namespace zelvo::test {
namespace {

// Runs database-backed steps against a live form and compares both sides afterwards. The fixture
// gives each test its own database file, browser tab and runner, and completes the step options,
// web access included, before it registers the executors with them. A test then seeds rows, runs a
// step wrapped by on_form, and checks the log lines, the page through field() or a script, and the
// changed rows through updated_ids().
class DataWebBrowser : public ::testing::Test {
 protected:
  // Declared first because db and options take their paths from its temporary folder. Members are
  // destroyed in reverse order, so the folder outlives the open database.
  RunFixture fx;
  SqliteFile db{fx.dir.path() / "work.db"};
  rpa_engine::DataStepOptions options = data_options(fx.dir.path());
  // Both are optional because SetUp fills them last. TearDown also runs after a SetUp that failed,
  // and then closes only what was opened.
  std::optional<cdp::Browser> browser;
  std::optional<cdp::Page> form;

  void SetUp() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    write_db_config(fx.app.paths().db_config_path, db.path(), "pw", options);
    // Table is an SQL keyword, so the name has to stand in brackets in each statement that uses
    // it.
    db.exec("CREATE TABLE src(id INTEGER, val TEXT); CREATE TABLE [Table](ID TEXT, Status INTEGER);");
    // No case selects A1. It is there to show that an update stays on the one row whose ID was
    // read from the page.
    db.insert("INSERT INTO [Table] VALUES (?, 0)", {"A1"});
    db.insert("INSERT INTO [Table] VALUES (?, 0)", {"O'Brien"});
    db.insert("INSERT INTO [Table] VALUES (?, 0)", {"标签文本"});

    rpa_engine::DesktopDevices::Options desktop;
    // A display that does not exist, together with accessibility turned off, keeps these steps
    // away from a real desktop.
    desktop.display = "unix:/nonexistent-zelvo-display";
    desktop.use_accessibility = false;
    options.web = rpa_engine::make_cdp_web_data_access();
    rpa_engine::register_data_executors(fx.engine.executors, std::make_shared<rpa_engine::DesktopDevices>(desktop), options);
    fx.engine.browser = rpa_engine::make_cdp_page_connector();
    fx.engine.debug_port = Chromium::shared().port();

    browser = cdp::Browser::connect(Chromium::shared().port());
    form = browser->new_page();
    form->navigate(FixtureServer::shared().url("glue/form.html"));
  }

  void TearDown() override {
    // The browser is shared between tests, so the tab has to be closed before disconnecting or it
    // would stay open for the next one.
    if (form) form->close();
    if (browser) browser->disconnect();
  }

  Json field(const std::string& selector) const {
    // The selector travels as an argument, so it needs no quoting inside the script. A missing
    // element gives null, which differs from an empty field.
    return form->evaluate("(s) => { const e = document.querySelector(s); return e ? e.value : null; }", selector);
  }

  std::vector<std::string> updated_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : db.rows("SELECT ID FROM [Table] WHERE Status = 1 ORDER BY ID")) ids.push_back(*r[0]);
    return ids;
  }
};

Json on_form(Json step) {
  step["url"] = "glue/form.html";
  step["wait"] = 0;
  return step;
}

TEST_F(DataWebBrowser, DbInputFillsTheFieldWithTheFetchedValueUnchanged) {
  const std::vector<std::string> values = {
      "张三的订单 №42",
      "'); DROP TABLE src; -- \"<script>alert(1)</script>\" \\ ${x} {VAL}",
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    // Leaves one row with id 1 per round, so the query cannot return the value of the round
    // before.
    db.exec("DELETE FROM src");
    db.insert("INSERT INTO src VALUES (1, ?)", {values[i]});
    const auto lines = fx.run(Json::array({on_form({{"type", "db_input"},
                                                    {"sql", "SELECT val FROM src WHERE id = 1"},
                                                    {"selector", "#name"},
                                                    {"data_var", "got"}})}));
    EXPECT_TRUE(has_line(lines, "      ✅ 已填入网页元素 #name")) << joined(lines);
    EXPECT_EQ(field("#name"), values[i]);
    // The page's own scripts saw the input.
    EXPECT_EQ(form->evaluate("() => document.getElementById('events').textContent"), std::to_string(i + 1));
  }
  // The table still exists with its single row, so the DROP TABLE text was handled as data.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM src").at(0).at(0), "1");
}

TEST_F(DataWebBrowser, SqlExecuteReadsTheElementIntoValAndUpdatesThatRow) {
  struct Case {
    const char* selector;
    const char* id;  // the row expected to be updated
  };
  // An input's value (scrolled into view from below the fold), and a span's visible text,
  // trimmed.
  for (const Case c : {Case{"#code", "O'Brien"}, Case{"#label", "标签文本"}}) {
    SCOPED_TRACE(c.selector);
    // Clears the row marked in the previous round, so updated_ids() reports this round alone.
    db.exec("UPDATE [Table] SET Status = 0");
    const auto lines = fx.run(Json::array({on_form({{"type", "sql_execute"},
                                                    {"sql", "UPDATE [Table] SET Status=1 WHERE ID='{VAL}'"},
                                                    {"selector", c.selector},
                                                    {"data_var", "read"}})}));
    EXPECT_TRUE(has_line(lines, "      ✅ 动态 SQL 执行成功！")) << joined(lines);
    // The log puts dots after the value even when it is short, as in [read] = [O'Brien...].
    EXPECT_TRUE(has_line(lines, std::string("[read] = [") + c.id + "...]")) << joined(lines);
    EXPECT_EQ(updated_ids(), std::vector<std::string>{c.id});
  }
}

TEST_F(DataWebBrowser, ASelectorMatchingTwoElementsFailsTheStep) {
  db.insert("INSERT INTO src VALUES (1, ?)", {"新值"});
  auto lines = fx.run(Json::array({on_form({{"type", "db_input"}, {"sql", "SELECT val FROM src"}, {"selector", ".dup"}})}));
  EXPECT_TRUE(has_line(lines, "执行报错，强制记为失败: 选择器 .dup 匹配到 2 个元素")) << joined(lines);
  EXPECT_FALSE(has_line(lines, "已填入网页元素")) << joined(lines);
  // Neither of the two fields was written: they still hold their initial values, in document
  // order.
  EXPECT_EQ(form->evaluate("() => Array.from(document.querySelectorAll('.dup'), e => e.value).join(',')"), "一,二");

  lines = fx.run(Json::array({on_form(
      {{"type", "sql_execute"}, {"sql", "UPDATE [Table] SET Status=1 WHERE ID='{VAL}'"}, {"selector", ".dup"}})}));
  EXPECT_TRUE(has_line(lines, "执行报错，强制记为失败: 选择器 .dup 匹配到 2 个元素")) << joined(lines);
  // The element is read before the SQL runs, so the failed lookup leaves all three rows at Status
  // 0.
  EXPECT_TRUE(updated_ids().empty());
}

TEST_F(DataWebBrowser, AMissingElementFailsAfterItsWait) {
  db.insert("INSERT INTO src VALUES (1, ?)", {"值"});
  const auto lines =
      fx.run(Json::array({on_form({{"type", "db_input"}, {"sql", "SELECT val FROM src"}, {"selector", "#nowhere"}})}));
  // The 2000 ms belong to the search for the element and apply although on_form sets the step's
  // own wait to 0.
  EXPECT_TRUE(has_line(lines, "执行报错，强制记为失败: 等待 2000ms 后仍未找到元素: #nowhere")) << joined(lines);
}

}  // namespace
}  // namespace zelvo::test
