// The store in one SQLite file, one connection under a lock for everything but the session
// lookup, which every authenticated request makes: it reads through a few read-only
// connections of its own, so that it neither waits while a batch of presence writes holds the
// first (WAL lets a reader see the last commit while a writer works) nor for the other
// requests' lookups. Statements are prepared once and kept.
#include "sqlite_store.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <iterator>
#include <unordered_map>

namespace zelvo::service {

namespace {

// The connection and its prepared statements by SQL text.
struct Db {
  sqlite3* handle = nullptr;
  // Entries are kept until the Db is destroyed, so the SQL text should stay constant and values
  // should go in through bind; text with values pasted in would add an entry for each value.
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  // The statements go first: sqlite3_close refuses to close a connection that still has
  // unfinalized ones. As this is a member's destructor, it also runs when the SqliteStore
  // constructor throws halfway, and a null handle is a no-op.
  ~Db() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    sqlite3_close(handle);
  }
};

// A cached statement, reset and cleared when the scope ends.
class Stmt {
 public:
  // Looks the text up in the cache and compiles it only on a miss. Two live Stmt objects with the
  // same SQL on one Db would share a single sqlite3_stmt and disturb each other's bindings and
  // rows, so scopes using the same text must not overlap.
  Stmt(Db& db, const std::string& sql) : db_(db.handle) {
    auto it = db.cache.find(sql);
    if (it == db.cache.end()) {
      sqlite3_stmt* st = nullptr;
      // Only the first statement in the text is compiled, since no tail pointer is passed; scripts
      // belong in exec. A failed compile throws before emplace, so no null entry is left in the
      // cache.
      if (sqlite3_prepare_v3(db.handle, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db.handle));
      it = db.cache.emplace(sql, st).first;
    }
    st_ = it->second;
  }
  // The reset matters most where a caller stops after one row: until then the statement keeps its
  // read snapshot open, which on a reader would hold back WAL checkpoints. Its return value only
  // repeats an error that step has already thrown.
  ~Stmt() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters count from 1, while the columns read by integer and text count from 0.
  Stmt& bind(int i, long long v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as the utc_now_iso()
    // result in insert_user may be gone by the time step runs.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True means a row is ready to read, false means the statement has finished. A constraint
  // failure of whatever kind leaves as UserExists; for users it is the UNIQUE COLLATE NOCASE
  // username that raises it, so "Anna" collides with an existing "anna".
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (rc == SQLITE_CONSTRAINT) throw UserExists();
    throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
  }
  long long integer(int col) { return sqlite3_column_int64(st_, col); }
  std::string text(int col) {
    // The text is fetched before its byte count, as the count refers to the converted text. Using
    // the count keeps embedded zero bytes, and SQL NULL comes back as an empty string.
    const unsigned char* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Runs one or more statements without parameters or result rows. The error text is allocated by
// SQLite, so it is copied into msg and released before the throw.
void exec(Db& d, const char* sql) {
  sqlite3* db = d.handle;
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw std::runtime_error("SQLite: " + msg);
  }
}

// BEGIN IMMEDIATE … COMMIT, rolled back when the scope ends by an exception.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so any waiting happens here and not midway, when
  // a read would have to be upgraded to a write. SQLite does not nest BEGIN, so a function called
  // inside a transaction must not open another.
  explicit Transaction(Db& db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    // Also reached on an early return, such as the missing case in check_code. It calls
    // sqlite3_exec directly because exec could throw, and a destructor must not.
    if (!done_) sqlite3_exec(db_.handle, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT");
    // Set only after COMMIT has succeeded; if it throws, the destructor still rolls back.
    done_ = true;
  }

 private:
  Db& db_;
  bool done_ = false;
};

// The column order is a contract with read_user, which reads by position. find_session repeats the
// same nine columns in its own SELECT, so a change here has to be made in all three places.
constexpr const char* USER_COLUMNS =
    "SELECT u.id, u.tenant_id, u.username, u.email, u.password_hash, u.is_admin, u.active, "
    "u.created_utc, t.name FROM users u JOIN tenants t ON t.id = u.tenant_id ";

User read_user(Stmt& s) {
  User u;
  u.id = s.integer(0);
  u.tenant_id = s.integer(1);
  u.username = s.text(2);
  u.email = s.text(3);
  u.password_hash = s.text(4);
  u.is_admin = s.integer(5) != 0;
  u.active = s.integer(6) != 0;
  u.created_utc = s.text(7);
  u.tenant_name = s.text(8);
  return u;
}

// Appends the clause to USER_COLUMNS, lets the callback bind its values and returns the first row,
// or nullopt without one. The clause becomes part of the cache key, so it should be fixed text
// with placeholders.
std::optional<User> query_user(Db& db, const std::string& where, auto bind) {
  Stmt s(db, std::string(USER_COLUMNS) + where);
  bind(s);
  if (!s.step()) return std::nullopt;
  return read_user(s);
}

// Call with the store's lock held: the row id returned is the connection's latest insert, and
// another thread's insert in between would replace it. It opens no transaction, so
// create_tenant_admin can include it in its own.
long long insert_user(Db& db, long long tenant_id, const std::string& username,
                      const std::string& email, const std::string& hash, bool admin) {
  Stmt s(db,
         "INSERT INTO users(tenant_id, username, email, password_hash, is_admin, active, created_utc) "
         "VALUES(?, ?, ?, ?, ?, 1, ?)");
  s.bind(1, tenant_id).bind(2, username).bind(3, email).bind(4, hash).bind(5, admin ? 1LL : 0LL)
      .bind(6, utc_now_iso());
  s.step();
  return sqlite3_last_insert_rowid(db.handle);
}


// The overrides that use db_ hold mutex_ while they do. The mutex is not recursive, so they must
// not call one another; shared steps live in helpers such as query_user and insert_user, which
// take the Db and expect the lock to be held. find_session is the exception and works on readers_
// alone.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::filesystem::path& file);

