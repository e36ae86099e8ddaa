#include "db/odbc.hpp"

#include "core/text.hpp"
#include "db/connection_string.hpp"

#include <sql.h>
#include <sqlext.h>
#include <odbcinst.h>
#include <sqlucode.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace zelvo::db {
namespace {

// UTF-16 as SQLWCHAR (2 bytes with unixODBC).
using WString = std::basic_string<SQLWCHAR>;
static_assert(sizeof(SQLWCHAR) == 2, "unixODBC with 16-bit SQLWCHAR expected");

WString to_w(std::string_view utf8) {
  WString out;
  out.reserve(utf8.size());
  for (const char32_t c : text::to_u32(utf8)) {
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xD800 + (v >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(c));
    }
  }
  return out;
}

// UTF-8 to UTF-16 appended to out; invalid bytes become U+FFFD.
void append_utf8_as_w(std::string_view in, WString& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c < 0xE0 && cont(1)) {
      cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
      const char32_t v = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
      const char32_t v = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                         (p[i + 3] & 0x3Fu);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xD800 + (v >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(cp));
    }
  }
}

// UTF-8 to UTF-16 into out (reusing its storage).
void utf8_to_w(std::string_view in, WString& out) {
  out.clear();
  append_utf8_as_w(in, out);
}

std::string from_w(const SQLWCHAR* s, std::size_t n) {
  std::u32string u;
  u.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      u.push_back(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      u.push_back(0xFFFD);
    } else {
      u.push_back(c);
    }
  }
  return text::to_utf8(u);
}

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Whether the registered driver of this name is FreeTDS.
bool is_freetds(const std::string& driver) {
  char library[1024] = {};
  SQLGetPrivateProfileString(driver.c_str(), "Driver", "", library, sizeof library, "ODBCINST.INI");
  return std::string_view(library).find("tdsodbc") != std::string_view::npos ||
         text::lower(driver).find("freetds") != std::string::npos;
}

// FreeTDS given no TDS version tries 7.4 and then the Sybase protocol 5.0, whose login
// ignores the login time-out and hangs for good on a server that accepts and stays
// silent. SQL Server speaks 7.x (agreeing a lower 7.x itself when it must), so the
// version is pinned to 7.4 unless the string names one.
std::string with_tds_version(const std::string& connection_string) {
  const std::optional<std::string> driver = connection_attribute(connection_string, "driver");
  if (!driver || connection_attribute(connection_string, "tds_version") || !is_freetds(*driver)) {
    return connection_string;
  }
  std::string out = connection_string;
  if (!out.empty() && out.back() != ';') out += ';';
  return out + "TDS_Version=7.4;";
}

// "[SQLSTATE] message" for each diagnostic record of the handle.
std::pair<std::string, std::string> diagnostics(SQLSMALLINT type, SQLHANDLE handle, bool wide) {
  std::string message;
  std::string first_state;
  for (SQLSMALLINT rec = 1; rec <= 8; ++rec) {
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::string state;
    std::string text_part;
    if (wide) {
      SQLWCHAR st[6] = {};
      SQLWCHAR msg[2048] = {};
      const SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, st, &native, msg, 2048, &len);
      if (!ok(rc)) break;
      state = from_w(st, 5);
      text_part = from_w(msg, static_cast<std::size_t>(std::min<SQLSMALLINT>(len, 2047)));
    } else {
      SQLCHAR st[6] = {};
      SQLCHAR msg[4096] = {};
      const SQLRETURN rc = SQLGetDiagRec(type, handle, rec, st, &native, msg, 4096, &len);
      if (!ok(rc)) break;
      state.assign(reinterpret_cast<char*>(st), 5);
      text_part = text::make_valid_utf8(
          std::string_view(reinterpret_cast<char*>(msg), std::min<std::size_t>(len, 4095)));
    }
    if (first_state.empty()) first_state = state;
    if (!message.empty()) message += ' ';
    message += "[" + state + "] " + text_part;
  }
  return {message, first_state};
}

// One diagnostic record: "[SQLSTATE] text" and the parameter set it belongs to
// (SQL_DIAG_ROW_NUMBER: 1-based, or 0 when the driver does not say).
struct DiagRecord {
  std::string state;
  std::string text;
  SQLLEN row = 0;
};

