// 10,000 scraped rows of 8 columns stored through the table store: one connection, one
// transaction, one prepared statement. Into a SQLite file (the "{SQLite3}" ODBC driver), or
// into the database of the connection string in ZELVO_BENCH_DB_CS (PostgreSQL through
// "{PostgreSQL Unicode}" in run.sh).
#include "db/table_store.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kRows = 10000;
constexpr int kCols = 8;

// Used only when no connection string is given.
std::filesystem::path db_path() {
  if (const char* p = std::getenv("ZELVO_BENCH_DB")) return p;
  return std::filesystem::temp_directory_path() / "zelvo_bench_table_store.db";
}

zelvo::db::Rows make_rows() {
  zelvo::db::Rows rows;
  // One more than kRows, for the header row that comes first.
  rows.reserve(kRows + 1);
  std::vector<std::string> header;
  for (int c = 1; c <= kCols; ++c) header.push_back("列" + std::to_string(c));
  rows.push_back(header);
  for (int r = 0; r < kRows; ++r) {
    std::vector<std::string> row;
    // Every cell carries a single quote and non-ASCII text, so the store has to bring both through
    // intact. Row 3, column 0 is "r3c0 订单'数据".
    for (int c = 0; c < kCols; ++c) row.push_back("r" + std::to_string(r) + "c" + std::to_string(c) + " 订单'数据");
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_TableStore(benchmark::State& state) {
  const zelvo::db::Rows rows = make_rows();
  const char* given = std::getenv("ZELVO_BENCH_DB_CS");
  // A variable that is set but empty counts as unset and falls back to SQLite.
  const std::string cs = given && *given ? std::string(given) : "DRIVER={SQLite3};DATABASE=" + db_path().string() + ";";
  std::string tmpl = "INSERT INTO scraped VALUES (";
  // Only the first column goes without a comma, giving VALUES ('{COL1}', '{COL2}', and so on up to
  // '{COL8}').
  for (int c = 1; c <= kCols; ++c) tmpl += (c > 1 ? ", '{COL" : "'{COL") + std::to_string(c) + "}'";
  tmpl += ")";
  for (auto _ : state) {
    // The table is recreated off the clock. The inner scope closes this connection before timing
    // resumes, and autocommit makes the new table visible to the connection that store_table works
    // with.
    state.PauseTiming();
    {
      zelvo::db::ConnectOptions o;
      o.autocommit = true;
      zelvo::db::Connection setup(cs, o);
      setup.execute("DROP TABLE IF EXISTS scraped");
      setup.execute("CREATE TABLE scraped (c1 TEXT, c2 TEXT, c3 TEXT, c4 TEXT, c5 TEXT, c6 TEXT, c7 TEXT, c8 TEXT)");
    }
    state.ResumeTiming();
    const auto r = zelvo::db::store_table(cs, tmpl, zelvo::Json::object(), rows, nullptr);
    // The header is not counted: 10,001 entries go in and 10,000 must be reported.
    if (r.count != kRows) state.SkipWithError("rows not stored");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB. It is a high-water mark, so it includes make_rows() and never
  // falls from one repetition to the next.
  state.counters["peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;  // the whole process
}
// One iteration per repetition gives nine separate samples, each into an empty table. The minimum
// is added because the library does not report it by itself. Wall time is used since a database
// server's work does not show in this process's CPU time.
BENCHMARK(BM_TableStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