  std::optional<User> find_user(const std::string& username) override;
  std::optional<User> find_user(long long id) override;
  User create_tenant_admin(const std::string& tenant_name, const std::string& username, const std::string& email,
                           const std::string& password_hash) override;
  User create_employee(long long tenant_id, const std::string& username, const std::string& email,
                       const std::string& password_hash) override;
  std::vector<User> list_employees(long long tenant_id) override;
  void update_user(long long id, const std::optional<std::string>& email,
                   const std::optional<std::string>& password_hash) override;
  void delete_user(long long id) override;
  void set_code(long long user_id, const std::string& purpose, const std::string& code_hash, long long expires_at,
                int tries) override;
  CodeCheck check_code(long long user_id, const std::string& purpose, const std::string& code_hash,
                       long long now) override;
  void create_session(long long user_id, const std::string& token_hash, long long now) override;
  SessionLookup find_session(const std::string& token_hash, long long now, long long max_age) override;
  void revoke_sessions(long long user_id, const std::string& except_token_hash) override;
  long long open_conversation(long long user_id, std::optional<long long> id, long long now) override;
  std::vector<ChatTurn> history(long long conversation_id, int max_turns) override;
  void add_turn(long long conversation_id, const std::string& role, const std::string& content) override;

  void touch_instance(const std::string& instance, long long now) override;
  void remove_instance(const std::string& instance, const std::string& now_iso) override;
  std::vector<long long> claim_machines(const std::vector<MachineClaim>& claims, const std::string& now_iso) override;
  std::vector<ActiveSession> active_sessions(long long tenant_id, long long now, long long max_age) override;
  void write_presence(const std::vector<PresenceWrite>& writes, const std::string& instance,
                      const std::string& now_iso) override;
  std::vector<MachineRow> tenant_machines(long long tenant_id, long long now, long long session_max_age,
                                          long long instance_alive_since) override;
  std::optional<MachineLocation> machine_location(const std::string& mid, long long instance_alive_since) override;
  void add_run(const RunRow& run, int keep_per_machine) override;
  std::vector<RunRow> tenant_runs(long long tenant_id, const RunFilter& filter) override;
  std::vector<RunRow> last_runs(long long tenant_id) override;

  // One process owns the file: there is nobody to talk to.
  bool shared() const override { return false; }
  void listen(const std::string&, std::function<void(const std::string&)>) override {}
  bool notify(const std::string&, const std::string&) override { return false; }
  bool broadcast(const std::string&) override { return false; }

 private:
  long long claim_machine(const std::string& mid, const std::string& name, long long tenant_id,
                          const std::string& username, const std::string& now_iso);