std::vector<DiagRecord> diagnostic_records(SQLHSTMT stmt, bool wide, SQLSMALLINT limit) {
  std::vector<DiagRecord> out;
  for (SQLSMALLINT rec = 1; rec <= limit; ++rec) {
    auto [text_part, state] = [&]() -> std::pair<std::string, std::string> {
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      if (wide) {
        SQLWCHAR st[6] = {};
        SQLWCHAR msg[2048] = {};
        if (!ok(SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, rec, st, &native, msg, 2048, &len))) return {};
        return {from_w(msg, static_cast<std::size_t>(std::clamp<SQLSMALLINT>(len, 0, 2047))), from_w(st, 5)};
      }
      SQLCHAR st[6] = {};
      SQLCHAR msg[4096] = {};
      if (!ok(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, rec, st, &native, msg, 4096, &len))) return {};
      const auto got = std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)), 4095);
      return {text::make_valid_utf8(std::string_view(reinterpret_cast<char*>(msg), got)),
              std::string(reinterpret_cast<char*>(st), 5)};
    }();
    if (state.empty()) break;
    DiagRecord r{state, "[" + state + "] " + text_part, 0};
    SQLLEN row = 0;
    if (ok(SQLGetDiagField(SQL_HANDLE_STMT, stmt, rec, SQL_DIAG_ROW_NUMBER, &row, SQL_IS_INTEGER, nullptr)) && row > 0) {
      r.row = row;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

namespace detail {

struct ConnectionState {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  bool wide = true;
  // How this driver takes parameter arrays: not tried yet; not at all; with a status per
  // set; or, like the SQLite3 driver, without statuses, stopping at the first failing set
  // and counting the sets it finished in SQL_ATTR_PARAMS_PROCESSED_PTR.
  enum class Arrays { untried, none, with_status, stop_at_error } arrays = Arrays::untried;
  bool sqlite_driver = false;
  ConnectOptions options;
  std::string password;  // kept only to remove it from messages

  ~ConnectionState() {
    if (connected) {
      if (!options.autocommit) SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
      SQLDisconnect(dbc);
    }
    if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }

  [[noreturn]] void fail(SQLSMALLINT type, SQLHANDLE handle, const std::string& what) const {
    auto [message, state] = diagnostics(type, handle, wide);
    if (message.empty()) message = what;
    throw OdbcError(scrub_secrets(message, password), state);
  }
};

}  // namespace detail

// ---------------------------------------------------------------- Statement

struct Statement::Impl {
  std::shared_ptr<detail::ConnectionState> conn;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  // Bound parameter buffers, reused from one execution to the next; a parameter is bound
  // again only when a value outgrows its buffer.
  struct Param {
    std::vector<SQLWCHAR> buffer;  // capacity + 1 characters; its address is what is bound
    SQLLEN length = 0;
    SQLULEN capacity = 0;  // 0 = not bound
  };
  std::vector<Param> params;
  WString scratch;
  bool cursor_open = false;
  // Parameter arrays: one buffer per marker holding every set's value side by side.
  struct Column {
    std::vector<SQLWCHAR> buffer;
    std::vector<SQLLEN> lengths;
  };
  std::vector<Column> columns;
  std::vector<SQLUSMALLINT> status;
  SQLULEN processed = 0;
  bool array_bound = false;  // the statement holds array buffers and attributes

  // Back to one set per execution (execute() binds its own buffers).
  void single_set() {
    if (!array_bound) return;
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(1)), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
    array_bound = false;
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    params.clear();
  }

  ~Impl() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  }
  [[noreturn]] void fail(const std::string& what) const { conn->fail(SQL_HANDLE_STMT, stmt, what); }
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

