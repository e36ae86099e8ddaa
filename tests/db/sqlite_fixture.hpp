#pragma once
// A real SQLite database file in a temporary folder, reached through unixODBC with the
// "{SQLite3}" driver, and read back directly with the SQLite library as an independent
// reader.
#include "db/connection_string.hpp"
#include "db/odbc.hpp"
#include "db/temp_dir.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvo::test {

class SqliteDb {
 public:
  SqliteDb() : file_(dir_ / "test.db") {
    settings_.driver = "{SQLite3}";
    settings_.database = file_.string();
    settings_.pwd = "unused-password";
  }
  const db::DbSettings& settings() const { return settings_; }
  std::string connection_string() const { return db::build_connection_string(settings_); }
  const TempDir& dir() const { return dir_; }

  // Statements run directly through SQLite (set-up of tables).
  void exec(const std::string& sql) const {
    sqlite3* h = open();
    char* err = nullptr;
    const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    if (rc != SQLITE_OK) throw std::runtime_error(msg);
  }

  // Every row of a query, each cell as its bytes (nullopt for NULL).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql) const {
    sqlite3* h = open();
    sqlite3_stmt* st = nullptr;
    std::vector<std::vector<std::optional<std::string>>> out;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      const std::string msg = sqlite3_errmsg(h);
      sqlite3_close(h);
      throw std::runtime_error(msg);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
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

  std::string single(const std::string& sql) const {
    const auto r = rows(sql);
    if (r.empty() || r[0].empty() || !r[0][0]) return "<none>";
    return *r[0][0];
  }

 private:
  sqlite3* open() const {
    sqlite3* h = nullptr;
    if (sqlite3_open(file_.c_str(), &h) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
    sqlite3_busy_timeout(h, 5000);
    return h;
  }

  TempDir dir_;
  std::filesystem::path file_;
  db::DbSettings settings_;
};

}  // namespace zelvo::test
