// The table store against a real PostgreSQL server through Debian's psqlODBC driver
// ("{PostgreSQL Unicode}") on the suite's throw-away cluster (ZELVO_TEST_POSTGRES, libpq
// form "host=DIR port=N user=U dbname=D", set by scripts/test). Skipped without it.
#include "db/table_store.hpp"

#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include <unistd.h>

namespace zelvo::db {
namespace {

// The ODBC connection string of the cluster, or "" without one.
std::string pg_connection_string() {
  const char* env = std::getenv("ZELVO_TEST_POSTGRES");
  if (!env || !*env) return {};
  std::istringstream in(env);
  std::string word, host, port = "5432", user, db = "postgres";
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "host") host = value;
    if (key == "port") port = value;
    if (key == "user") user = value;
    if (key == "dbname") db = value;
  }
  return "DRIVER={PostgreSQL Unicode};Servername=" + host + ";Port=" + port + ";Database=" + db + ";UID=" + user + ";";
}

class TableStorePg : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_ = pg_connection_string();
    if (cs_.empty()) GTEST_SKIP() << "ZELVO_TEST_POSTGRES is not set (scripts/test starts a cluster)";
    ConnectOptions o;
    o.autocommit = true;
    admin_ = std::make_unique<Connection>(cs_, o);
    // One table per test process: the cases run side by side on one database.
    admin_->execute("DROP TABLE IF EXISTS " + table_);
    admin_->execute("CREATE TABLE " + table_ + " (seq SERIAL PRIMARY KEY, k TEXT UNIQUE, v TEXT NOT NULL CHECK (v <> 'bad'))");
    admin_->execute("INSERT INTO " + table_ + " (k, v) VALUES ('taken', 'x')");
  }
  void TearDown() override {
    if (admin_) admin_->execute("DROP TABLE IF EXISTS " + table_);
  }
  // The stored rows' "k=v" in insertion order, the first row left out.
  std::vector<std::string> stored() {
    const std::string all =
        admin_->query_first("SELECT coalesce(string_agg(k || '=' || v, ',' ORDER BY seq), '') FROM " + table_ +
                            " WHERE k <> 'taken'")
            .value.value_or("");
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
  }
  std::string insert(const std::string& values) const { return "INSERT INTO " + table_ + " (k, v) VALUES " + values; }
  const std::string table_ = "zelvo_store_" + std::to_string(::getpid());
  std::string cs_;
  std::unique_ptr<Connection> admin_;
};

// psqlODBC runs the sets of a parameter array one after another and, when one fails, takes
// back the whole execution: the rows before the failing one must still be stored.
TEST_F(TableStorePg, AFailingRowInABatchIsReportedAsThatRowAndTheOthersAreStored) {
  struct Case {
    int rows;
    std::vector<int> failing;  // 1-based data rows: odd ones a taken key, even ones a refused value
  };
  const std::vector<Case> cases = {{1, {1}}, {5, {}}, {5, {3}}, {5, {1, 5}}, {5, {2, 3}}, {1200, {7, 1001, 1200}}};
  for (const Case& c : cases) {
    SetUp();
    const std::set<int> failing(c.failing.begin(), c.failing.end());
    Rows rows = {{"k", "v"}};
    std::vector<std::string> want;
    for (int r = 1; r <= c.rows; ++r) {
      const bool bad = failing.count(r) > 0;
      const std::string k = bad && r % 2 ? "taken" : "k" + std::to_string(r);
      const std::string v = bad && r % 2 == 0 ? "bad" : "值'😀" + std::to_string(r);
      rows.push_back({k, v});
      if (!bad) want.push_back(k + "=" + v);
    }
    std::vector<std::string> log;
    const TableStoreResult res = store_table(cs_, insert("({COL1}, {COL2})"),
                                             Json::object(), rows, [&](const std::string& l) { log.push_back(l); });
    const std::string label = std::to_string(c.rows) + " rows, " + std::to_string(failing.size()) + " failing";
    EXPECT_EQ(res.count, c.rows - static_cast<int>(failing.size())) << label;
    EXPECT_EQ(res.failed, static_cast<int>(failing.size())) << label;
    const std::vector<std::string> have = stored();
    EXPECT_EQ(have.size(), want.size()) << label;
    if (have != want) {  // the first difference, not 1,200 rows
      const auto [a, b] = std::mismatch(have.begin(), have.end(), want.begin(), want.end());
      ADD_FAILURE() << label << ": stored " << (a == have.end() ? "(end)" : *a) << " where "
                    << (b == want.end() ? "(end)" : *b) << " was due";
    }
    ASSERT_EQ(log.size(), failing.size() + 1) << label;
    std::size_t line = 0;
    for (const int r : failing) {
      const std::string& l = log[line++];
      EXPECT_EQ(l.rfind("      ❌ 行入库报错 [" + text::prefix(insert(""), 30) + "...]", 0), 0u) << label << ": " << l;
      EXPECT_NE(l.find(table_ + (r % 2 ? "_k_key" : "_v_check")), std::string::npos) << l;
    }
    EXPECT_EQ(log.back(), "      ✅ 自定义 SQL 批量入库完成，成功 " + std::to_string(res.count) + " 行。") << label;
  }
}

TEST_F(TableStorePg, ValuesArriveByteForByte) {
  const std::vector<std::string> values = {"O'Brien", "a\\b", "'); DROP TABLE x; --", "订单😀", "",
                                           std::string(5000, 'x')};
  Rows rows = {{"k", "v"}};
  for (std::size_t i = 0; i < values.size(); ++i) rows.push_back({"k" + std::to_string(i), values[i] + "."});
  const TableStoreResult res =
      store_table(cs_, insert("('{COL1}', '{COL2}')"), Json::object(), rows, nullptr);
  EXPECT_EQ(res.count, static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(admin_->query_first("SELECT v FROM " + table_ + " WHERE k = ?", {"k" + std::to_string(i)}).value,
              values[i] + ".");
}

}  // namespace
}  // namespace zelvo::db
