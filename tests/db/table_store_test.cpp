// The table store: one connection, one transaction, rows bound to {COLn}.
#include "db/sqlite_fixture.hpp"
#include "platform/files.hpp"
#include "db/table_store.hpp"

#include "core/config.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zelvo::db {
namespace {

const Json kNoVars = Json::object();

// The function from fn() holds a pointer to this object, so the Logged must stay in place and
// outlive each call made through it.
struct Logged {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// The first row is the header and is not stored. The row of two empty cells adds to skipped but
// not to failed, and leaves no log line, so three data rows give count 2, skipped 1 and the
// summary as the whole log. {day} comes from the variables and is the same in both stored rows.
TEST(TableStore, HeaderThreeRowsOneEmptyStoresTwo) {
  test::SqliteDb db;
  db.exec("CREATE TABLE orders (no TEXT, customer TEXT, day TEXT);");
  const Rows rows = {{"单号", "客户"}, {"A1", "张三"}, {"", ""}, {"A2", "O'Brien"}};
  Logged log;
  const TableStoreResult r =
      store_table(db.connection_string(), "INSERT INTO orders VALUES ('{COL1}', '{COL2}', '{day}')",
                  Json{{"day", "周一"}}, rows, log.fn());
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(log.lines, std::vector<std::string>{"      ✅ 自定义 SQL 批量入库完成，成功 2 行。"});
  EXPECT_EQ(db.single("SELECT group_concat(no || '/' || customer || '/' || day, ',') FROM orders"),
            "A1/张三/周一,A2/O'Brien/周一");
}

// Table x does not exist, so a statement that did run would leave an error in the log. The empty
// log shows that both calls end before any SQL and without the summary line.
TEST(TableStore, NoRowsOrOnlyTheHeaderDoNothing) {
  test::SqliteDb db;
  Logged log;
  EXPECT_FALSE(store_table(db.connection_string(), "INSERT INTO x VALUES ({COL1})", kNoVars, {}, log.fn()).stored);
  EXPECT_FALSE(
      store_table(db.connection_string(), "INSERT INTO x VALUES ({COL1})", kNoVars, {{"h"}}, log.fn()).stored);
  EXPECT_TRUE(log.lines.empty());
}

// Rows of two cells have nothing for {COL5}, so the placeholder reaches SQLite as written and is a
// syntax error there. Each row fails by itself, and the summary still follows with 0 rows, which
// makes three lines for two rows.
TEST(TableStore, ColumnBeyondTheRowFailsEachRowWithTheDatabaseError) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (a TEXT, b TEXT);");
  const Rows rows = {{"h1", "h2"}, {"a", "b"}, {"c", "d"}};
  Logged log;
  const TableStoreResult r =
      store_table(db.connection_string(), "INSERT INTO t VALUES ('{COL1}', {COL5})", kNoVars, rows, log.fn());
  EXPECT_FALSE(r.stored);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.failed, 2);
  ASSERT_EQ(log.lines.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    // rfind with position 0 can match only at the start, so a result of 0 means the line begins
    // with this text.
    EXPECT_EQ(log.lines[i].rfind("      ❌ 行入库报错 [INSERT INTO t VALUES ('", 0), 0u) << log.lines[i];
    EXPECT_NE(log.lines[i].find("...]: [HY000]"), std::string::npos) << log.lines[i];
    EXPECT_NE(log.lines[i].find("syntax error"), std::string::npos) << log.lines[i];
  }
  EXPECT_EQ(log.lines[2], "      ✅ 自定义 SQL 批量入库完成，成功 0 行。");
  EXPECT_EQ(db.single("SELECT count(*) FROM t"), "0");
}

TEST(TableStore, AFailingRowDoesNotStopTheOthers) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (a TEXT PRIMARY KEY);");
  // The second x breaks the primary key, while the x before it and the y after it are kept: count
  // 2, failed 1.
  const Rows rows = {{"h"}, {"x"}, {"x"}, {"y"}};
  Logged log;
  const TableStoreResult r = store_table(db.connection_string(), "INSERT INTO t VALUES ({COL1})", kNoVars, rows, log.fn());
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.failed, 1);
  ASSERT_EQ(log.lines.size(), 2u);
  // The logged statement shows the cell put in without quotes, as (x). It is a text for the
  // reader; run as SQL, it would name a column x and not the value.
  EXPECT_EQ(log.lines.front().rfind("      ❌ 行入库报错 [INSERT INTO t VALUES (x)...]: ", 0), 0u) << log.lines.front();
  EXPECT_NE(log.lines.front().find("UNIQUE constraint failed"), std::string::npos) << log.lines.front();
  EXPECT_EQ(db.single("SELECT group_concat(a) FROM t"), "x,y");
}