void Statement::execute(const std::vector<std::string>& params) {
  Impl& s = *impl_;
  s.single_set();
  if (s.cursor_open) {
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    s.cursor_open = false;
  }
  if (params.size() != s.params.size()) {
    SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
    s.params.assign(params.size(), Impl::Param{});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    Impl::Param& p = s.params[i];
    utf8_to_w(params[i], s.scratch);
    const std::size_t chars = s.scratch.size();
    if (p.capacity == 0 || chars > p.capacity || (p.capacity > 4000) != (chars > 4000)) {
      // Room for longer values to come; texts above 4000 characters go as nvarchar(max).
      SQLULEN cap = 64;
      while (cap < chars) cap *= 2;
      if (chars <= 4000 && cap > 4000) cap = 4000;
      p.buffer.assign(cap + 1, 0);
      p.capacity = cap;
      const SQLSMALLINT sql_type = cap > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      const SQLRETURN rc = SQLBindParameter(s.stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                            sql_type, cap, 0, p.buffer.data(),
                                            static_cast<SQLLEN>((cap + 1) * sizeof(SQLWCHAR)), &p.length);
      if (!ok(rc)) {
        p.capacity = 0;
        s.fail("SQLBindParameter failed");
      }
    }
    std::copy(s.scratch.begin(), s.scratch.end(), p.buffer.begin());
    p.buffer[chars] = 0;
    p.length = static_cast<SQLLEN>(chars * sizeof(SQLWCHAR));
  }
  const SQLRETURN rc = SQLExecute(s.stmt);
  if (!ok(rc) && rc != SQL_NO_DATA) s.fail("SQLExecute failed");
  SQLSMALLINT columns = 0;
  s.cursor_open = ok(SQLNumResultCols(s.stmt, &columns)) && columns > 0;
}

namespace {

// Sets per array execution, and the most memory the value buffers of one batch take.
constexpr std::size_t kMaxBatchSets = 1000;
constexpr std::size_t kMaxBatchBytes = 8u << 20;
// Values longer than this go one set at a time, as execute() binds them (nvarchar(max)).
constexpr std::size_t kMaxArrayChars = 4000;
// A status no driver writes: the set's status was left alone.
constexpr SQLUSMALLINT kNoStatus = 0xFFFF;

}  // namespace

