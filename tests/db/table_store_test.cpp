// The table store: one connection, one transaction, rows bound to {COLn}.
#include "db/sqlite_fixture.hpp"
#include "platform/files.hpp"
#include "db/table_store.hpp"

#include "core/config.hpp"

#include <gtest/gtest.h>

namespace zelvo::db {
namespace {

const Json kNoVars = Json::object();

struct Logged {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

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

TEST(TableStore, NoRowsOrOnlyTheHeaderDoNothing) {
  test::SqliteDb db;
  Logged log;
  EXPECT_FALSE(store_table(db.connection_string(), "INSERT INTO x VALUES ({COL1})", kNoVars, {}, log.fn()).stored);
  EXPECT_FALSE(
      store_table(db.connection_string(), "INSERT INTO x VALUES ({COL1})", kNoVars, {{"h"}}, log.fn()).stored);
  EXPECT_TRUE(log.lines.empty());
}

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
  const Rows rows = {{"h"}, {"x"}, {"x"}, {"y"}};
  Logged log;
  const TableStoreResult r = store_table(db.connection_string(), "INSERT INTO t VALUES ({COL1})", kNoVars, rows, log.fn());
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.failed, 1);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines.front().rfind("      ❌ 行入库报错 [INSERT INTO t VALUES (x)...]: ", 0), 0u) << log.lines.front();
  EXPECT_NE(log.lines.front().find("UNIQUE constraint failed"), std::string::npos) << log.lines.front();
  EXPECT_EQ(db.single("SELECT group_concat(a) FROM t"), "x,y");
}

TEST(TableStore, HostileValuesAreStoredByteForByteAndChangeNothingElse) {
  test::SqliteDb db;
  db.exec("CREATE TABLE victims (name TEXT); INSERT INTO victims VALUES ('keep1'), ('keep2');"
          "CREATE TABLE [items] ([v] TEXT, [note] TEXT, [raw] TEXT);");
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
  EXPECT_EQ(db.single("SELECT count(*) FROM sqlite_master"), "2");
}

TEST(TableStore, ValuesOfEveryLengthGoThroughOneStatement) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (a TEXT, b TEXT);");
  const std::vector<std::string> values = {"", "a", std::string(100, 'x'), std::string(5000, 'y') + "中",
                                           "", std::string(70, 'z'), "😀"};
  Rows rows = {{"a", "b"}};
  for (const std::string& v : values) rows.push_back({v, "k"});
  Logged log;
  EXPECT_EQ(store_table(db.connection_string(), "INSERT INTO t VALUES ({COL1}, {COL2})", kNoVars, rows, log.fn()).count,
            static_cast<int>(values.size()));
  const auto stored = db.rows("SELECT a FROM t ORDER BY rowid");
  ASSERT_EQ(stored.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(stored[i][0], values[i]) << i;
}

TEST(TableStore, ReadsTheSettingsFileAndLogsItsErrors) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (a TEXT);");
  const std::filesystem::path cfg = db.dir() / "db_config.json";
  TableStoreOptions o;
  o.secrets.key_dir = db.dir() / "keys";
  o.secrets.use_secret_service = false;
  save_db_settings(cfg, db.settings(), o.secrets);
  Logged log;
  EXPECT_TRUE(execute_custom_table_sql(cfg, "INSERT INTO t VALUES ({COL1})", kNoVars, {{"h"}, {"1"}}, log.fn(), o));
  EXPECT_EQ(db.single("SELECT a FROM t"), "1");

  platform::atomic_write_file(cfg, "{damaged", 0644);
  log.lines.clear();
  EXPECT_FALSE(execute_custom_table_sql(cfg, "INSERT INTO t VALUES ({COL1})", kNoVars, {{"h"}, {"2"}}, log.fn(), o));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("      ❌ 数据库连接或执行失败: 数据库配置文件 ", 0), 0u) << log.lines[0];
}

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
