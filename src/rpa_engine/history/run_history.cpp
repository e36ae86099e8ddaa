/*
 * Keeps a history of runs and their steps in an SQLite database, with step pictures as PNG files
 * in a folder beside it. Callers only append begin, step and end items to a queue in memory; one
 * writer thread takes them in batches and stores each batch in one transaction. A token stands for
 * a run until the writer has inserted its row and knows its id. Queries go through a second,
 * read-only connection under its own mutex, so they see committed rows only. Opening checks or
 * replaces the database and closes interrupted runs before the writer starts, and the destructor
 * lets the writer empty the queue.
 */
#include "rpa_engine/history/run_history.hpp"

#include "core/ignored.hpp"
#include "core/local_time.hpp"
#include "platform/process.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <variant>

namespace zelvo::rpa_engine {

namespace fs = std::filesystem;

namespace {

// In runs, ended stays 0 until the run is closed. In steps, seq is the order of arrival within a
// run and forms the key, so number may repeat. The last index covers only rows with a picture;
// SQLite uses it only for queries that repeat the condition picture_bytes > 0, as those of the
// retention do.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs(
  id INTEGER PRIMARY KEY,
  task TEXT NOT NULL,
  trigger TEXT NOT NULL,
  started INTEGER NOT NULL,
  ended INTEGER NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL,
  steps_total INTEGER NOT NULL DEFAULT 0,
  steps_failed INTEGER NOT NULL DEFAULT 0,
  pid INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS runs_by_task ON runs(task, id);
CREATE INDEX IF NOT EXISTS runs_by_outcome ON runs(outcome, id);
CREATE TABLE IF NOT EXISTS steps(
  run_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  number INTEGER NOT NULL,
  type TEXT NOT NULL,
  started INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  success INTEGER NOT NULL,
  attempts INTEGER NOT NULL,
  error TEXT NOT NULL,
  log TEXT NOT NULL,
  has_evidence INTEGER NOT NULL DEFAULT 0,
  picture TEXT NOT NULL DEFAULT '',
  picture_bytes INTEGER NOT NULL DEFAULT 0,
  url TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(run_id, seq)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS steps_with_pictures ON steps(picture_bytes) WHERE picture_bytes > 0;
)sql";

// Owns one connection and the statements prepared on it. The connection is opened without SQLite's
// own mutex, so two threads must not use it at once: the writer connection passes from open to the
// writer thread, the reading one is guarded by read_mutex.
class Db {
 public:
  Db() = default;
  ~Db() { close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void open(const fs::path& path, bool read_only) {
    const int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(path.c_str(), &h_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, to carry the message. The text
      // is copied before close() releases that handle.
      const std::string msg = h_ ? sqlite3_errmsg(h_) : "cannot open";
      close();
      throw std::runtime_error(msg);
    }
    // A lock held by another connection is waited for up to 5 seconds before a statement fails.
    sqlite3_busy_timeout(h_, 5000);
  }
  void close() {
    // Statements are finalized first, because sqlite3_close refuses to close a connection that
    // still has some. Clearing the cache and the handle makes a second close() harmless, which the
    // destructor relies on after an explicit one.
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
    if (h_) sqlite3_close(h_);
    h_ = nullptr;
  }
  sqlite3* handle() const { return h_; }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(h_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "error";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
  // Compiles each SQL text once and hands out the same statement for it from then on. Two live
  // Stmt objects with equal text on one connection would therefore disturb each other; the loops
  // here avoid that by ending one scope before the next begins.
  sqlite3_stmt* prepared(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v3(h_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(h_));
      it = cache_.emplace(sql, st).first;
    }
    return it->second;
  }

 private:
  sqlite3* h_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A prepared statement, reset when the scope ends.
class Stmt {
 public:
  Stmt(Db& db, const std::string& sql) : db_(db), st_(db.prepared(sql)) {}
  ~Stmt() {
    // The reset ends the read or write the statement still holds open, even when its rows were not
    // read to the end. Bindings survive a reset, so they are cleared separately to keep old values
    // out of the next use.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary string may be bound.
    // Parameters count from 1, while the result columns read below count from 0.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True means a row is ready to read, false that the statement has finished, which is the normal
  // end of an INSERT or UPDATE. Errors, including a lock wait that ran out, become exceptions.
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errmsg(db_.handle()));
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(st_, col); }
  std::string text(int col) {
    // The text is fetched before its length, since the fetch may convert the value and so change
    // the byte count. NULL reads as an empty string.
    const unsigned char* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }

 private:
  Db& db_;
  sqlite3_stmt* st_;
};

// The three item types travel through one queue, so a run's begin is stored before its steps and
// its end. The token links them, as the row id is not known to the caller.
struct BeginItem {
  RunHistory::RunToken token;
  std::string task;
  Trigger trigger;
  std::int64_t started;
};
struct StepItem {
  RunHistory::RunToken token;
  StepRecord step;
  Picture picture;
};
struct EndItem {
  RunHistory::RunToken token;
  Outcome outcome;
  int total;
  int failed;
  std::int64_t ended;
};
using Item = std::variant<BeginItem, StepItem, EndItem>;

// Local time as in 20250309-083015, used to name a database that is set aside.
std::string stamp_now() {
  const std::tm tm = local_tm(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Up to this size the whole file is checked at open (a few tens of milliseconds); a larger
// one only by opening it, so that a start never waits seconds on a big history.
constexpr std::uintmax_t kCheckedSize = 64ull * 1024 * 1024;

// Opening alone does not read the file, so these first statements are what reveals a file that is
// not a database. WAL mode lets the read connection work while the writer commits. The schema uses
// IF NOT EXISTS and can run at every start.
void prepare_schema(Db& db, bool full_check) {
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  db.exec(kSchema);
  if (!full_check) return;
  Stmt check(db, "PRAGMA quick_check");
  if (!check.step() || check.text(0) != "ok") throw std::runtime_error("quick_check: " + check.text(0));
}

// Reads columns by position, so the query must select exactly the list in kSummaryColumns, in that
// order. A trigger name that is not recognised reads as manual, an outcome as interrupted, so one
// odd row does not spoil a whole list.
RunSummary read_summary(Stmt& s) {
  RunSummary r;
  r.id = s.integer(0);
  r.task = s.text(1);
  r.trigger = trigger_from_name(s.text(2)).value_or(Trigger::manual);
  r.started_ms = s.integer(3);
  r.ended_ms = s.integer(4);
  r.outcome = outcome_from_name(s.text(5)).value_or(Outcome::interrupted);
  r.steps_total = static_cast<int>(s.integer(6));
  r.steps_failed = static_cast<int>(s.integer(7));
  return r;
}

const char* const kSummaryColumns = "id, task, trigger, started, ended, outcome, steps_total, steps_failed";

}  // namespace

// State shared by the callers, the writer thread and the readers. The member mutex guards queue,
// busy, closing and next_token; read_mutex guards only read_db, so a slow query does not hold up
// callers that add steps.
struct RunHistory::Impl {
  HistoryOptions options;
  fs::path db_path;
  fs::path picture_dir;
  Db writer_db;  // the writer thread's (and open's) connection

  mutable std::mutex read_mutex;
  mutable Db read_db;

  std::mutex mutex;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::deque<Item> queue;
  // Set under the same lock that empties the queue, so flush() cannot mistake a batch being
  // written for an idle writer.
  bool busy = false;
  bool closing = false;
  RunToken next_token = 1;
  std::unordered_map<RunToken, std::int64_t> ids;  // writer thread only
  std::unordered_map<RunToken, int> seqs;          // writer thread only
  bool write_failed_reported = false;              // writer thread only
  std::thread writer;

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  void open_or_replace() {
    std::error_code ec;
    fs::create_directories(options.dir, ec);
    try {
      // A missing file sets ec, and then the full check runs too, which costs little on a new
      // database. An existing file of 200 MB is over the limit and is only opened.
      const std::uintmax_t size = fs::file_size(db_path, ec);
      writer_db.open(db_path, false);
      prepare_schema(writer_db, ec || size <= kCheckedSize);
      return;
    } catch (const std::exception&) {
      writer_db.close();
    }
    // Damaged (or not a database at all): keep it for inspection and start anew.
    const fs::path aside = db_path.string() + ".damaged-" + stamp_now();
    fs::rename(db_path, aside, ec);
    // The -wal and -shm files belong to the old database by name. Left in place, they would sit
    // beside the new file as if they were its own.
    fs::remove(db_path.string() + "-wal", ec);
    fs::remove(db_path.string() + "-shm", ec);
    log("⚠️ 运行记录库已损坏，已移至: " + aside.string() + "，已新建运行记录库。");
    // This second attempt is outside the try block: if it fails as well, the exception leaves
    // RunHistory::open.
    writer_db.open(db_path, false);
    prepare_schema(writer_db, false);
  }

  // Runs left "running" by a process that no longer exists were cut short.
  void mark_interrupted() {
    // The rows are collected first, so the SELECT is finished before the updates change the table
    // it reads.
    std::vector<std::pair<std::int64_t, std::int64_t>> cut;  // id, pid
    {
      Stmt s(writer_db, "SELECT id, pid FROM runs WHERE outcome = 'running'");
      while (s.step()) cut.emplace_back(s.integer(0), s.integer(1));
    }
    const auto self = static_cast<std::int64_t>(platform::current_process_id());
    for (const auto& [id, pid] : cut) {
      // A run is left alone only if its pid belongs to another process that is alive. A row with
      // this process's own pid counts as cut short, since the writer has not started yet and the
      // number can only come from earlier.
      if (pid != self && pid > 0 && platform::process_alive(static_cast<int>(pid))) continue;
      Stmt u(writer_db,
             "UPDATE runs SET outcome = 'interrupted', "
             "ended = MAX(started, COALESCE((SELECT MAX(started + duration_ms) FROM steps WHERE run_id = ?1), 0)), "
             "steps_total = (SELECT COUNT(*) FROM steps WHERE run_id = ?1), "
             "steps_failed = (SELECT COUNT(*) FROM steps WHERE run_id = ?1 AND success = 0) "
             "WHERE id = ?1");
      // One bind serves every ?1 in the statement. The end becomes the latest end of a stored
      // step: started 1000 and a last step at 1500 lasting 200 give 1700, while a run without
      // steps ends at its start, 1000.
      u.bind(1, id).step();
    }
  }

  // Returns the file name without its folder, or an empty string when nothing could be written;
  // bytes then stays 0 and the step is stored without a picture. Ready PNG data is written as it
  // is, otherwise the image is encoded.
  std::string write_picture(std::int64_t run_id, int seq, int number, const Picture& p, std::int64_t& bytes) {
    std::error_code ec;
    fs::create_directories(picture_dir, ec);
    // For run 12, third stored step, step number 7, this gives run12-3-step7.png. The seq part
    // keeps names apart when a step runs more than once.
    const std::string name = "run" + std::to_string(run_id) + "-" + std::to_string(seq) + "-step" +
                             std::to_string(number) + ".png";
    const fs::path path = picture_dir / name;
    if (!p.png.empty()) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(p.png.data()), static_cast<std::streamsize>(p.png.size()));
      if (!out) return {};
    } else if (!platform::save_png(p.image, path.string()).ok()) {
      return {};
    }
    bytes = static_cast<std::int64_t>(fs::file_size(path, ec));
    if (ec) bytes = 0;
    return name;
  }

