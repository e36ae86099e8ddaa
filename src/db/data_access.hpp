#pragma once
// Database work of the data steps: each call opens its own connection and closes it on
// every path.
#include "db/db_settings.hpp"
#include "db/odbc.hpp"
#include "db/sql_binder.hpp"

namespace zelvo::db {

// Runs the query and returns the first cell of the first row (the transaction is rolled
// back). Throws OdbcError; messages never hold the password.
FirstCell query_first_value(const DbSettings& settings, const BoundSql& sql, const ConnectOptions& options = {});

// Runs the statement and commits. Throws OdbcError.
void execute_and_commit(const DbSettings& settings, const BoundSql& sql, const ConnectOptions& options = {});

}  // namespace zelvo::db
