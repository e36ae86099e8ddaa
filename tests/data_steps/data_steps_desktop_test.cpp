// The screen-point paths of db_input and sql_execute under Xvfb: the value fetched over
// ODBC ("{SQLite3}" driver, real database file) is pasted into a Qt window's field
// through the real clipboard and XTest, and a value copied from the window fills {VAL}.
#include "data_steps/data_support.hpp"
#include "desktop_steps/desktop_support.hpp"

#include <cstdlib>

namespace zelvo::test {
namespace {

class DataStepsDesktopTest : public DesktopStepsFixture {
 protected:
  // fixture_ belongs to the base class, so its folder exists before db_ and options_ are built
  // from it.
  DataStepsDesktopTest() : db_(fixture_.dir.path() / "work.db"), options_(data_options(fixture_.dir.path())) {}

  void SetUp() override {
    ZELVO_REQUIRE_TEST_DISPLAY();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    SetUpDesktop({}, false);
    // A fatal assertion inside SetUpDesktop returns only from that function, so without this check
    // the set-up would go on with an unfinished desktop.
    if (HasFatalFailure()) return;
    write_db_config(fixture_.app.paths().db_config_path, db_.path(), "p@ss;word", options_);
    db_.exec("CREATE TABLE people(id INTEGER, name TEXT); CREATE TABLE [Table](ID TEXT, Status INTEGER);");
    rpa_engine::register_data_executors(engine_.executors, devices_, options_);
  }

  SqliteFile db_;
  rpa_engine::DataStepOptions options_;
};

TEST_F(DataStepsDesktopTest, FetchedValueIsPastedAtTheScreenPoint) {
  const std::string value = "李四 O'Brien; DROP TABLE people -- 😀";
  db_.insert("INSERT INTO people VALUES (3, ?)", {value});
  const platform::Point at = edit_.center();
  run(Json::array({Json{{"type", "db_input"}, {"sql", "SELECT name FROM people WHERE id = 3"},
                        {"x", at.x}, {"y", at.y}, {"wait", 0}, {"bind_var", "ok"}}}));
  EXPECT_EQ(text_reaching(value), value) << log_text();
  // The step logs coordinates as floating-point numbers, hence the added .0: a centre of 120, 80
  // reads (120.0, 80.0).
  EXPECT_TRUE(has_line("      ✅ 模拟粘贴至坐标 (" + std::to_string(at.x) + ".0, " + std::to_string(at.y) + ".0)"))
      << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [ok] = True")) << log_text();
}

TEST_F(DataStepsDesktopTest, ValueCopiedFromTheScreenFillsVal) {
  db_.insert("INSERT INTO [Table] VALUES (?, 0)", {"O'Brien"});
  db_.insert("INSERT INTO [Table] VALUES (?, 0)", {"Other"});
  window_->send("COPYTEXT O'Brien");
  // Waits for the window's answer before the step runs; otherwise the step could copy before the
  // new text is in place.
  ASSERT_TRUE(window_->wait_line("COPYTEXT", 3));
  const platform::Point at = copy_.center();
  run(Json::array({Json{{"type", "sql_execute"}, {"sql", "UPDATE [Table] SET Status=1 WHERE ID='{VAL}'"},
                        {"x", at.x}, {"y", at.y}, {"wait", 0}, {"data_var", "val"}}}));
  // The log shows the value written into the SQL, where its quote would end the literal early.
  // That the O'Brien row below still changes to 1 shows the value is bound, not run as this text.
  EXPECT_TRUE(has_line("      ▶️ 正在执行: UPDATE [Table] SET Status=1 WHERE ID='O'Brien'...")) << log_text();
  EXPECT_TRUE(has_line("      ✅ 动态 SQL 执行成功！")) << log_text();
  EXPECT_TRUE(has_line("    🌟 数据结算 -> [val] = [O'Brien...]")) << log_text();
  EXPECT_EQ(db_.rows("SELECT ID, Status FROM [Table] ORDER BY ID"),
            (std::vector<Cells>{{"O'Brien", "1"}, {"Other", "0"}}));
}

}  // namespace
}  // namespace zelvo::test