std::vector<std::optional<OdbcError>> Statement::execute_many(const std::vector<std::vector<std::string>>& sets) {
  Impl& s = *impl_;
  detail::ConnectionState& c = *s.conn;
  using Arrays = detail::ConnectionState::Arrays;
  std::vector<std::optional<OdbcError>> errors(sets.size());
  if (sets.empty()) return errors;
  const std::size_t markers = sets.front().size();
  for (const auto& set : sets) {
    if (set.size() != markers) throw OdbcError("参数组的参数个数不一致", "07002");
  }
  auto run_one = [&](std::size_t i) {
    try {
      execute(sets[i]);
    } catch (OdbcError& e) {
      errors[i] = std::move(e);
    }
  };

  // UTF-16 of every value, once, one column after another in one text per marker:
  // value i of marker m is text[m] from start[m][i] to start[m][i + 1]. A set with a long
  // value runs on its own.
  std::vector<WString> text(markers);
  std::vector<std::vector<std::size_t>> start(markers, std::vector<std::size_t>(sets.size() + 1, 0));
  std::vector<bool> long_value(sets.size(), false);
  for (std::size_t m = 0; m < markers; ++m) {
    for (std::size_t i = 0; i < sets.size(); ++i) {
      append_utf8_as_w(sets[i][m], text[m]);
      start[m][i + 1] = text[m].size();
      if (start[m][i + 1] - start[m][i] > kMaxArrayChars) long_value[i] = true;
    }
  }
  auto chars = [&](std::size_t i, std::size_t m) { return start[m][i + 1] - start[m][i]; };

  std::size_t i = 0;
  while (i < sets.size()) {
    if (c.arrays == Arrays::none || markers == 0 || long_value[i]) {
      run_one(i++);
      continue;
    }
    // The batch: as many sets as fit, ending before a long value. The first batch on a
    // connection holds one set: it shows whether the driver writes statuses.
    std::vector<std::size_t> width(markers, 0);
    std::size_t end = i;
    const std::size_t most = c.arrays == Arrays::untried ? 1 : kMaxBatchSets;
    while (end < sets.size() && end - i < most && !long_value[end]) {
      std::size_t row_bytes = 0;
      for (std::size_t m = 0; m < markers; ++m) {
        row_bytes += (std::max(width[m], chars(end, m)) + 1) * sizeof(SQLWCHAR);
      }
      if (end > i && (end - i + 1) * row_bytes > kMaxBatchBytes) break;
      for (std::size_t m = 0; m < markers; ++m) width[m] = std::max(width[m], chars(end, m));
      ++end;
    }
    const std::size_t n = end - i;

    if (s.cursor_open) {
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      s.cursor_open = false;
    }
    s.params.clear();  // execute() binds its own buffers again
    s.columns.resize(markers);
    bool bound = ok(SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAM_BIND_TYPE,
                                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_PARAM_BIND_BY_COLUMN)), 0));
    for (std::size_t m = 0; bound && m < markers; ++m) {
      Impl::Column& col = s.columns[m];
      const std::size_t stride = width[m] + 1;
      col.buffer.resize(n * stride);
      col.lengths.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t len = chars(i + k, m);
        SQLWCHAR* at = col.buffer.data() + k * stride;
        std::copy_n(text[m].data() + start[m][i + k], len, at);
        at[len] = 0;
        col.lengths[k] = static_cast<SQLLEN>(len * sizeof(SQLWCHAR));
      }
      bound = ok(SQLBindParameter(s.stmt, static_cast<SQLUSMALLINT>(m + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                  SQL_WVARCHAR, std::max<std::size_t>(width[m], 1), 0, col.buffer.data(),
                                  static_cast<SQLLEN>(stride * sizeof(SQLWCHAR)), col.lengths.data()));
    }
    s.status.assign(n, kNoStatus);
    s.processed = static_cast<SQLULEN>(-1);
    s.array_bound = true;  // from here on single_set() undoes whatever was set
    bound = bound &&
            ok(SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(n)), 0));
    SQLULEN size_back = 0;
    bound = bound && ok(SQLGetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, &size_back, 0, nullptr)) && size_back == n &&
            ok(SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAM_STATUS_PTR, s.status.data(), 0)) &&
            ok(SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &s.processed, 0));
    if (!bound) {  // no parameter arrays here: one set per execution from now on
      c.arrays = Arrays::none;
      s.single_set();
      continue;
    }

    const SQLRETURN rc = SQLExecute(s.stmt);
    const bool succeeded = ok(rc) || rc == SQL_NO_DATA;
    const std::vector<DiagRecord> records =
        succeeded ? std::vector<DiagRecord>{}
                  : diagnostic_records(s.stmt, c.wide, static_cast<SQLSMALLINT>(std::min<std::size_t>(n + 8, 512)));
    std::string all;
    for (const DiagRecord& r : records) all += (all.empty() ? "" : " ") + r.text;
    if (all.empty()) all = "SQLExecute failed";
    auto fail = [&](std::size_t k, const std::string& message, const std::string& state) {
      errors[i + k] = OdbcError(scrub_secrets(message, c.password), state);
    };
    SQLFreeStmt(s.stmt, SQL_CLOSE);  // a result set of the batch is not read

    if (c.arrays == Arrays::untried) {
      // One set: its outcome is the execution's. What the driver wrote tells how it
      // takes arrays.
      if (!succeeded) fail(0, all, records.empty() ? "HY000" : records.front().state);
      if (s.status[0] != kNoStatus) {
        c.arrays = Arrays::with_status;
      } else if (c.sqlite_driver && s.processed <= 1) {
        c.arrays = Arrays::stop_at_error;
      } else {
        c.arrays = Arrays::none;
        s.single_set();
      }
      i = end;
      continue;
    }

    std::size_t next = end;  // the first set still to run
    if (c.arrays == Arrays::with_status && !succeeded && n > 1) {
      // A failed execution of several sets stored none of them (psqlODBC takes back the
      // whole execution and marks every set as failed, whichever one was refused): each
      // runs again on its own, so that only the refused ones fail.
      for (std::size_t k = 0; k < n; ++k) run_one(i + k);
      i = end;
      continue;
    }
    if (c.arrays == Arrays::with_status) {
      for (std::size_t k = 0; k < n; ++k) {
        const SQLUSMALLINT st = s.status[k];
        if (st == SQL_PARAM_SUCCESS || st == SQL_PARAM_SUCCESS_WITH_INFO) continue;
        if (st == kNoStatus || st == SQL_PARAM_UNUSED) {
          // Not run: the driver stopped at a failing set, or (no status after a success)
          // it runs one set per execution.
          if (st == kNoStatus && succeeded) {
            c.arrays = Arrays::none;
            s.single_set();
          }
          next = i + k;
          break;
        }
        // SQL_PARAM_ERROR, or SQL_PARAM_DIAG_UNAVAILABLE of a failed execution.
        if (st == SQL_PARAM_DIAG_UNAVAILABLE && succeeded) continue;
        std::string message;
        std::string state;
        for (const DiagRecord& r : records) {
          if (r.row != static_cast<SQLLEN>(k + 1)) continue;
          message += (message.empty() ? "" : " ") + r.text;
          if (state.empty()) state = r.state;
        }
        if (message.empty()) {
          message = all;
          state = records.empty() ? "HY000" : records.front().state;
        }
        fail(k, message, state);
      }
    } else if (!succeeded) {
      // Stopped at the first failing set: the ones before it are stored, the ones after
      // it have not run.
      const std::size_t done = s.processed < n ? static_cast<std::size_t>(s.processed) : n - 1;
      fail(done, all, records.empty() ? "HY000" : records.front().state);
      next = i + done + 1;
    } else if (s.processed < n) {
      next = i + static_cast<std::size_t>(s.processed);  // ran only some: the rest again
    }
    if (next == i) run_one(next++);  // no progress through the array: this set alone
    i = next;
  }
  return errors;
}