  Db db_;
  // Guards db_ as a whole, including its statement cache and last insert row id, neither of which
  // could be shared between threads without it.
  std::mutex mutex_;
  // find_session only: the first one free, else the next in turn.
  struct Reader {
    // Opened with NOMUTEX, so the mutex beside it is what keeps two threads off the connection and
    // its cache.
    Db db;
    std::mutex mutex;
  };
  std::array<Reader, 4> readers_;
  // Only spreads the starting points, so relaxed ordering is enough. Wrapping past the largest
  // unsigned value does no harm, as the index is taken modulo the array size.
  std::atomic<unsigned> next_reader_{0};
};

// Each step brings a database of the previous version up to the next; PRAGMA user_version
// holds how many ran.
constexpr const char* MIGRATIONS[] = {
    R"SQL(
CREATE TABLE IF NOT EXISTS tenants(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, created_utc TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL REFERENCES tenants(id),
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  email TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  is_admin INTEGER NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  created_utc TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS codes(
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  purpose TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  tries_left INTEGER NOT NULL,
  PRIMARY KEY(user_id, purpose));
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS conversations(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL);
)SQL",
    R"SQL(
CREATE TABLE instances(id TEXT PRIMARY KEY, seen_at INTEGER NOT NULL);
CREATE TABLE machines(
  mid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  tenant_id INTEGER NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  username TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  instance TEXT,
  token_hash TEXT NOT NULL DEFAULT '');
CREATE INDEX machines_tenant ON machines(tenant_id);
)SQL",
    R"SQL(
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  mid TEXT NOT NULL,
  username TEXT NOT NULL,
  task TEXT NOT NULL,
  trigger TEXT NOT NULL,
  started TEXT NOT NULL,
  ended TEXT NOT NULL,
  outcome TEXT NOT NULL,
  steps_total INTEGER NOT NULL,
  steps_failed INTEGER NOT NULL,
  failed_number INTEGER NOT NULL,
  failed_type TEXT NOT NULL,
  failed_error TEXT NOT NULL,
  failed_url TEXT NOT NULL,
  received TEXT NOT NULL);
CREATE INDEX runs_tenant ON runs(tenant_id, id);
CREATE INDEX runs_machine ON runs(mid, id);
)SQL",
};

}  // namespace

// The order of the steps matters: the writable connection creates the file and switches it to WAL,
// the migrations build the tables, stale presence is cleared, and only then do the read-only
// connections open, which could not create any of this themselves. A throw at any step closes what
// was opened, through the Db destructors.
SqliteStore::SqliteStore(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails, and the message is read from
    // it; a null handle means that it could not be allocated.
    const std::string msg = db_.handle ? sqlite3_errmsg(db_.handle) : "out of memory";
    throw std::runtime_error("无法打开数据库 " + file.string() + ": " + msg);
  }
  sqlite3_busy_timeout(db_.handle, 5000);
  // WAL with NORMAL sync: a crash of the process loses nothing; only a power cut may lose the
  // last commits. Full sync on every presence update made 10,000 connects take seconds.
  exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  long long version = 0;
  {
    // A new file reports 0, so all migrations run. The inner scope resets the statement before the
    // first migration begins its transaction.
    Stmt v(db_, "PRAGMA user_version");
    if (v.step()) version = v.integer(0);
  }
  const long long known = static_cast<long long>(std::size(MIGRATIONS));
  // A file at version 4 with three known steps is refused, because this program cannot tell what
  // the fourth one changed.
  if (version > known)
    throw std::runtime_error("数据库 " + file.string() + " 来自更新的 zelvo-service（版本 " + std::to_string(version) + "）");
  // The version is also the index of the next step: a file at 1 runs MIGRATIONS[1] and becomes 2,
  // then runs MIGRATIONS[2] and becomes 3. New steps therefore go at the end, and existing ones
  // must not be reordered or removed.
  for (; version < known; ++version) {
    Transaction tx(db_);
    exec(db_, MIGRATIONS[version]);
    exec(db_, ("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
    tx.commit();
  }
  // Only this process uses the file, so connections recorded by an earlier run are over.
  Transaction tx(db_);
  exec(db_, "UPDATE machines SET instance = NULL WHERE instance IS NOT NULL; DELETE FROM instances;");
  tx.commit();
  for (Reader& r : readers_) {
    if (sqlite3_open_v2(file.c_str(), &r.db.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      const std::string msg = r.db.handle ? sqlite3_errmsg(r.db.handle) : "out of memory";
      throw std::runtime_error("无法打开数据库 " + file.string() + ": " + msg);
    }
    sqlite3_busy_timeout(r.db.handle, 5000);
  }
}

// The column's NOCASE collation applies to this comparison, so ASCII letters match in either case.
std::optional<User> SqliteStore::find_user(const std::string& username) {
  std::lock_guard lock(mutex_);
  return query_user(db_, "WHERE u.username = ?", [&](Stmt& s) { s.bind(1, username); });
}

std::optional<User> SqliteStore::find_user(long long id) {
  std::lock_guard lock(mutex_);
  return query_user(db_, "WHERE u.id = ?", [&](Stmt& s) { s.bind(1, id); });
}

// Tenant and admin stand or fall together: if the username is taken, insert_user throws UserExists
// and the rollback removes the new tenant as well.
User SqliteStore::create_tenant_admin(const std::string& tenant_name, const std::string& username,
                                      const std::string& email, const std::string& password_hash) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt t(db_, "INSERT INTO tenants(name, created_utc) VALUES(?, ?)");
    t.bind(1, tenant_name).bind(2, utc_now_iso());
    t.step();
  }
  // Read before insert_user, whose own insert replaces the connection's last row id.
  const long long tenant = sqlite3_last_insert_rowid(db_.handle);
  const long long id = insert_user(db_, tenant, username, email, password_hash, true);
  tx.commit();
  // Dereferenced without a check because the row was inserted under the same lock. Reading it back
  // fills in tenant_name and created_utc.
  return *query_user(db_, "WHERE u.id = ?", [&](Stmt& s) { s.bind(1, id); });
}