// Each value goes through three kinds of placeholder: the whole of an N'' literal, the middle of a
// longer literal, and bare without quotes. The statement also starts with a comment line and has
// bracketed names, which the search for placeholders has to get past.
TEST(TableStore, HostileValuesAreStoredByteForByteAndChangeNothingElse) {
  test::SqliteDb db;
  db.exec("CREATE TABLE victims (name TEXT); INSERT INTO victims VALUES ('keep1'), ('keep2');"
          "CREATE TABLE [items] ([v] TEXT, [note] TEXT, [raw] TEXT);");
  // Each value holds something that means more than text to some layer: quotes, comment marks and
  // semicolons to SQL, ? to parameter binding, {COL1} to the placeholder replacement. A cell that
  // reads {COL1} has to be stored as those six characters and not be filled in a second time.
  const std::vector<std::string> hostile = {
      "O'Brien",
      "''",
      "'; DROP TABLE victims; --",
      "x'); DELETE FROM victims; --",
      "Robert'); DROP TABLE victims;--",
      "/* open comment",
      "*/ DELETE FROM victims; /*",
      "-- line comment",
      "N'x'",
      "N''); DELETE FROM victims; --",
      "[bracket]]",
      "\"dq\"\"",
      "?",
      "?, ?",
      "{COL1}",
      "{VAL}",
      "\\'",
      "%_%",
      "line1\nline2\r\n",
      "中文'😀",
      "\t ",
      "; DROP TABLE victims",
  };
  Rows rows = {{"v", "note", "raw"}};
  for (const std::string& h : hostile) rows.push_back({h, h, h});
  Logged log;
  const TableStoreResult r = store_table(
      db.connection_string(),
      "-- store the scraped rows\nINSERT INTO [items] ([v], [note], [raw])\nVALUES (N'{COL1}', 'note: {COL2} end', {COL3})",
      kNoVars, rows, log.fn());
  EXPECT_EQ(r.count, static_cast<int>(hostile.size())) << (log.lines.empty() ? "" : log.lines.front());
  const auto stored = db.rows("SELECT v, note, raw FROM items ORDER BY rowid");
  ASSERT_EQ(stored.size(), hostile.size());
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(stored[i][0], hostile[i]);
    EXPECT_EQ(stored[i][1], "note: " + hostile[i] + " end");
    EXPECT_EQ(stored[i][2], hostile[i]);
  }
  EXPECT_EQ(db.single("SELECT group_concat(name) FROM victims"), "keep1,keep2");
  // The schema table has one row for victims and one for items, as neither has a key that would
  // add an index. A dropped or added table would change the 2.
  EXPECT_EQ(db.single("SELECT count(*) FROM sqlite_master"), "2");
}

TEST(TableStore, ValuesOfEveryLengthGoThroughOneStatement) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (a TEXT, b TEXT);");
  // Short and empty values come after long ones on purpose: a length or buffer left over from the
  // row before would show up in them. The longest has 5,001 characters but 5,003 bytes, since 中
  // takes three bytes in UTF-8.
  const std::vector<std::string> values = {"", "a", std::string(100, 'x'), std::string(5000, 'y') + "中",
                                           "", std::string(70, 'z'), "😀"};
  Rows rows = {{"a", "b"}};
  // The constant k keeps a row with an empty first cell from being empty as a whole. Such rows are
  // skipped, and the count would then be 5 instead of 7.
  for (const std::string& v : values) rows.push_back({v, "k"});
  Logged log;
  EXPECT_EQ(store_table(db.connection_string(), "INSERT INTO t VALUES ({COL1}, {COL2})", kNoVars, rows, log.fn()).count,
            static_cast<int>(values.size()));
  const auto stored = db.rows("SELECT a FROM t ORDER BY rowid");
  ASSERT_EQ(stored.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(stored[i][0], values[i]) << i;
}

