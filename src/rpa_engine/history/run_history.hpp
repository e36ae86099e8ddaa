#pragma once
// The run history: `history.db` (SQLite, WAL) in the data folder and the pictures of failed
// steps in `history_pictures/` beside it. Runs record through begin_run / add_step /
// end_run, which only queue: one writer thread stores the queue in batches (one
// transaction per batch), so the run thread never waits for the disk. Reads (the window,
// zelvo-cli) use their own connection.
//
// At open, runs left "running" by a process that is gone are marked interrupted, and a
// damaged database is moved aside (the log names the new file) and a new one started.
// After each run the retention limits are applied, oldest first.
#include "platform/image.hpp"
#include "rpa_engine/history/run_record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

struct HistoryOptions {
  std::filesystem::path dir;       // the data folder
  int max_runs = 10000;            // runs kept; older ones go with their steps and pictures
  std::int64_t max_picture_bytes = 500LL * 1024 * 1024;  // pictures kept in all; oldest go first
  std::function<void(const std::string&)> log;  // user-visible lines of open (moved-aside database)
};

// A picture for a failed step: PNG bytes as they came (the browser's screenshot), or an
// image still to be encoded (a screen capture); encoded and written on the writer thread.
struct Picture {
  std::vector<std::uint8_t> png;
  platform::Image image;
  bool empty() const { return png.empty() && image.empty(); }
};

struct RunQuery {
  std::string task;          // empty: every task
  bool failed_only = false;  // "failed" and "interrupted" runs
  int limit = 50;
  std::int64_t before_id = 0;  // > 0: only runs older than this one (the next page)
};

class RunHistory {
 public:
  using RunToken = std::uint64_t;

  // Opens (or creates) the history in options.dir. Throws only when no database can be
  // opened at all, not even a new one.
  static std::shared_ptr<RunHistory> open(HistoryOptions options);
  ~RunHistory();  // stores what is queued, then ends the writer
  RunHistory(const RunHistory&) = delete;
  RunHistory& operator=(const RunHistory&) = delete;

  // The run side: cheap, never blocks on the disk, never throws.
  RunToken begin_run(const std::string& task, Trigger trigger, std::int64_t started_ms);
  // A step of the run; the picture (if any) is written as a file beside the database.
  void add_step(RunToken run, StepRecord step, Picture picture = {});
  void end_run(RunToken run, Outcome outcome, int steps_total, int steps_failed, std::int64_t ended_ms);
  // Waits until everything queued so far is stored.
  void flush();

  // The read side (any thread). Newest first.
  std::vector<RunSummary> list(const RunQuery& query) const;
  std::optional<RunDetail> detail(std::int64_t id) const;
  std::int64_t count() const;

  const std::filesystem::path& db_path() const;
  const std::filesystem::path& picture_dir() const;

 private:
  struct Impl;
  explicit RunHistory(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::rpa_engine