  // Writes one item inside the transaction of write_batch. Steps and ends whose token has no entry
  // in ids are dropped without an error; the end item removes the token, so anything arriving for
  // that run later is dropped too.
  void store(Item& item) {
    if (auto* b = std::get_if<BeginItem>(&item)) {
      Stmt s(writer_db,
             "INSERT INTO runs(task, trigger, started, outcome, pid) VALUES(?1, ?2, ?3, 'running', ?4)");
      s.bind(1, b->task).bind(2, std::string(trigger_name(b->trigger))).bind(3, b->started);
      s.bind(4, static_cast<std::int64_t>(platform::current_process_id())).step();
      // Must be read before any other insert on this connection, as it reports the latest one. The
      // value is the id column, which is the table's integer primary key.
      ids[b->token] = sqlite3_last_insert_rowid(writer_db.handle());
      seqs[b->token] = 0;
    } else if (auto* st = std::get_if<StepItem>(&item)) {
      const auto it = ids.find(st->token);
      if (it == ids.end()) return;
      const int seq = ++seqs[st->token];
      const StepRecord& r = st->step;
      std::string picture;
      std::int64_t bytes = 0;
      if (!st->picture.empty()) picture = write_picture(it->second, seq, r.number, st->picture, bytes);
      Stmt s(writer_db,
             "INSERT INTO steps(run_id, seq, number, type, started, duration_ms, success, attempts, error, log, "
             "has_evidence, picture, picture_bytes, url, title) "
             "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
      s.bind(1, it->second).bind(2, seq).bind(3, r.number).bind(4, r.type).bind(5, r.started_ms);
      s.bind(6, r.duration_ms).bind(7, r.success ? 1 : 0).bind(8, r.attempts).bind(9, r.error);
      // The log lines are kept as one JSON array. Invalid UTF-8 in them is replaced, because by
      // default dump() would throw and the whole batch would be rolled back.
      s.bind(10, Json(r.log).dump(-1, ' ', false, Json::error_handler_t::replace));
      // The flag tells a step without evidence from one whose evidence has an empty address, title
      // and picture.
      s.bind(11, r.evidence ? 1 : 0).bind(12, picture).bind(13, bytes);
      s.bind(14, r.evidence ? r.evidence->url : std::string()).bind(15, r.evidence ? r.evidence->title : std::string());
      s.step();
    } else if (auto* e = std::get_if<EndItem>(&item)) {
      const auto it = ids.find(e->token);
      if (it == ids.end()) return;
      Stmt s(writer_db, "UPDATE runs SET outcome = ?2, steps_total = ?3, steps_failed = ?4, ended = ?5 WHERE id = ?1");
      s.bind(1, it->second).bind(2, std::string(outcome_name(e->outcome))).bind(3, e->total).bind(4, e->failed);
      s.bind(5, e->ended).step();
      ids.erase(it);
      seqs.erase(e->token);
    }
  }

  // The condition passed in must use ?1 for arg. The file names are known only from the steps
  // rows, so this has to run before those rows are deleted.
  void remove_pictures_of(const std::string& where, std::int64_t arg) {
    Stmt s(writer_db, "SELECT picture FROM steps WHERE picture_bytes > 0 AND " + where);
    s.bind(1, arg);
    std::error_code ec;
    while (s.step()) fs::remove(picture_dir / s.text(0), ec);
  }

  // Oldest runs beyond the number kept go with their steps and pictures; then the oldest
  // pictures go until the rest fit the size limit (their steps keep address and title).
  void apply_retention() {
    std::int64_t runs = 0;
    {
      Stmt c(writer_db, "SELECT COUNT(*) FROM runs");
      if (c.step()) runs = c.integer(0);
    }
    // A limit of zero or less keeps all runs.
    if (options.max_runs > 0 && runs > options.max_runs) {
      std::int64_t cutoff = 0;  // the newest id that goes
      {
        Stmt s(writer_db, "SELECT id FROM runs ORDER BY id LIMIT 1 OFFSET ?1");
        // With 12 runs and 10 to keep, the offset is 1, which finds the second-oldest id; that one
        // and the one before it go.
        s.bind(1, runs - options.max_runs - 1);
        if (s.step()) cutoff = s.integer(0);
      }
      // A run still in progress stays, however old.
      const std::string gone = "run_id IN (SELECT id FROM runs WHERE id <= ?1 AND outcome != 'running')";
      remove_pictures_of(gone, cutoff);
      // Steps go before runs, because the condition looks the run ids up in the runs table and
      // would find nothing once they were deleted.
      Stmt(writer_db, "DELETE FROM steps WHERE " + gone).bind(1, cutoff).step();
      Stmt(writer_db, "DELETE FROM runs WHERE id <= ?1 AND outcome != 'running'").bind(1, cutoff).step();
    }
    std::int64_t total = 0;
    {
      Stmt s(writer_db, "SELECT COALESCE(SUM(picture_bytes), 0) FROM steps WHERE picture_bytes > 0");
      if (s.step()) total = s.integer(0);
    }
    if (total <= options.max_picture_bytes) return;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t>> gone;
    {
      Stmt s(writer_db, "SELECT run_id, seq, picture, picture_bytes FROM steps WHERE picture_bytes > 0 "
                        "ORDER BY run_id, seq");
      // Takes the oldest pictures until the sum fits. With a limit of 100 and sizes 40, 50 and 60,
      // the sum falls from 150 to 110 and then 60, so the first two go and the third stays.
      while (total > options.max_picture_bytes && s.step()) {
        gone.emplace_back(s.integer(0), s.integer(1), s.text(2), s.integer(3));
        total -= s.integer(3);
      }
    }
    std::error_code ec;
    for (const auto& [run, seq, name, bytes] : gone) {
      fs::remove(picture_dir / name, ec);
      Stmt(writer_db, "UPDATE steps SET picture = '', picture_bytes = 0 WHERE run_id = ?1 AND seq = ?2")
          .bind(1, run)
          .bind(2, seq)
          .step();
    }
  }

  // Stores a batch in full or not at all as far as the database goes. After a failure the batch is
  // not retried and the writer carries on with the next; only the first failure is printed.
  // Retention runs only when the batch ended a run, not after each step.
  void write_batch(std::deque<Item>& batch) {
    bool ended = false;
    try {
      writer_db.exec("BEGIN");
      for (auto& item : batch) {
        store(item);
        ended = ended || std::holds_alternative<EndItem>(item);
      }
      if (ended) apply_retention();
      writer_db.exec("COMMIT");
    } catch (const std::exception& e) {
      try {
        // This can fail in turn, for instance when BEGIN itself failed and no transaction is open.
        // Without the inner try that would end the writer thread.
        writer_db.exec("ROLLBACK");
      } catch (...) {
        ignore_exception("回滚运行记录的写入");
      }
      if (!write_failed_reported) {
        write_failed_reported = true;
        std::fprintf(stderr, "[HISTORY] write failed: %s\n", e.what());
      }
    }
  }

  // Takes the whole queue in one swap and writes it with the mutex released, so callers do not
  // wait for the disk. When closing is set it still writes what is queued and returns only once
  // the queue is empty.
  void run_writer() {
    for (;;) {
      std::deque<Item> batch;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return closing || !queue.empty(); });
        if (queue.empty()) return;  // closing and nothing left
        batch.swap(queue);
        busy = true;
      }
      write_batch(batch);
      {
        std::lock_guard lock(mutex);
        busy = false;
      }
      idle_cv.notify_all();
    }
  }

