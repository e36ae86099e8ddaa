#pragma once
// The data step tests' database: a real SQLite file in the test's data folder, reached
// by the steps through unixODBC and the "{SQLite3}" driver named in db_config.json, and
// read back directly with the SQLite library as an independent reader.
#include "core/json.hpp"
#include "db/db_settings.hpp"
#include "platform/secret_store.hpp"
#include "rpa_engine/steps/data_steps.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::test {

using Cells = std::vector<std::optional<std::string>>;

class SqliteFile {
 public:
  explicit SqliteFile(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& path() const { return file_; }

  void exec(const std::string& sql) const {
    sqlite3* h = open();
    char* err = nullptr;
    const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    if (rc != SQLITE_OK) throw std::runtime_error(msg);
  }

  // Inserts one row with bound texts (set-up of values that SQL text must not carry).
  void insert(const std::string& sql, const std::vector<std::optional<std::string>>& values) const {
    sqlite3* h = open();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_close(h);
      throw std::runtime_error("prepare failed: " + sql);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i])
        sqlite3_bind_text(st, static_cast<int>(i + 1), values[i]->data(), static_cast<int>(values[i]->size()),
                          SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(st, static_cast<int>(i + 1));
    }
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_close(h);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert failed: " + sql);
  }

  // Every row of a query, each cell as its bytes (nullopt for NULL).
  std::vector<Cells> rows(const std::string& sql) const {
    sqlite3* h = open();
    sqlite3_stmt* st = nullptr;
    std::vector<Cells> out;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      const std::string msg = sqlite3_errmsg(h);
      sqlite3_close(h);
      throw std::runtime_error(msg);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      Cells row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(st, i));
          row.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }

 private:
  sqlite3* open() const {
    sqlite3* h = nullptr;
    if (sqlite3_open(file_.c_str(), &h) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
    sqlite3_busy_timeout(h, 5000);
    return h;
  }
  std::filesystem::path file_;
};

// Options of the data steps for a test folder: the protected password's key lives in the
// folder, and no Secret Service is asked (none runs in the test).
inline rpa_engine::DataStepOptions data_options(const std::filesystem::path& dir) {
  rpa_engine::DataStepOptions o;
  o.secrets.key_dir = dir / "keys";
  o.secrets.use_secret_service = false;
  o.connect.login_timeout_seconds = 5;
  o.connect.query_timeout_seconds = 10;
  return o;
}

// Writes db_config.json with the "{SQLite3}" driver and the file as database, the
// password protected as the settings dialog stores it.
inline void write_db_config(const std::filesystem::path& config, const std::filesystem::path& database,
                            const std::string& password, const rpa_engine::DataStepOptions& options) {
  db::DbSettings s;
  s.driver = "{SQLite3}";
  s.server = "";
  s.database = database.string();
  s.uid = "robot";
  s.pwd = password;
  db::save_db_settings(config, s, options.secrets);
}

}  // namespace zelvo::test
