#include "db/table_store.hpp"

#include "core/text.hpp"
#include "db/connection_string.hpp"
#include "db/db_settings.hpp"

#include <map>
#include <optional>

namespace zelvo::db {
namespace {

bool all_empty(const std::vector<std::string>& row) {
  for (const std::string& cell : row) {
    if (!cell.empty()) return false;
  }
  return true;
}

void log_failure(const LogFn& log, const std::string& error) {
  if (log) log("      ❌ 数据库连接或执行失败: " + error);
}

}  // namespace

TableStoreResult store_table(const std::string& connection_string, const std::string& sql_template,
                             const Json& runtime_vars, const Rows& rows, const LogFn& log,
                             const ConnectOptions& options) {
  TableStoreResult result;
  if (rows.size() < 2) return result;
  const std::string password = connection_password(connection_string);
  try {
    Connection conn(connection_string, options);
    const SqlTemplate tmpl(sql_template);
    std::map<std::string, Statement> prepared;  // by bound statement text
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const std::vector<std::string>& row = rows[r];
      if (all_empty(row)) {
        ++result.skipped;
        continue;
      }
      const ValueLookup lookup = row_lookup(runtime_vars, row);
      const BoundSql bound = tmpl.bind(lookup, false);
      try {
        auto it = prepared.find(bound.sql);
        if (it == prepared.end()) it = prepared.emplace(bound.sql, conn.prepare(bound.sql)).first;
        it->second.execute(bound.params);
        ++result.count;
      } catch (const OdbcError& e) {
        ++result.failed;
        if (log) {
          log("      ❌ 行入库报错 [" + text::prefix(tmpl.bind(lookup).display, 30) + "...]: " +
              scrub_secrets(e.what(), password));
        }
      }
    }
    prepared.clear();
    conn.commit();
  } catch (const std::exception& e) {
    log_failure(log, scrub_secrets(e.what(), password));
    return TableStoreResult{false, 0, result.failed, result.skipped};
  }
  if (log) log("      ✅ 自定义 SQL 批量入库完成，成功 " + std::to_string(result.count) + " 行。");
  result.stored = result.count > 0;
  return result;
}

bool execute_custom_table_sql(const std::filesystem::path& db_config_path, const std::string& sql_template,
                              const Json& runtime_vars, const Rows& rows, const LogFn& log,
                              const TableStoreOptions& options) {
  if (rows.size() < 2) return false;
  std::string connection_string;
  try {
    connection_string = build_connection_string(load_db_settings(db_config_path, options.secrets));
  } catch (const std::exception& e) {
    log_failure(log, e.what());
    return false;
  }
  return store_table(connection_string, sql_template, runtime_vars, rows, log, options.connect).stored;
}

}  // namespace zelvo::db
