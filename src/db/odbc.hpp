#pragma once
// A small RAII layer over unixODBC: one connection per use, bound text parameters
// (wide characters, so Chinese and emoji survive), the first cell of a query, execute
// and commit. Every handle is released on every path; a connection that is
// closed without commit rolls back.
#include "db/sql_binder.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::db {

// An ODBC failure. The message holds the driver's diagnostics ("[SQLSTATE] text", as the
// driver gives them) and never the password of the connection string.
class OdbcError : public std::runtime_error {
 public:
  OdbcError(const std::string& message, std::string sqlstate)
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

struct ConnectOptions {
  int login_timeout_seconds = 30;   // SQL_ATTR_LOGIN_TIMEOUT; FreeTDS has none otherwise
  int query_timeout_seconds = 300;  // SQL_ATTR_QUERY_TIMEOUT of every statement; 0 = none
  bool autocommit = false;          // statements run in a transaction until commit()
};

// The first column of the first row of a result.
struct FirstCell {
  bool has_row = false;
  std::optional<std::string> value;  // nullopt: no row, or SQL NULL
};

namespace detail {
struct ConnectionState;
}

// A prepared statement. It keeps its connection open while it lives.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Binds the texts to the markers in order and runs the statement. Throws OdbcError.
  void execute(const std::vector<std::string>& params = {});
  // Runs the statement once for each parameter set, in order, as execute() would, and
  // gives each set's error (nullopt: it ran). Where the driver takes parameter arrays the
  // sets go in batches, one execution per batch; otherwise one execution per set. A set
  // that fails leaves the others to run. Throws OdbcError only when the sets differ in
  // their number of parameters.
  std::vector<std::optional<OdbcError>> execute_many(const std::vector<std::vector<std::string>>& sets);
  // After execute(): the first cell of the first row; closes the cursor.
  FirstCell fetch_first();

 private:
  friend class Connection;
  struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Connection {
 public:
  // Connects with an ODBC connection string (SQLDriverConnect, no prompt). Throws
  // OdbcError, whose message has the string's password removed.
  explicit Connection(const std::string& connection_string, const ConnectOptions& options = {});
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Statement prepare(const std::string& sql);
  void execute(const std::string& sql, const std::vector<std::string>& params = {});
  void execute(const BoundSql& bound) { execute(bound.sql, bound.params); }
  FirstCell query_first(const std::string& sql, const std::vector<std::string>& params = {});
  FirstCell query_first(const BoundSql& bound) { return query_first(bound.sql, bound.params); }

  void commit();

 private:
  std::shared_ptr<detail::ConnectionState> state_;
};

}  // namespace zelvo::db
