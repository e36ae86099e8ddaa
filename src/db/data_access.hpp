#pragma once
// Database work of the data steps: each call reads the settings anew, opens its own
// connection and closes it on every path.
#include "core/json.hpp"
#include "db/db_settings.hpp"
#include "db/odbc.hpp"
#include "db/sql_binder.hpp"
#include "platform/secret_store.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelvo::db {

// Runs the query and returns the first cell of the first row (the transaction is rolled
// back). Throws OdbcError; messages never hold the password.
FirstCell query_first_value(const DbSettings& settings, const BoundSql& sql, const ConnectOptions& options = {});

// Runs the statement and commits. Throws OdbcError.
void execute_and_commit(const DbSettings& settings, const BoundSql& sql, const ConnectOptions& options = {});

struct DataStepOptions {
  ConnectOptions connect;
  platform::SecretOptions secrets;
};

using StepLog = std::function<void(const std::string&)>;

// db_input's query (the step's SQL, trimmed inside, with its runtime placeholders bound):
// the value of the first cell, logged "      ✅ 提取数据: [{first 30 characters}...]";
// or, for no row or a null cell, "      ⚠️ 数据库查询结果为空。" and nullopt.
// Settings, connection and query errors are thrown (DbConfigError, OdbcError) for the
// runner's catch-all.
std::optional<std::string> db_input_query(const std::filesystem::path& db_config_path, const std::string& sql,
                                          const Json& runtime_vars, const StepLog& log,
                                          const DataStepOptions& options = {});

// sql_execute once its value was read (empty when none): refuses a statement whose
// "{VAL}" stays unfilled ("      ⚠️ 警告: SQL中存在未替换的 {VAL}，已终止执行该SQL。", false,
// nothing run); otherwise logs "      ▶️ 正在执行: {first 50 characters}..." with the values
// shown in place, runs the statement with the values bound, commits and logs
// "      ✅ 动态 SQL 执行成功！" (true). Errors are thrown as for db_input_query.
bool sql_execute_statement(const std::filesystem::path& db_config_path, const std::string& sql,
                           const Json& runtime_vars, const std::string& value, const StepLog& log,
                           const DataStepOptions& options = {});

}  // namespace zelvo::db