User SqliteStore::create_employee(long long tenant_id, const std::string& username, const std::string& email,
                                  const std::string& password_hash) {
  std::lock_guard lock(mutex_);
  const long long id = insert_user(db_, tenant_id, username, email, password_hash, false);
  return *query_user(db_, "WHERE u.id = ?", [&](Stmt& s) { s.bind(1, id); });
}

std::vector<User> SqliteStore::list_employees(long long tenant_id) {
  std::lock_guard lock(mutex_);
  // The tenant's admins are left out; a tenant without employees gives an empty list.
  Stmt s(db_, std::string(USER_COLUMNS) + "WHERE u.tenant_id = ? AND u.is_admin = 0 ORDER BY u.id");
  s.bind(1, tenant_id);
  std::vector<User> out;
  while (s.step()) out.push_back(read_user(s));
  return out;
}

// An absent optional leaves its column alone, whereas a present but empty string is written. The
// transaction makes both changes land together. An unknown id matches no row and passes silently.
void SqliteStore::update_user(long long id, const std::optional<std::string>& email,
                              const std::optional<std::string>& password_hash) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (email) {
    Stmt s(db_, "UPDATE users SET email = ? WHERE id = ?");
    s.bind(1, *email).bind(2, id);
    s.step();
  }
  if (password_hash) {
    Stmt s(db_, "UPDATE users SET password_hash = ? WHERE id = ?");
    s.bind(1, *password_hash).bind(2, id);
    s.step();
  }
  tx.commit();
}

// The user's codes, sessions and conversations, with their messages, go too through ON DELETE
// CASCADE, which works only because the constructor turns foreign_keys on for this connection.
// Machines and runs hold the username as plain text and stay.
void SqliteStore::delete_user(long long id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "DELETE FROM users WHERE id = ?");
  s.bind(1, id);
  s.step();
}

// There is one row per user and purpose, so a new code replaces the hash, expiry and remaining
// tries of the previous one, which stops working at once.
void SqliteStore::set_code(long long user_id, const std::string& purpose, const std::string& code_hash,
                           long long expires_at, int tries) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "INSERT INTO codes(user_id, purpose, code_hash, expires_at, tries_left) VALUES(?, ?, ?, ?, ?) "
         "ON CONFLICT(user_id, purpose) DO UPDATE SET code_hash = excluded.code_hash, "
         "expires_at = excluded.expires_at, tries_left = excluded.tries_left");
  s.bind(1, user_id).bind(2, purpose).bind(3, code_hash).bind(4, expires_at).bind(5, tries);
  s.step();
}

