#pragma once
// Storing a scraped table with a statement template: one connection, one transaction,
// one prepared statement per distinct bound statement, run for consecutive rows in
// batches (parameter arrays where the driver takes them).
#include "core/json.hpp"
#include "db/odbc.hpp"
#include "platform/secret_store.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zelvo::db {

using LogFn = std::function<void(const std::string&)>;
using Rows = std::vector<std::vector<std::string>>;

struct TableStoreOptions {
  ConnectOptions connect;
  platform::SecretOptions secrets;
};

struct TableStoreResult {
  bool stored = false;  // at least one row was stored and committed
  int count = 0;        // rows stored
  int failed = 0;       // rows whose statement failed
  int skipped = 0;      // rows whose cells are all empty
};

// The rows after the first (the header) are stored with the template: {COL1}, {COL2} …
// bound to the row's cells, {name} to the runtime variables, placeholders beyond the
// row's width left as written. A row of empty cells is skipped; a failing row logs
// "      ❌ 行入库报错 [{first 30 characters}...]: {error}" and the next follows. All rows
// are committed together, then "      ✅ 自定义 SQL 批量入库完成，成功 {count} 行。" is logged.
// An error of connecting or committing logs "      ❌ 数据库连接或执行失败: {error}",
// stores nothing and gives stored = false. No rows, or only the header: nothing at all.
TableStoreResult store_table(const std::string& connection_string, const std::string& sql_template,
                             const Json& runtime_vars, const Rows& rows, const LogFn& log,
                             const ConnectOptions& options = {});

// The same with the connection settings read from db_config.json (an error reading them
// is logged like a connection error). True when at least one row was stored.
bool execute_custom_table_sql(const std::filesystem::path& db_config_path, const std::string& sql_template,
                              const Json& runtime_vars, const Rows& rows, const LogFn& log,
                              const TableStoreOptions& options = {});

}  // namespace zelvo::db
