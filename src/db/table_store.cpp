/*
 * Stores scraped rows over one database connection and commits them together.
 * execute_custom_table_sql turns the settings file into a connection string for store_table, which
 * binds each non-empty row to the template, gathers consecutive rows with the same statement text
 * into a batch and runs it through a cached prepared statement. A failing row is logged and
 * counted while the run goes on; an error in connecting or committing ends it with nothing
 * reported as stored.
 */
#include "db/table_store.hpp"

#include "core/text.hpp"
#include "db/connection_string.hpp"
#include "db/db_settings.hpp"

#include <map>
#include <optional>

namespace zelvo::db {
namespace {

// Rows handed to the driver at once; it may split them further.
constexpr std::size_t kBatchRows = 1000;

bool all_empty(const std::vector<std::string>& row) {
  for (const std::string& cell : row) {
    if (!cell.empty()) return false;
  }
  return true;
}

void log_failure(const LogFn& log, const std::string& error) {
  if (log) log("      ❌ 数据库连接或执行失败: " + error);
}

}  // namespace

TableStoreResult store_table(const std::string& connection_string, const std::string& sql_template,
                             const Json& runtime_vars, const Rows& rows, const LogFn& log,
                             const ConnectOptions& options) {
  TableStoreResult result;
  if (rows.size() < 2) return result;
  const std::string password = connection_password(connection_string);
  try {
    Connection conn(connection_string, options);
    const SqlTemplate tmpl(sql_template);
    // Declared after conn, so when an exception unwinds the block the statements are destroyed
    // before the connection they were prepared on.
    std::map<std::string, Statement> prepared;  // by bound statement text
    // Consecutive rows binding to the same statement run together as one batch, in order.
    std::string batch_sql;
    std::vector<std::size_t> batch_rows;
    std::vector<std::vector<std::string>> batch_params;
    auto log_row_error = [&](std::size_t r, const std::string& error) {
      ++result.failed;
      if (log) {
        // Batches are bound without display text, so a failed row is bound a second time here,
        // just for its log line.
        const ValueLookup lookup = row_lookup(runtime_vars, rows[r]);
        log("      ❌ 行入库报错 [" + text::prefix(tmpl.bind(lookup).display, 30) + "...]: " +
            scrub_secrets(error, password));
      }
    };
    auto flush = [&] {
      if (batch_rows.empty()) return;
      std::vector<std::optional<OdbcError>> errors;
      try {
        auto it = prepared.find(batch_sql);
        if (it == prepared.end()) it = prepared.emplace(batch_sql, conn.prepare(batch_sql)).first;
        errors = it->second.execute_many(batch_params);
      } catch (const OdbcError& e) {
        // An exception here stands for the whole batch: each of its rows is logged as failed, and
        // emptying batch_rows keeps the loop below from counting them.
        for (const std::size_t r : batch_rows) log_row_error(r, e.what());
        errors.clear();
        batch_rows.clear();
      }
      for (std::size_t k = 0; k < batch_rows.size(); ++k) {
        // Results are matched by position: entry k belongs to row batch_rows[k], and an empty
        // entry means the row went in.
        if (errors[k]) {
          log_row_error(batch_rows[k], errors[k]->what());
        } else {
          ++result.count;
        }
      }
      batch_rows.clear();
      batch_params.clear();
    };
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const std::vector<std::string>& row = rows[r];
      if (all_empty(row)) {
        ++result.skipped;
        continue;
      }
      BoundSql bound = tmpl.bind(row_lookup(runtime_vars, row), false);
      // For the first row to be bound the batch is still empty, so flush returns at once. With
      // 2500 rows sharing one statement, batches of 1000, 1000 and 500 run, the last one from the
      // flush after the loop.
      if (bound.sql != batch_sql || batch_rows.size() >= kBatchRows) {
        flush();
        batch_sql = std::move(bound.sql);
      }
      batch_rows.push_back(r);
      batch_params.push_back(std::move(bound.params));
    }
    flush();
    prepared.clear();
    conn.commit();
  } catch (const std::exception& e) {
    log_failure(log, scrub_secrets(e.what(), password));
    // The count falls back to 0 because the rows counted so far were not committed; failed and
    // skipped keep their tallies.
    return TableStoreResult{false, 0, result.failed, result.skipped};
  }
  if (log) log("      ✅ 自定义 SQL 批量入库完成，成功 " + std::to_string(result.count) + " 行。");
  result.stored = result.count > 0;
  return result;
}

bool execute_custom_table_sql(const std::filesystem::path& db_config_path, const std::string& sql_template,
                              const Json& runtime_vars, const Rows& rows, const LogFn& log,
                              const TableStoreOptions& options) {
  if (rows.size() < 2) return false;
  std::string connection_string;
  try {
    connection_string = build_connection_string(load_db_settings(db_config_path, options.secrets));
  } catch (const std::exception& e) {
    log_failure(log, e.what());
    return false;
  }
  return store_table(connection_string, sql_template, runtime_vars, rows, log, options.connect).stored;
}

}  // namespace zelvo::db