// Reads the stored code, decides, and deletes or updates the row in one transaction under the
// lock, so two simultaneous attempts cannot spend the same try or both use the same code.
CodeCheck SqliteStore::check_code(long long user_id, const std::string& purpose, const std::string& code_hash,
                                  long long now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  std::string stored;
  long long expires = 0, tries = 0;
  {
    Stmt s(db_, "SELECT code_hash, expires_at, tries_left FROM codes WHERE user_id = ? AND purpose = ?");
    s.bind(1, user_id).bind(2, purpose);
    // Nothing has been written yet, so the rollback this return triggers undoes nothing.
    if (!s.step()) return CodeCheck::missing;
    stored = s.text(0);
    expires = s.integer(1);
    tries = s.integer(2);
  }
  auto remove = [&] {
    Stmt d(db_, "DELETE FROM codes WHERE user_id = ? AND purpose = ?");
    d.bind(1, user_id).bind(2, purpose);
    d.step();
  };
  CodeCheck result;
  // Expiry is tested before the hash, so a correct code that comes too late is reported as
  // expired. A code is still good in the second equal to expires.
  if (now > expires) {
    remove();
    result = CodeCheck::expired;
  } else if (stored.size() == code_hash.size() && stored == code_hash) {
    // Deleting on success makes the code usable once.
    remove();
    result = CodeCheck::ok;
  } else if (tries <= 1) {
    remove();
    result = CodeCheck::exhausted;
  } else {
    Stmt u(db_, "UPDATE codes SET tries_left = tries_left - 1 WHERE user_id = ? AND purpose = ?");
    u.bind(1, user_id).bind(2, purpose);
    u.step();
    result = CodeCheck::wrong;
  }
  // Needed for the failures too: without the commit the lowered count would be rolled back and
  // guesses would cost nothing.
  tx.commit();
  return result;
}

// Leaves the user with one active session. The older ones are marked before the insert, since the
// same UPDATE afterwards would hit the new row as well. They are kept as 'kicked' and not deleted,
// so find_session can tell their holders what happened.
void SqliteStore::create_session(long long user_id, const std::string& token_hash, long long now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt k(db_, "UPDATE sessions SET state = 'kicked' WHERE user_id = ? AND state = 'active'");
    k.bind(1, user_id);
    k.step();
  }
  {
    Stmt s(db_, "INSERT INTO sessions(token_hash, user_id, created_at, state) VALUES(?, ?, ?, 'active')");
    s.bind(1, token_hash).bind(2, user_id).bind(3, now);
    s.step();
  }
  tx.commit();
}

SessionLookup SqliteStore::find_session(const std::string& token_hash, long long now, long long max_age) {
  // Picks the starting reader: with a counter of 6 and four readers, the order tried is 2, 3, 0,
  // 1.
  const unsigned first = next_reader_.fetch_add(1, std::memory_order_relaxed);
  Reader* reader = nullptr;
  // Declared before the Stmt further down, so it is destroyed after it: the statement is reset
  // while the reader is still held. Swapping them would let another thread take the connection too
  // early.
  std::unique_lock<std::mutex> lock;
  for (unsigned i = 0; i < readers_.size() && !reader; ++i) {
    Reader& r = readers_[(first + i) % readers_.size()];
    lock = std::unique_lock(r.mutex, std::try_to_lock);
    if (lock) reader = &r;
  }
  // All readers were busy, so this waits for the one it started with; the rotating counter spreads
  // such waiters over the readers.
  if (!reader) {
    reader = &readers_[first % readers_.size()];
    lock = std::unique_lock(reader->mutex);
  }
  SessionLookup out;
  // The session with its user in one statement: every authenticated request asks.
  Stmt s(reader->db,
         "SELECT u.id, u.tenant_id, u.username, u.email, u.password_hash, u.is_admin, u.active, u.created_utc, "
         "t.name, s.created_at, s.state FROM sessions s JOIN users u ON u.id = s.user_id "
         "JOIN tenants t ON t.id = u.tenant_id WHERE s.token_hash = ?");
  s.bind(1, token_hash);
  // An unknown token returns out just as it was constructed.
  if (!s.step()) return out;
  out.user = read_user(s);
  // Columns 0 to 8 belong to read_user; the two session columns follow them.
  const long long created = s.integer(9);
  const std::string state = s.text(10);
  // The stored state comes before age, so a kicked session stays kicked however old it is. Expiry
  // is computed on each lookup and not stored: with max_age 3600 and created 1000, the session is
  // active at 4600 and expired at 4601. The user's active flag does not affect the state; it is
  // passed on in out.user.
  if (state == "kicked") out.state = SessionState::kicked;
  else if (state != "active") out.state = SessionState::revoked;
  else if (now - created > max_age) out.state = SessionState::expired;
  else out.state = SessionState::active;
  return out;
}

void SqliteStore::revoke_sessions(long long user_id, const std::string& except_token_hash) {
  std::lock_guard lock(mutex_);
  // Only active rows change, so a session already marked 'kicked' keeps that reason.
  Stmt s(db_, "UPDATE sessions SET state = 'revoked' WHERE user_id = ? AND token_hash <> ? AND state = 'active'");
  s.bind(1, user_id).bind(2, except_token_hash);
  s.step();
}

