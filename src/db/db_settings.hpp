#pragma once
// The database connection settings of db_config.json.
#include "platform/secret_store.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelvo::db {

struct DbSettings {
  std::string driver = "{SQL Server}";
  std::string server;
  std::string database = "Test";
  std::string uid = "sa";
  std::string pwd;  // the password itself, never the stored (protected) form
};

// db_config.json could not be read, or its password could not be turned back.
class DbConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings for a connection: the defaults, overlaid by every field the file holds
// (texts as they are; numbers and booleans by their text form; null keeps the default);
// the protected pwd turned back into the password, a plain one used unchanged.
// A missing file gives the defaults. Throws DbConfigError for a file that cannot be read
// or parsed, or a password that cannot be turned back.
DbSettings load_db_settings(const std::filesystem::path& path,
                            const platform::SecretOptions& secrets = {});

// The same for the settings dialog: never fails. A file that cannot be read gives the
// defaults; a password that cannot be turned back is shown empty.
DbSettings load_db_settings_or_defaults(const std::filesystem::path& path,
                                        const platform::SecretOptions& secrets = {});

// Writes db_config.json (4-space indent, UTF-8 unescaped) with the five fields, pwd
// protected, other fields of the existing file kept. Written atomically: on any error
// (std::runtime_error) the old file stays as it was.
void save_db_settings(const std::filesystem::path& path, const DbSettings& settings,
                      const platform::SecretOptions& secrets = {});

// What the settings dialog saves: driver "{SQL Server}" and the four entries trimmed of
// surrounding white space (the password too).
DbSettings dialog_settings(const std::string& server, const std::string& database,
                           const std::string& uid, const std::string& pwd);

}  // namespace zelvo::db
