#pragma once
// What the database settings dialog asks the ODBC driver manager: the installed drivers
// and whether settings connect.
#include "db/db_settings.hpp"
#include "db/odbc.hpp"

#include <string>
#include <vector>

namespace zelvo::db {

// The names of the drivers the driver manager knows (SQLDrivers), in its order, without
// braces ("SQL Server", "PostgreSQL Unicode"). Throws OdbcError when it cannot be asked.
std::vector<std::string> installed_drivers();

// Opens and closes a connection with the settings, as a data step would connect. Throws
// OdbcError with the driver's message (never the password) when that fails.
void test_connection(const DbSettings& settings, const ConnectOptions& options = {});

}  // namespace zelvo::db