// Returns the requested conversation only if it exists and belongs to this user. Otherwise it
// starts a new one without an error, so the caller must go on with the returned id and not the one
// it passed in.
long long SqliteStore::open_conversation(long long user_id, std::optional<long long> id, long long now) {
  std::lock_guard lock(mutex_);
  if (id) {
    Stmt s(db_, "SELECT id FROM conversations WHERE id = ? AND user_id = ?");
    s.bind(1, *id).bind(2, user_id);
    if (s.step()) return *id;
  }
  Stmt s(db_, "INSERT INTO conversations(user_id, created_at) VALUES(?, ?)");
  s.bind(1, user_id).bind(2, now);
  s.step();
  return sqlite3_last_insert_rowid(db_.handle);
}

// The inner query takes the newest turns and the outer one puts them back in order: with messages
// 1 to 5 and max_turns 2 it picks 5 and 4, then returns 4 and 5.
std::vector<ChatTurn> SqliteStore::history(long long conversation_id, int max_turns) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT role, content FROM (SELECT id, role, content FROM messages WHERE conversation_id = ? "
         "ORDER BY id DESC LIMIT ?) ORDER BY id");
  s.bind(1, conversation_id).bind(2, max_turns);
  std::vector<ChatTurn> out;
  while (s.step()) out.push_back({s.text(0), s.text(1)});
  return out;
}

void SqliteStore::add_turn(long long conversation_id, const std::string& role, const std::string& content) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "INSERT INTO messages(conversation_id, role, content) VALUES(?, ?, ?)");
  s.bind(1, conversation_id).bind(2, role).bind(3, content);
  s.step();
}

}  // namespace zelvo::service

namespace zelvo::service {

// Inserts the instance on its first call and afterwards only moves seen_at, which tenant_machines
// and machine_location compare with their instance_alive_since.
void SqliteStore::touch_instance(const std::string& instance, long long now) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "INSERT INTO instances(id, seen_at) VALUES(?, ?) ON CONFLICT(id) DO UPDATE SET seen_at = excluded.seen_at");
  s.bind(1, instance).bind(2, now);
  s.step();
}

// Both changes share a transaction, so no machine is left pointing to a deleted instance. Machines
// recorded under another instance keep their last_seen.
void SqliteStore::remove_instance(const std::string& instance, const std::string& now_iso) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(db_, "UPDATE machines SET instance = NULL, last_seen = ? WHERE instance = ?");
    s.bind(1, now_iso).bind(2, instance);
    s.step();
  }
  {
    Stmt s(db_, "DELETE FROM instances WHERE id = ?");
    s.bind(1, instance);
    s.step();
  }
  tx.commit();
}

namespace {

// With a user, the row is created or refreshed, but the WHERE on the conflict branch leaves a
// machine of another tenant untouched, without an error. Without a user, only an existing row is
// updated: its token hash is cleared, its username stays, and an unknown mid writes nothing. The
// caller holds the lock and the transaction.
void write_connected(Db& db_, const std::string& mid, const std::string& name, const std::optional<User>& user,
                     const std::string& instance, const std::string& token_hash, const std::string& now_iso) {
  if (user) {
    Stmt s(db_,
           "INSERT INTO machines(mid, name, tenant_id, username, last_seen, instance, token_hash) "
           "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(mid) DO UPDATE SET name = excluded.name, "
           "username = excluded.username, last_seen = excluded.last_seen, "
           "instance = excluded.instance, token_hash = excluded.token_hash WHERE machines.tenant_id = excluded.tenant_id");
    s.bind(1, mid).bind(2, name).bind(3, user->tenant_id).bind(4, user->username).bind(5, now_iso).bind(6, instance)
        .bind(7, token_hash);
    s.step();
  } else {
    Stmt s(db_, "UPDATE machines SET name = ?, last_seen = ?, instance = ?, token_hash = '' WHERE mid = ?");
    s.bind(1, name).bind(2, now_iso).bind(3, instance).bind(4, mid);
    s.step();
  }
}

// The result has one tenant id per claim, in the order of the claims, naming the machine's owner;
// the caller must compare it with the tenant it asked for. A throw for one claim rolls back the
// whole batch.
std::vector<long long> SqliteStore::claim_machines(const std::vector<MachineClaim>& claims,
                                                   const std::string& now_iso) {
  std::vector<long long> owners;
  if (claims.empty()) return owners;
  owners.reserve(claims.size());
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  for (const MachineClaim& c : claims) owners.push_back(claim_machine(c.mid, c.name, c.tenant_id, c.username, now_iso));
  tx.commit();
  return owners;
}

std::vector<ActiveSession> SqliteStore::active_sessions(long long tenant_id, long long now, long long max_age) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT s.token_hash, u.username FROM sessions s JOIN users u ON u.id = s.user_id "
         "WHERE u.tenant_id = ? AND u.active = 1 AND s.state = 'active' AND s.created_at >= ?");
  // The oldest creation time still allowed, with the same boundary as in find_session: a session
  // exactly max_age old counts.
  s.bind(1, tenant_id).bind(2, now - max_age);
  std::vector<ActiveSession> out;
  while (s.step()) out.push_back({s.text(0), s.text(1)});
  return out;
}