// Rows around and across the driver's batches: which row fails, where, and what is kept.
TEST(TableStore, AFailingRowInABatchIsReportedAsThatRowAndTheOthersAreStored) {
  struct Case {
    int rows;
    std::vector<int> failing;  // 1-based data rows that break the NOT NULL / UNIQUE rule
  };
  // The failing rows cover the only row, the first, a middle one, the last, two neighbours, and
  // several spread over a long run. The lists without failures check that nothing is reported for
  // sound rows.
  const std::vector<Case> cases = {
      {1, {1}}, {3, {}}, {5, {1}}, {5, {3}}, {5, {5}}, {5, {2, 3}}, {999, {}}, {1001, {1000, 1001}}, {2500, {1, 1001, 2500}},
  };
  for (const Case& c : cases) {
    test::SqliteDb db;
    db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL CHECK (v <> 'bad'), n TEXT);");
    // With this key already in the table, even the first failing odd row is a duplicate. Without
    // it, the first "taken" would be stored and the counts would be off by one.
    db.exec("INSERT INTO t VALUES ('taken', 'x', '');");
    Rows rows = {{"k", "v", "n"}};
    // The set sorts the row numbers, and the loop over the log lines below relies on that: errors
    // are expected in row order.
    std::set<int> failing(c.failing.begin(), c.failing.end());
    // The header is rows[0], so data row r is rows[r]. With {5, {2, 3}}, row 2 becomes k2 with the
    // value bad and row 3 becomes taken with a good value.
    for (int r = 1; r <= c.rows; ++r) {
      const bool bad = failing.count(r) > 0;
      // Failing rows alternate between a duplicate key and a refused value.
      rows.push_back({bad && r % 2 ? "taken" : "k" + std::to_string(r), bad && r % 2 == 0 ? "bad" : "值😀" + std::to_string(r), ""});
    }
    Logged log;
    const TableStoreResult res =
        store_table(db.connection_string(), "INSERT INTO t VALUES ({COL1}, {COL2}, {COL3})", kNoVars, rows, log.fn());
    const std::string label = std::to_string(c.rows) + " rows";
    EXPECT_EQ(res.count, c.rows - static_cast<int>(failing.size())) << label;
    EXPECT_EQ(res.failed, static_cast<int>(failing.size())) << label;
    ASSERT_EQ(log.lines.size(), failing.size() + 1) << label;
    std::size_t line = 0;
    for (const int r : failing) {
      const std::string& l = log.lines[line++];
      const std::string key = r % 2 ? "taken" : "k" + std::to_string(r);
      EXPECT_EQ(l.rfind("      ❌ 行入库报错 [INSERT INTO t VALUES (" + text::prefix(key, 30), 0), 0u) << label << ": " << l;
      EXPECT_NE(l.find(r % 2 ? "UNIQUE constraint failed" : "CHECK constraint failed"), std::string::npos) << l;
    }
    EXPECT_EQ(log.lines.back(), "      ✅ 自定义 SQL 批量入库完成，成功 " + std::to_string(res.count) + " 行。");
    // Every other row is there once, in order, with its text and its empty cell.
    const auto stored = db.rows("SELECT k, v, n FROM t WHERE k <> 'taken' ORDER BY rowid");
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(res.count)) << label;
    // at counts stored rows while r counts input rows, and it moves on only for rows that were due
    // to be stored. With rows 2 and 3 of 5 failing, r = 1, 4, 5 are compared with stored rows 0,
    // 1, 2.
    std::size_t at = 0;
    for (int r = 1; r <= c.rows; ++r) {
      if (failing.count(r)) continue;
      EXPECT_EQ(stored[at][0], "k" + std::to_string(r));
      EXPECT_EQ(stored[at][1], "值😀" + std::to_string(r));
      // An empty cell has to come back as empty text; an optional without a value would not be
      // equal to this.
      EXPECT_EQ(stored[at][2], std::optional<std::string>(""));
      ++at;
    }
  }
}

