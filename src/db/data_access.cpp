/*
 * Runs one statement per call on a connection that lives only as long as the call, so an exception
 * closes it too.
 */
#include "db/data_access.hpp"

#include "db/connection_string.hpp"

namespace zelvo::db {

FirstCell query_first_value(const DbSettings& settings, const BoundSql& sql, const ConnectOptions& options) {
  Connection conn(build_connection_string(settings), options);
  return conn.query_first(sql);
}

void execute_and_commit(const DbSettings& settings, const BoundSql& sql, const ConnectOptions& options) {
  Connection conn(build_connection_string(settings), options);
  conn.execute(sql);
  // With autocommit off, work not committed here is rolled back when conn is destroyed.
  conn.commit();
}

}  // namespace zelvo::db