// Under the lock, inside a transaction.
long long SqliteStore::claim_machine(const std::string& mid, const std::string& name, long long tenant_id,
                                     const std::string& username, const std::string& now_iso) {
  {
    // The first claim wins. If tenant 7 already has the mid and tenant 9 claims it, DO NOTHING
    // leaves the row as it is, name and username included, and the SELECT below returns 7.
    Stmt s(db_,
           "INSERT INTO machines(mid, name, tenant_id, username, last_seen, instance, token_hash) "
           "VALUES(?, ?, ?, ?, ?, NULL, '') ON CONFLICT(mid) DO NOTHING");
    s.bind(1, mid).bind(2, name).bind(3, tenant_id).bind(4, username).bind(5, now_iso);
    s.step();
  }
  Stmt s(db_, "SELECT tenant_id FROM machines WHERE mid = ?");
  s.bind(1, mid);
  if (!s.step()) throw std::runtime_error("SQLite: machine row missing after insert");
  return s.integer(0);
}

// The instance condition keeps a late disconnect from marking a machine offline once it has been
// recorded under another instance. The token hash is left in the row.
void write_disconnected(Db& db_, const std::string& mid, const std::string& instance, const std::string& now_iso) {
  Stmt s(db_, "UPDATE machines SET instance = NULL, last_seen = ? WHERE mid = ? AND instance = ?");
  s.bind(1, now_iso).bind(2, mid).bind(3, instance);
  s.step();
}

}  // namespace

void SqliteStore::write_presence(const std::vector<PresenceWrite>& writes, const std::string& instance,
                                 const std::string& now_iso) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  // Applied in the order given, so for one mid a connect followed by a disconnect ends offline,
  // and the reverse ends online. The whole batch costs a single commit.
  for (const PresenceWrite& w : writes) {
    if (w.connected) write_connected(db_, w.mid, w.name, w.user, instance, w.token_hash, now_iso);
    else write_disconnected(db_, w.mid, instance, now_iso);
  }
  tx.commit();
}

// The left joins keep machines that are offline: without an instance seen since
// instance_alive_since, the online flag is false and the joined username and instance are empty.
// The session join also requires a live instance, so the token hash left by a disconnect does not
// show somebody as signed in. Token hashes are unique, so no machine appears twice.
std::vector<MachineRow> SqliteStore::tenant_machines(long long tenant_id, long long now, long long session_max_age,
                                                     long long instance_alive_since) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT m.mid, m.name, m.username, m.last_seen, i.id IS NOT NULL, COALESCE(u.username, ''), "
         "COALESCE(i.id, ''), m.token_hash "
         "FROM machines m "
         "LEFT JOIN instances i ON i.id = m.instance AND i.seen_at >= ? "
         "LEFT JOIN sessions s ON i.id IS NOT NULL AND s.token_hash = m.token_hash AND s.state = 'active' "
         "AND s.created_at >= ? "
         "LEFT JOIN users u ON u.id = s.user_id AND u.active = 1 AND u.tenant_id = m.tenant_id "
         "WHERE m.tenant_id = ? ORDER BY m.mid");
  // Placeholders are numbered as they appear in the text, so the two join limits come before the
  // tenant id of the WHERE.
  s.bind(1, instance_alive_since).bind(2, now - session_max_age).bind(3, tenant_id);
  std::vector<MachineRow> out;
  while (s.step())
    out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4) != 0, s.text(5), s.text(6), s.text(7)});
  return out;
}