  // For step and end items; begin_run does the same itself because it also needs the token.
  // Notifying after the lock is released spares the woken writer a wait for the mutex.
  void push(Item item) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
    }
    cv.notify_one();
  }
};

RunHistory::RunHistory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<RunHistory> RunHistory::open(HistoryOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->db_path = impl->options.dir / "history.db";
  impl->picture_dir = impl->options.dir / "history_pictures";
  impl->open_or_replace();
  impl->mark_interrupted();
  // Opened after the database exists, because a read-only connection does not create the file.
  impl->read_db.open(impl->db_path, true);
  impl->options.log = nullptr;  // only open reports to the user
  // The thread gets a plain pointer, which stays valid when the unique_ptr is moved into the
  // RunHistory below: the Impl itself does not move, and the destructor joins the thread before
  // freeing it.
  Impl* raw = impl.get();
  impl->writer = std::thread([raw] {
    try {
      raw->run_writer();
    } catch (...) {
      // Nothing may leave the thread; what was queued is lost, the runs go on.
      ignore_exception("运行记录写入线程");
    }
  });
  return std::shared_ptr<RunHistory>(new RunHistory(std::move(impl)));
}

RunHistory::~RunHistory() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that the writer cannot miss it between testing its condition and
    // going to sleep. The join then lasts until the remaining items are written.
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  if (impl_->writer.joinable()) impl_->writer.join();
}

