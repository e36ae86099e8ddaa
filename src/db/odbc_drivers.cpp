/*
 * Lists the drivers known to the ODBC driver manager and tries out database settings by opening a
 * connection that is dropped at once.
 */
#include "db/odbc_drivers.hpp"

#include "db/connection_string.hpp"

#include <sql.h>
#include <sqlext.h>

namespace zelvo::db {

std::vector<std::string> installed_drivers() {
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    throw OdbcError("无法初始化 ODBC 环境", "HY001");
  }
  // The driver manager needs the ODBC version declared on the environment before SQLDriversA can
  // be called on it.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  std::vector<std::string> names;
  SQLCHAR name[512];
  SQLCHAR attributes[2048];
  SQLSMALLINT name_len = 0;
  SQLSMALLINT attributes_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    const SQLRETURN rc = SQLDriversA(env, direction, name, sizeof name, &name_len, attributes, sizeof attributes,
                                     &attributes_len);
    if (!SQL_SUCCEEDED(rc)) break;  // SQL_NO_DATA after the last one
    // SQL_FETCH_FIRST starts the list, so repeating it would return the first driver forever.
    direction = SQL_FETCH_NEXT;
    const std::string n(reinterpret_cast<const char*>(name));
    if (!n.empty()) names.push_back(n);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return names;
}

void test_connection(const DbSettings& settings, const ConnectOptions& options) {
  // Success is simply the constructor not throwing; the local connection closes on return.
  Connection connection(build_connection_string(settings), options);
}

}  // namespace zelvo::db