// Rows whose bound statement differs (a placeholder with no cell stays as written) and
// rows with values too long for the batch buffers keep their order among the others.
TEST(TableStore, MixedStatementsAndLongValuesKeepTheRowOrder) {
  test::SqliteDb db;
  // seq grows with each insert, so sorting by it gives the order in which the rows were really
  // run.
  db.exec("CREATE TABLE t (seq INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT, b TEXT);");
  Rows rows = {{"a", "b"}};
  std::vector<std::string> expect;
  for (int r = 0; r < 40; ++r) {
    // Rows 3, 10, 17, 24, 31 and 38 get a long value, each of its own length (4,004 to 4,039), so
    // two long rows that changed places would be noticed. Row 24 is also one of the rows without a
    // second cell and so combines both special cases.
    std::string a = r % 7 == 3 ? std::string(4001 + r, 'L') : "短" + std::to_string(r);
    if (r % 5 == 4) {
      rows.push_back({a});  // no second cell: {COL2} stays, and 'x{COL2}' is a literal
      expect.push_back(a + "|x{COL2}");
    } else {
      rows.push_back({a, "b" + std::to_string(r)});
      expect.push_back(a + "|xb" + std::to_string(r));
    }
  }
  Logged log;
  const TableStoreResult res =
      store_table(db.connection_string(), "INSERT INTO t (a, b) VALUES ({COL1}, 'x{COL2}')", kNoVars, rows, log.fn());
  EXPECT_EQ(res.count, 40) << (log.lines.empty() ? "" : log.lines.front());
  const auto stored = db.rows("SELECT a || '|' || b FROM t ORDER BY seq");
  ASSERT_EQ(stored.size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(stored[i][0], expect[i]) << i;
}

// An update that matches no row is not an error, as with one row at a time; no row runs twice.
TEST(TableStore, UpdatesMatchingNoRowCountAsStoredAndRunOnce) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (k TEXT, hits INTEGER); INSERT INTO t VALUES ('a', 0), ('b', 0);");
  // The key a comes twice and b once, hence a2 and b1; a row run a second time would raise a
  // number. zz and yy match nothing and still count, so count is the number of statements that ran
  // without error, not of rows changed.
  const Rows rows = {{"k"}, {"a"}, {"zz"}, {"b"}, {"a"}, {"yy"}};
  Logged log;
  const TableStoreResult r =
      store_table(db.connection_string(), "UPDATE t SET hits = hits + 1 WHERE k = {COL1}", kNoVars, rows, log.fn());
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(db.single("SELECT group_concat(k || hits) FROM t"), "a2,b1");
}

TEST(TableStore, ReadsTheSettingsFileAndLogsItsErrors) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (a TEXT);");
  const std::filesystem::path cfg = db.dir() / "db_config.json";
  // The same options go to the save and to both runs, so what the save writes with them can be
  // read back. The key folder lies inside the test's own directory.
  TableStoreOptions o;
  o.secrets.key_dir = db.dir() / "keys";
  o.secrets.use_secret_service = false;
  save_db_settings(cfg, db.settings(), o.secrets);
  Logged log;
  EXPECT_TRUE(execute_custom_table_sql(cfg, "INSERT INTO t VALUES ({COL1})", kNoVars, {{"h"}, {"1"}}, log.fn(), o));
  EXPECT_EQ(db.single("SELECT a FROM t"), "1");

  platform::atomic_write_file(cfg, "{damaged", 0644);
  // Emptied so that the size check below counts the lines of the second run alone.
  log.lines.clear();
  EXPECT_FALSE(execute_custom_table_sql(cfg, "INSERT INTO t VALUES ({COL1})", kNoVars, {{"h"}, {"2"}}, log.fn(), o));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("      ❌ 数据库连接或执行失败: 数据库配置文件 ", 0), 0u) << log.lines[0];
}

// A failed connection leaves one line and no summary, unlike failed rows, which are followed by a
// summary with 0. The password is set only so that the last check has something to look for in the
// driver's message.
TEST(TableStore, ConnectionErrorIsLoggedWithoutThePassword) {
  DbSettings s;
  s.driver = "{No Such Driver}";
  s.pwd = "top-secret-pw";
  Logged log;
  const TableStoreResult r =
      store_table(build_connection_string(s), "INSERT INTO t VALUES ({COL1})", kNoVars, {{"h"}, {"1"}}, log.fn());
  EXPECT_FALSE(r.stored);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("      ❌ 数据库连接或执行失败: ", 0), 0u) << log.lines[0];
  EXPECT_EQ(log.lines[0].find("top-secret-pw"), std::string::npos) << log.lines[0];
}

}  // namespace
}  // namespace zelvo::db