// Returns before the run has a row. Token and item are made under one lock, so begin items stand
// in the queue in token order.
RunHistory::RunToken RunHistory::begin_run(const std::string& task, Trigger trigger, std::int64_t started_ms) {
  RunToken token = 0;
  {
    std::lock_guard lock(impl_->mutex);
    token = impl_->next_token++;
    impl_->queue.push_back(BeginItem{token, task, trigger, started_ms});
  }
  impl_->cv.notify_one();
  return token;
}

void RunHistory::add_step(RunToken run, StepRecord step, Picture picture) {
  impl_->push(StepItem{run, std::move(step), std::move(picture)});
}

void RunHistory::end_run(RunToken run, Outcome outcome, int steps_total, int steps_failed, std::int64_t ended_ms) {
  impl_->push(EndItem{run, outcome, steps_total, steps_failed, ended_ms});
}

// Waits until the queue is empty and no batch is being written, including items other threads add
// meanwhile. Call it before a query that must see what was just recorded. A batch that failed
// counts as done.
void RunHistory::flush() {
  std::unique_lock lock(impl_->mutex);
  impl_->idle_cv.wait(lock, [&] { return impl_->queue.empty() && !impl_->busy; });
}

// Newest runs first. To page, pass the last id received as before_id: after a page ending at 41,
// the next starts below 41. Values are bound, so the SQL text varies only with the filters set and
// the statement cache stays small.
std::vector<RunSummary> RunHistory::list(const RunQuery& q) const {
  std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM runs WHERE 1 = 1";
  if (!q.task.empty()) sql += " AND task = ?1";
  if (q.failed_only) sql += " AND outcome IN ('failed', 'interrupted')";
  if (q.before_id > 0) sql += " AND id < ?2";
  sql += " ORDER BY id DESC LIMIT ?3";
  std::lock_guard lock(impl_->read_mutex);
  Stmt s(impl_->read_db, sql);
  // Numbered parameters keep their number when a filter is left out, so the limit is ?3 in each
  // form of the query. A limit of -1 means no limit to SQLite.
  if (!q.task.empty()) s.bind(1, q.task);
  if (q.before_id > 0) s.bind(2, q.before_id);
  s.bind(3, static_cast<std::int64_t>(q.limit > 0 ? q.limit : -1));
  std::vector<RunSummary> out;
  while (s.step()) out.push_back(read_summary(s));
  return out;
}