namespace {

std::string timestamp_text(const SQL_TIMESTAMP_STRUCT& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  if (t.fraction != 0) {  // nanoseconds, shown as microseconds
    std::snprintf(buf, sizeof buf, ".%06u", static_cast<unsigned>(t.fraction / 1000));
    out += buf;
  }
  return out;
}

}  // namespace

FirstCell Statement::fetch_first() {
  Impl& s = *impl_;
  FirstCell cell;
  SQLSMALLINT columns = 0;
  if (!ok(SQLNumResultCols(s.stmt, &columns))) s.fail("SQLNumResultCols failed");
  if (columns < 1) return cell;
  const SQLRETURN frc = SQLFetch(s.stmt);
  if (frc == SQL_NO_DATA) {
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    s.cursor_open = false;
    return cell;
  }
  if (!ok(frc)) s.fail("SQLFetch failed");
  cell.has_row = true;

  SQLSMALLINT type = SQL_UNKNOWN_TYPE;
  {
    SQLSMALLINT name_len = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    // Only the type is needed. No name buffer: unixODBC, converting a truncated name from
    // a Unicode driver (PostgreSQL Unicode), reads past the end of its own copy.
    SQLDescribeCol(s.stmt, 1, nullptr, 0, &name_len, &type, &size, &digits, &nullable);
  }
  SQLLEN ind = 0;
  if (type == SQL_BIT) {
    unsigned char b = 0;
    if (!ok(SQLGetData(s.stmt, 1, SQL_C_BIT, &b, sizeof b, &ind))) s.fail("SQLGetData failed");
    if (ind != SQL_NULL_DATA) cell.value = text::py_bool(b != 0);
  } else if (type == SQL_REAL || type == SQL_FLOAT || type == SQL_DOUBLE) {
    double d = 0;
    if (!ok(SQLGetData(s.stmt, 1, SQL_C_DOUBLE, &d, sizeof d, &ind))) s.fail("SQLGetData failed");
    if (ind != SQL_NULL_DATA) cell.value = text::py_float(d);
  } else if (type == SQL_TYPE_TIMESTAMP || type == SQL_DATETIME) {
    SQL_TIMESTAMP_STRUCT t{};
    if (!ok(SQLGetData(s.stmt, 1, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind))) s.fail("SQLGetData failed");
    if (ind != SQL_NULL_DATA) cell.value = timestamp_text(t);
  } else {
    // Text in pieces: each call returns what fits and tells whether more follows.
    WString all;
    SQLWCHAR buf[4096];
    for (;;) {
      const SQLRETURN rc = SQLGetData(s.stmt, 1, SQL_C_WCHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!ok(rc)) s.fail("SQLGetData failed");
      if (ind == SQL_NULL_DATA) break;
      const std::size_t room = sizeof buf / sizeof(SQLWCHAR) - 1;
      std::size_t got = room;
      if (ind != SQL_NO_TOTAL && static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) < room) {
        got = static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
      }
      all.append(buf, got);
      if (rc == SQL_SUCCESS) break;
    }
    if (ind != SQL_NULL_DATA) cell.value = from_w(all.data(), all.size());
  }
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  s.cursor_open = false;
  return cell;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::string& connection_string, const ConnectOptions& options)
    : state_(std::make_shared<detail::ConnectionState>()) {
  detail::ConnectionState& c = *state_;
  c.options = options;
  c.password = connection_password(connection_string);
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c.env))) {
    throw OdbcError("无法初始化 ODBC 环境", "HY001");
  }
  SQLSetEnvAttr(c.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, c.env, &c.dbc))) c.fail(SQL_HANDLE_ENV, c.env, "SQLAllocHandle failed");
  if (options.login_timeout_seconds > 0) {
    SQLSetConnectAttr(c.dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(options.login_timeout_seconds)), 0);
    SQLSetConnectAttr(c.dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(options.login_timeout_seconds)), 0);
  }
  WString w = to_w(with_tds_version(connection_string));
  if (w.size() > 32767) throw OdbcError("连接字符串过长", "HY090");
  SQLSMALLINT out_len = 0;
  const SQLRETURN rc = SQLDriverConnectW(c.dbc, nullptr, w.data(), static_cast<SQLSMALLINT>(w.size()),
                                         nullptr, 0, &out_len, SQL_DRIVER_NOPROMPT);
  if (!ok(rc)) c.fail(SQL_HANDLE_DBC, c.dbc, "SQLDriverConnect failed");
  c.connected = true;

  // A driver without wide entry points gets its text converted by the driver manager,
  // which loses everything outside ASCII; such drivers get UTF-8 instead. The driver
  // manager's round trip of a non-ASCII text tells which kind this is.
  {
    const WString probe = to_w("SELECT '\xE4\xB8\xAD'");
    SQLWCHAR back[64] = {};
    SQLINTEGER back_len = 0;
    const SQLRETURN prc = SQLNativeSqlW(c.dbc, const_cast<SQLWCHAR*>(probe.data()),
                                        static_cast<SQLINTEGER>(probe.size()), back, 63, &back_len);
    if (ok(prc) && back_len >= 0 &&
        WString(back, static_cast<std::size_t>(std::min<SQLINTEGER>(back_len, 63))) != probe) {
      c.wide = false;
    }
  }
  {
    SQLCHAR name[256] = {};
    SQLSMALLINT name_len = 0;
    if (ok(SQLGetInfo(c.dbc, SQL_DRIVER_NAME, name, sizeof name, &name_len))) {
      c.sqlite_driver = text::lower(reinterpret_cast<const char*>(name)).rfind("sqlite3odbc", 0) == 0;
    }
  }
  if (!options.autocommit) {
    if (!ok(SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                              SQL_IS_UINTEGER))) {
      c.fail(SQL_HANDLE_DBC, c.dbc, "SQLSetConnectAttr(SQL_ATTR_AUTOCOMMIT) failed");
    }
  }
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Statement Connection::prepare(const std::string& sql) {
  auto impl = std::make_unique<Statement::Impl>();
  impl->conn = state_;
  detail::ConnectionState& c = *state_;
  if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &impl->stmt))) c.fail(SQL_HANDLE_DBC, c.dbc, "SQLAllocHandle failed");
  if (c.options.query_timeout_seconds > 0) {
    SQLSetStmtAttr(impl->stmt, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(c.options.query_timeout_seconds)), 0);
  }
  SQLRETURN rc;
  if (c.wide) {
    WString w = to_w(sql);
    rc = SQLPrepareW(impl->stmt, w.data(), static_cast<SQLINTEGER>(w.size()));
  } else {
    std::string u = sql;
    rc = SQLPrepare(impl->stmt, reinterpret_cast<SQLCHAR*>(u.data()), static_cast<SQLINTEGER>(u.size()));
  }
  if (!ok(rc)) impl->fail("SQLPrepare failed");
  return Statement(std::move(impl));
}

void Connection::execute(const std::string& sql, const std::vector<std::string>& params) {
  prepare(sql).execute(params);
}

FirstCell Connection::query_first(const std::string& sql, const std::vector<std::string>& params) {
  Statement st = prepare(sql);
  st.execute(params);
  return st.fetch_first();
}

void Connection::commit() {
  if (!ok(SQLEndTran(SQL_HANDLE_DBC, state_->dbc, SQL_COMMIT))) {
    state_->fail(SQL_HANDLE_DBC, state_->dbc, "SQLEndTran(SQL_COMMIT) failed");
  }
}

}  // namespace zelvo::db
