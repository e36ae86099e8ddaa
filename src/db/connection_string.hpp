#pragma once
// The ODBC connection string of the data steps and the removal of passwords from
// texts that reach a message.
#include "db/db_settings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::db {

// A value as it may stand after "KEY=": wrapped in braces, with "}" doubled, when it
// holds ";", "{" or "}" or begins or ends with white space; otherwise unchanged.
std::string odbc_value(std::string_view value);

// The driver name: a name already in braces ("{SQL Server}") stays as it is; any other
// is quoted like a value.
std::string odbc_driver_value(std::string_view driver);

// "DRIVER={driver};SERVER={server};DATABASE={database};UID={uid};PWD={pwd};Encrypt=no;
//  TrustServerCertificate=yes;Connection Timeout=30;"
std::string build_connection_string(const DbSettings& settings);

// The text with the value of every PWD=/PASSWORD= attribute replaced by "***"; when a
// password is given (4 characters or more), every occurrence of it as well.
std::string scrub_secrets(std::string_view text, std::string_view password = {});

// The value of the connection string's PWD (or PASSWORD) attribute, unquoted.
std::string connection_password(std::string_view connection_string);

// The value of an attribute (key compared without case), unquoted; nullopt when absent.
std::optional<std::string> connection_attribute(std::string_view connection_string, std::string_view key);

}  // namespace zelvo::db
