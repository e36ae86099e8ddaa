#include "db/data_access.hpp"

#include "core/text.hpp"
#include "db/connection_string.hpp"

namespace zelvo::db {

FirstCell query_first_value(const DbSettings& settings, const BoundSql& sql, const ConnectOptions& options) {
  Connection conn(build_connection_string(settings), options);
  return conn.query_first(sql);
}

void execute_and_commit(const DbSettings& settings, const BoundSql& sql, const ConnectOptions& options) {
  Connection conn(build_connection_string(settings), options);
  conn.execute(sql);
  conn.commit();
}

std::optional<std::string> db_input_query(const std::filesystem::path& db_config_path, const std::string& sql,
                                          const Json& runtime_vars, const StepLog& log,
                                          const DataStepOptions& options) {
  const BoundSql bound = bind_sql(text::trim(sql), runtime_lookup(runtime_vars));
  const FirstCell cell = query_first_value(load_db_settings(db_config_path, options.secrets), bound, options.connect);
  if (!cell.value) {
    if (log) log("      ⚠️ 数据库查询结果为空。");
    return std::nullopt;
  }
  if (log) log("      ✅ 提取数据: [" + text::prefix(*cell.value, 30) + "...]");
  return cell.value;
}

bool sql_execute_statement(const std::filesystem::path& db_config_path, const std::string& sql,
                           const Json& runtime_vars, const std::string& value, const StepLog& log,
                           const DataStepOptions& options) {
  const std::string statement = text::trim(sql);
  const std::optional<std::string> val = value.empty() ? std::nullopt : std::optional<std::string>(value);
  if (val_unfilled(statement, runtime_vars, val)) {
    if (log) log("      ⚠️ 警告: SQL中存在未替换的 {VAL}，已终止执行该SQL。");
    return false;
  }
  const BoundSql bound = bind_sql(statement, value_lookup(runtime_vars, val));
  if (log) log("      ▶️ 正在执行: " + text::prefix(bound.display, 50) + "...");
  execute_and_commit(load_db_settings(db_config_path, options.secrets), bound, options.connect);
  if (log) log("      ✅ 动态 SQL 执行成功！");
  return true;
}

}  // namespace zelvo::db