// The inner join gives nullopt alike for an unknown machine, one without an instance, and one
// whose instance was last seen before the limit.
std::optional<MachineLocation> SqliteStore::machine_location(const std::string& mid, long long instance_alive_since) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT m.instance, m.token_hash FROM machines m JOIN instances i ON i.id = m.instance "
         "WHERE m.mid = ? AND i.seen_at >= ?");
  s.bind(1, mid).bind(2, instance_alive_since);
  if (!s.step()) return std::nullopt;
  return MachineLocation{s.text(0), s.text(1)};
}

// Shared by tenant_runs and last_runs; the order must match the positions in read_run.
constexpr const char* RUN_COLUMNS =
    "SELECT id, tenant_id, mid, username, task, trigger, started, ended, outcome, steps_total, steps_failed, "
    "failed_number, failed_type, failed_error, failed_url, received FROM runs ";

// Filled by position, so the order of RunRow's members counts as well as that of RUN_COLUMNS:
// swapping two text columns would still compile and mix up the values.
RunRow read_run(Stmt& s) {
  return RunRow{s.integer(0),  s.integer(1),  s.text(2),     s.text(3),  s.text(4),  s.text(5),
                s.text(6),     s.text(7),     s.text(8),     s.integer(9), s.integer(10), s.integer(11),
                s.text(12),    s.text(13),    s.text(14),    s.text(15)};
}

// Stores the run and trims the machine's older ones in the same transaction. The id in the passed
// row is not used; SQLite assigns it.
void SqliteStore::add_run(const RunRow& r, int keep_per_machine) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(db_,
           "INSERT INTO runs(tenant_id, mid, username, task, trigger, started, ended, outcome, steps_total, "
           "steps_failed, failed_number, failed_type, failed_error, failed_url, received) "
           "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, r.tenant_id).bind(2, r.mid).bind(3, r.username).bind(4, r.task).bind(5, r.trigger);
    s.bind(6, r.started).bind(7, r.ended).bind(8, r.outcome).bind(9, r.steps_total).bind(10, r.steps_failed);
    s.bind(11, r.failed_number).bind(12, r.failed_type).bind(13, r.failed_error).bind(14, r.failed_url);
    s.bind(15, r.received).step();
  }
  {
    // The subquery finds the newest run that is one too many: with ids 1 to 5 for a machine and
    // keep_per_machine 3, it skips 5, 4 and 3, yields 2, and rows 1 and 2 go. With too few runs it
    // yields NULL, the comparison is not true, and nothing is deleted. A limit of 0 would delete
    // the new run too.
    Stmt d(db_,
           "DELETE FROM runs WHERE mid = ? AND id <= "
           "(SELECT id FROM runs WHERE mid = ? ORDER BY id DESC LIMIT 1 OFFSET ?)");
    d.bind(1, r.mid).bind(2, r.mid).bind(3, static_cast<long long>(keep_per_machine)).step();
  }
  tx.commit();
}

std::vector<RunRow> SqliteStore::tenant_runs(long long tenant_id, const RunFilter& f) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, std::string(RUN_COLUMNS) +
                  "WHERE tenant_id = ? AND (? = '' OR mid = ?) AND (? = '' OR task = ?) "
                  "AND (? = 0 OR outcome IN ('failed', 'interrupted')) ORDER BY id DESC LIMIT ?");
  // An empty mid or task switches its condition off. Each is bound twice because every plain "?"
  // is a parameter of its own, one for the test and one for the comparison.
  s.bind(1, tenant_id).bind(2, f.mid).bind(3, f.mid).bind(4, f.task).bind(5, f.task);
  s.bind(6, f.failed_only ? 1LL : 0LL).bind(7, static_cast<long long>(f.limit));
  std::vector<RunRow> out;
  while (s.step()) out.push_back(read_run(s));
  return out;
}

// Takes the highest run id per machine within the tenant. Machines without runs are absent, and
// with no ORDER BY the caller must not rely on the order.
std::vector<RunRow> SqliteStore::last_runs(long long tenant_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, std::string(RUN_COLUMNS) +
                  "WHERE id IN (SELECT MAX(id) FROM runs WHERE tenant_id = ? GROUP BY mid)");
  s.bind(1, tenant_id);
  std::vector<RunRow> out;
  while (s.step()) out.push_back(read_run(s));
  return out;
}

// The only way to get a SqliteStore from outside, as the class sits in an unnamed namespace.
// Opening and migrating happen in the constructor, so their exceptions reach this caller.
std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& file) {
  return std::make_unique<SqliteStore>(file);
}

}  // namespace zelvo::service