// Gives the run with its steps in the order they were stored, or nullopt when the id is unknown,
// as after retention has removed the run.
std::optional<RunDetail> RunHistory::detail(std::int64_t id) const {
  std::lock_guard lock(impl_->read_mutex);
  RunDetail d;
  {
    Stmt s(impl_->read_db, std::string("SELECT ") + kSummaryColumns + " FROM runs WHERE id = ?1");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    d.run = read_summary(s);
  }
  Stmt s(impl_->read_db,
         "SELECT number, type, started, duration_ms, success, attempts, error, log, has_evidence, picture, url, title "
         "FROM steps WHERE run_id = ?1 ORDER BY seq");
  s.bind(1, id);
  while (s.step()) {
    StepRecord r;
    r.number = static_cast<int>(s.integer(0));
    r.type = s.text(1);
    r.started_ms = s.integer(2);
    r.duration_ms = s.integer(3);
    r.success = s.integer(4) != 0;
    r.attempts = static_cast<int>(s.integer(5));
    r.error = s.text(6);
    // Parsing without exceptions yields a value that is not an array when the text is damaged; the
    // step then appears with an empty log.
    const Json lines = Json::parse(s.text(7), nullptr, false);
    if (lines.is_array())
      for (const auto& l : lines)
        if (l.is_string()) r.log.push_back(l.get<std::string>());
    if (s.integer(8) != 0) {
      const std::string pic = s.text(9);
      // Only the file name is stored, so the full path is built here. It stays empty when no
      // picture was saved or retention removed it, while address and title are still returned.
      r.evidence = Evidence{pic.empty() ? std::string() : (impl_->picture_dir / pic).string(), s.text(10), s.text(11)};
    }
    d.steps.push_back(std::move(r));
  }
  return d;
}

std::int64_t RunHistory::count() const {
  std::lock_guard lock(impl_->read_mutex);
  Stmt s(impl_->read_db, "SELECT COUNT(*) FROM runs");
  return s.step() ? s.integer(0) : 0;
}

const fs::path& RunHistory::db_path() const { return impl_->db_path; }
const fs::path& RunHistory::picture_dir() const { return impl_->picture_dir; }

}  // namespace zelvo::rpa_engine
