// The store in a PostgreSQL database through libpq, shared by every instance that names it.
// A few pooled connections run the statements (each prepared once per connection); one
// more connection LISTENs for the messages other instances send to this one.
#include "pg_store.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <poll.h>

namespace zelvo::service {

namespace {

// A parameter in text form; nullopt is SQL NULL.
struct Param {
  std::optional<std::string> value;
  // Implicit, so run() accepts a braced mix such as {email, id}. Numbers travel as decimal text;
  // as PQprepare is given no types, the server infers them from the statement.
  Param(const std::string& v) : value(v) {}
  Param(const char* v) : value(std::string(v)) {}
  Param(long long v) : value(std::to_string(v)) {}
  Param(int v) : value(std::to_string(v)) {}
  Param(std::nullptr_t) {}
};

// Owns one PGresult and frees it once: a move leaves the source null, and PQclear ignores null.
// Rows and columns count from 0.
class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  int rows() const { return PQntuples(r_); }
  // SQL NULL reads as an empty string here, and integer() throws on that, so integer() suits
  // columns and expressions that cannot be NULL.
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }
  long long integer(int row, int col) const { return std::stoll(text(row, col)); }
  const PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

// A text array in PostgreSQL's input form ({"a","b"}), every element quoted.
std::string array_literal(const std::vector<std::string>& items) {
  // Quoting turns commas, braces, empty strings and the word NULL into plain content; inside
  // quotes just the quote and the backslash need escaping. The items a"b and c give {"a\"b","c"},
  // and no items give {}.
  std::string out = "{";
  for (const std::string& item : items) {
    // Anything beyond the opening brace means an element came before. Even an empty element leaves
    // its two quotes, so the test holds for it too.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : item) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// The letter l is not a hex digit, so no name that good_channel_name accepts can lead to this
// channel.
constexpr const char* kBroadcastChannel = "zelvo_all";

// LISTEN takes no parameters, so the name is pasted into the statement and must be 1 to 40
// characters of 0-9 and a-f. Lower case matters: PostgreSQL folds an unquoted LISTEN name to lower
// case, while pg_notify takes its text as given. With "zelvo_" in front the longest name has 46
// characters, within the limit of 63 bytes for identifiers.
bool good_channel_name(const std::string& instance) {
  if (instance.empty() || instance.size() > 40) return false;
  for (char c : instance)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A null connection means libpq could not allocate one. Its messages end in a newline, which is
// cut so the text fits into a longer line.
std::string pg_error(PGconn* c) {
  std::string e = c ? PQerrorMessage(c) : "out of memory";
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

// One connection and the statements prepared on it.
class Conn {
 public:
  // Connects at once and throws on failure. One thread at a time may use a Conn; a Lease,
  // notify_mutex_ or sole ownership by the listener thread sees to that.
  explicit Conn(const std::string& conninfo) : conninfo_(conninfo) { connect(); }
  ~Conn() { PQfinish(c_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  PGconn* raw() { return c_; }

  // Runs a prepared statement; throws with the server's message, UserExists on a unique clash.
  Result run(const std::string& sql, std::initializer_list<Param> params) {
    // Replaces a connection already known to be broken. One that breaks during a statement still
    // makes that call throw, and the following call reconnects. After a failed reconnect c_ is
    // null, which PQstatus reports as bad.
    if (PQstatus(c_) != CONNECTION_OK) reconnect();
    // The key is the whole SQL text, so callers keep the text fixed and pass what varies as
    // parameters; values built into it would add a prepared statement for every new value.
    std::string& name = prepared_[sql];
    // An empty name marks a text not yet prepared on this connection. The name is stored after
    // check() has passed, so a refused statement is not taken for a prepared one.
    if (name.empty()) {
      const std::string n = "z" + std::to_string(prepared_.size());
      Result p(PQprepare(c_, n.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr));
      check(p);
      name = n;
    }
    std::vector<const char*> values;
    // The pointers borrow from params, which lives until the call returns. A null pointer sends
    // SQL NULL.
    for (const Param& p : params) values.push_back(p.value ? p.value->c_str() : nullptr);
    Result r(PQexecPrepared(c_, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0));
    check(r);
    return r;
  }
  // PQexec takes several statements in one string, which a prepared statement cannot hold; the
  // migrations and the double LISTEN rely on that. It stops at the first error and returns it, so
  // check() sees a failure in the middle.
  void exec(const char* sql) {
    if (PQstatus(c_) != CONNECTION_OK) reconnect();
    Result r(PQexec(c_, sql));
    check(r);
  }

 private:
  void connect() {
    c_ = PQconnectdb(conninfo_.c_str());
    if (PQstatus(c_) != CONNECTION_OK) {
      // When the constructor throws, ~Conn does not run, so the connection is closed here. The
      // message is copied first because PQfinish frees its buffer.
      const std::string e = pg_error(c_);
      PQfinish(c_);
      c_ = nullptr;
      throw std::runtime_error("无法连接 PostgreSQL: " + e);
    }
    Result r(PQexec(c_, "SET client_min_messages = warning"));
  }
  void reconnect() {
    PQfinish(c_);
    c_ = nullptr;
    // Prepared statements belong to the server session and ended with it; the old names would mean
    // nothing to the new connection.
    prepared_.clear();
    connect();
  }
  // A null result, which libpq gives when memory or the connection fails, counts as a fatal error
  // and reaches the last throw. SQLSTATE 23505 is a unique violation; insert_user meets it when
  // the username is taken.
  void check(const Result& r) {
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return;
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    if (state && std::string(state) == "23505") throw UserExists();
    throw std::runtime_error("PostgreSQL: " + pg_error(c_));
  }

  std::string conninfo_;
  PGconn* c_ = nullptr;
  // SQL text to statement name, valid for the present session of c_ alone.
  std::unordered_map<std::string, std::string> prepared_;
};

// Each step brings the schema from the previous version to the next; schema_version holds
// how many ran. Instances starting together take turns through an advisory lock.
constexpr const char* MIGRATIONS[] = {
    R"SQL(
CREATE TABLE tenants(id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL, created_utc TEXT NOT NULL);
CREATE TABLE users(
  id BIGSERIAL PRIMARY KEY,
  tenant_id BIGINT NOT NULL REFERENCES tenants(id),
  username TEXT NOT NULL,
  email TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  is_admin INTEGER NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  created_utc TEXT NOT NULL);
CREATE UNIQUE INDEX users_username ON users(lower(username));
CREATE TABLE codes(
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  purpose TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  tries_left INTEGER NOT NULL,
  PRIMARY KEY(user_id, purpose));
CREATE TABLE sessions(
  token_hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL,
  state TEXT NOT NULL);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE conversations(
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL);
CREATE TABLE messages(
  id BIGSERIAL PRIMARY KEY,
  conversation_id BIGINT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL);
)SQL",
    R"SQL(
CREATE TABLE instances(id TEXT PRIMARY KEY, seen_at BIGINT NOT NULL);
CREATE TABLE machines(
  mid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  tenant_id BIGINT NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  username TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  instance TEXT,
  token_hash TEXT NOT NULL DEFAULT '');
CREATE INDEX machines_tenant ON machines(tenant_id);
)SQL",
    R"SQL(
CREATE TABLE runs(
  id BIGSERIAL PRIMARY KEY,
  tenant_id BIGINT NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  mid TEXT NOT NULL,
  username TEXT NOT NULL,
  task TEXT NOT NULL,
  trigger TEXT NOT NULL,
  started TEXT NOT NULL,
  ended TEXT NOT NULL,
  outcome TEXT NOT NULL,
  steps_total BIGINT NOT NULL,
  steps_failed BIGINT NOT NULL,
  failed_number BIGINT NOT NULL,
  failed_type TEXT NOT NULL,
  failed_error TEXT NOT NULL,
  failed_url TEXT NOT NULL,
  received TEXT NOT NULL);
CREATE INDEX runs_tenant ON runs(tenant_id, id);
CREATE INDEX runs_machine ON runs(mid, id);
)SQL",
};

// read_runs reads by position, 0 for id to 15 for received, so a change of order must be made in
// both. The space at the end lets callers append their WHERE.
constexpr const char* RUN_COLUMNS =
    "SELECT id, tenant_id, mid, username, task, trigger, started, ended, outcome, steps_total, steps_failed, "
    "failed_number, failed_type, failed_error, failed_url, received FROM runs ";

std::vector<RunRow> read_runs(const Result& r) {
  std::vector<RunRow> out;
  for (int i = 0; i < r.rows(); ++i)
    out.push_back(RunRow{r.integer(i, 0),  r.integer(i, 1),  r.text(i, 2),     r.text(i, 3),
                         r.text(i, 4),     r.text(i, 5),     r.text(i, 6),     r.text(i, 7),
                         r.text(i, 8),     r.integer(i, 9),  r.integer(i, 10), r.integer(i, 11),
                         r.text(i, 12),    r.text(i, 13),    r.text(i, 14),    r.text(i, 15)});
  return out;
}

// Nine columns, 0 to 8, in the order read_user expects. find_session spells out the same nine and
// puts two of its own at 9 and 10, so a new column here has to be added there too.
constexpr const char* USER_COLUMNS =
    "SELECT u.id, u.tenant_id, u.username, u.email, u.password_hash, u.is_admin, u.active, "
    "u.created_utc, t.name FROM users u JOIN tenants t ON t.id = u.tenant_id ";

User read_user(const Result& r, int row) {
  User u;
  u.id = r.integer(row, 0);
  u.tenant_id = r.integer(row, 1);
  u.username = r.text(row, 2);
  u.email = r.text(row, 3);
  u.password_hash = r.text(row, 4);
  u.is_admin = r.integer(row, 5) != 0;
  u.active = r.integer(row, 6) != 0;
  u.created_utc = r.text(row, 7);
  u.tenant_name = r.text(row, 8);
  return u;
}

// The data methods work on one leased connection for their whole length and use a Tx where several
// statements must stand or fall together. Rules that must hold between instances rest on the
// database's locks and keys, since the mutexes here reach no further than this process.
class PgStore final : public Store {
 public:
  // Opens the whole pool at once, so an unreachable database shows as an exception at start. Up to
  // pool_size data calls run at a time and more wait in Lease. The schema is brought up to date
  // before anyone can use the store.
  explicit PgStore(std::string conninfo, std::size_t pool_size = 8) : conninfo_(std::move(conninfo)) {
    for (std::size_t i = 0; i < pool_size; ++i) pool_.push_back(std::make_unique<Conn>(conninfo_));
    migrate(*pool_.front());
  }
  // The listener thread reads stop_ and conninfo_, so it must end before the members are
  // destroyed. It looks at stop_ after each poll of up to 200 ms, or after a pause of half a
  // second and one attempt to connect.
  ~PgStore() override {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
  }

  // "Anna" finds "anna". The condition has the form of the unique index on lower(username), so at
  // most one row matches.
  std::optional<User> find_user(const std::string& username) override {
    Lease c(*this);
    Result r = c->run(std::string(USER_COLUMNS) + "WHERE lower(u.username) = lower($1)", {username});
    return r.rows() ? std::optional<User>(read_user(r, 0)) : std::nullopt;
  }
  std::optional<User> find_user(long long id) override {
    Lease c(*this);
    return user_by_id(*c, id);
  }
  // Tenant and admin are one transaction: with the username taken, insert_user throws UserExists
  // and the new tenant is rolled back too, leaving no tenant without an admin.
  User create_tenant_admin(const std::string& tenant_name, const std::string& username, const std::string& email,
                           const std::string& password_hash) override {
    Lease c(*this);
    Tx tx(*c);
    const long long tenant =
        c->run("INSERT INTO tenants(name, created_utc) VALUES($1, $2) RETURNING id", {tenant_name, utc_now_iso()})
            .integer(0, 0);
    const long long id = insert_user(*c, tenant, username, email, password_hash, true);
    tx.commit();
    // Read back on the same lease, so that the result also carries the tenant's name from the
    // join.
    return *user_by_id(*c, id);
  }
  // A single insert commits by itself, so no Tx is needed. A taken username throws UserExists; an
  // unknown tenant breaks the foreign key and throws a runtime_error.
  User create_employee(long long tenant_id, const std::string& username, const std::string& email,
                       const std::string& password_hash) override {
    Lease c(*this);
    const long long id = insert_user(*c, tenant_id, username, email, password_hash, false);
    return *user_by_id(*c, id);
  }
  // Lists inactive employees too, but no admins, by ascending id.
  std::vector<User> list_employees(long long tenant_id) override {
    Lease c(*this);
    Result r = c->run(std::string(USER_COLUMNS) + "WHERE u.tenant_id = $1 AND u.is_admin = 0 ORDER BY u.id", {tenant_id});
    std::vector<User> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(read_user(r, i));
    return out;
  }
  // nullopt leaves its column alone. With both given, both change or neither does. An unknown id
  // changes nothing and raises no error.
  void update_user(long long id, const std::optional<std::string>& email,
                   const std::optional<std::string>& password_hash) override {
    Lease c(*this);
    Tx tx(*c);
    if (email) c->run("UPDATE users SET email = $1 WHERE id = $2", {*email, id});
    if (password_hash) c->run("UPDATE users SET password_hash = $1 WHERE id = $2", {*password_hash, id});
    tx.commit();
  }
  // The foreign keys cascade: codes, sessions and conversations go with the user, and messages
  // with their conversation. Machines and runs hold the username as plain text and stay.
  void delete_user(long long id) override {
    Lease c(*this);
    c->run("DELETE FROM users WHERE id = $1", {id});
  }
  // The primary key allows one code for each user and purpose. A new code replaces hash, expiry
  // and tries together, so the earlier one stops matching and the count starts afresh.
  void set_code(long long user_id, const std::string& purpose, const std::string& code_hash, long long expires_at,
                int tries) override {
    Lease c(*this);
    c->run("INSERT INTO codes(user_id, purpose, code_hash, expires_at, tries_left) VALUES($1, $2, $3, $4, $5) "
           "ON CONFLICT(user_id, purpose) DO UPDATE SET code_hash = excluded.code_hash, "
           "expires_at = excluded.expires_at, tries_left = excluded.tries_left",
           {user_id, purpose, code_hash, expires_at, tries});
  }
  // Tests expiry first, then the hash, then the tries left. With 3 tries set, the first two wrong
  // codes store 2 and 1; the third finds 1, deletes the row and returns exhausted, and after that
  // the answer is missing.
  CodeCheck check_code(long long user_id, const std::string& purpose, const std::string& code_hash,
                       long long now) override {
    Lease c(*this);
    Tx tx(*c);
    // FOR UPDATE: two instances checking the same code take turns, so a code is used once.
    Result r = c->run("SELECT code_hash, expires_at, tries_left FROM codes WHERE user_id = $1 AND purpose = $2 FOR UPDATE",
                      {user_id, purpose});
    // Returning without commit() makes ~Tx roll back, which loses nothing as nothing was written.
    if (!r.rows()) return CodeCheck::missing;
    const std::string stored = r.text(0, 0);
    const long long expires = r.integer(0, 1), tries = r.integer(0, 2);
    auto remove = [&] { c->run("DELETE FROM codes WHERE user_id = $1 AND purpose = $2", {user_id, purpose}); };
    CodeCheck result;
    // At exactly expires the code still counts; it lapses one unit later.
    if (now > expires) {
      remove();
      result = CodeCheck::expired;
    } else if (stored == code_hash) {
      remove();
      result = CodeCheck::ok;
    } else if (tries <= 1) {
      remove();
      result = CodeCheck::exhausted;
    } else {
      c->run("UPDATE codes SET tries_left = tries_left - 1 WHERE user_id = $1 AND purpose = $2", {user_id, purpose});
      result = CodeCheck::wrong;
    }
    // Needed for a wrong code too: without the commit the lowered count would be rolled back and
    // the tries would never run out.
    tx.commit();
    return result;
  }
  void create_session(long long user_id, const std::string& token_hash, long long now) override {
    Lease c(*this);
    Tx tx(*c);
    // The user's row is locked so two sign-ins at once on two instances leave one session.
    c->run("SELECT id FROM users WHERE id = $1 FOR UPDATE", {user_id});
    // Older sessions are marked, not deleted, so find_session can answer kicked instead of finding
    // nothing. A second sign-in waits at the row lock above; its UPDATE then sees the session the
    // first one created and kicks it.
    c->run("UPDATE sessions SET state = 'kicked' WHERE user_id = $1 AND state = 'active'", {user_id});
    c->run("INSERT INTO sessions(token_hash, user_id, created_at, state) VALUES($1, $2, $3, 'active')",
           {token_hash, user_id, now});
    tx.commit();
  }
  SessionLookup find_session(const std::string& token_hash, long long now, long long max_age) override {
    Lease c(*this);
    SessionLookup out;
    // The session with its user in one round trip: every authenticated request asks.
    Result s = c->run("SELECT u.id, u.tenant_id, u.username, u.email, u.password_hash, u.is_admin, u.active, "
                      "u.created_utc, t.name, s.created_at, s.state FROM sessions s "
                      "JOIN users u ON u.id = s.user_id JOIN tenants t ON t.id = u.tenant_id WHERE s.token_hash = $1",
                      {token_hash});
    if (!s.rows()) return out;
    // Filled whatever the session's state, and for an inactive user too, so a caller must look at
    // state and user.active before accepting the request.
    out.user = read_user(s, 0);
    const std::string state = s.text(0, 10);
    // The stored state goes before age: a kicked session stays kicked however old it is. Expiry is
    // worked out at each lookup and not written back. With created_at 1000 and max_age 3600 a
    // session is active up to 4600 and expired from 4601.
    if (state == "kicked") out.state = SessionState::kicked;
    else if (state != "active") out.state = SessionState::revoked;
    else if (now - s.integer(0, 9) > max_age) out.state = SessionState::expired;
    else out.state = SessionState::active;
    return out;
  }
  // Touches active sessions alone, so one that was kicked keeps that state and its holder still
  // learns the reason.
  void revoke_sessions(long long user_id, const std::string& except_token_hash) override {
    Lease c(*this);
    c->run("UPDATE sessions SET state = 'revoked' WHERE user_id = $1 AND token_hash <> $2 AND state = 'active'",
           {user_id, except_token_hash});
  }
  // The id counts only if the conversation belongs to this user. Otherwise a new one is opened
  // without an error, so callers must go on with the returned id, not the one they passed.
  long long open_conversation(long long user_id, std::optional<long long> id, long long now) override {
    Lease c(*this);
    if (id && c->run("SELECT id FROM conversations WHERE id = $1 AND user_id = $2", {*id, user_id}).rows()) return *id;
    return c->run("INSERT INTO conversations(user_id, created_at) VALUES($1, $2) RETURNING id", {user_id, now})
        .integer(0, 0);
  }
  // The inner query takes the newest turns and the outer one puts them back in order of time. With
  // ids 1 to 10 and max_turns 4, the inner gives 10, 9, 8, 7 and the result is 7, 8, 9, 10.
  std::vector<ChatTurn> history(long long conversation_id, int max_turns) override {
    Lease c(*this);
    Result r = c->run("SELECT role, content FROM (SELECT id, role, content FROM messages WHERE conversation_id = $1 "
                      "ORDER BY id DESC LIMIT $2) AS recent ORDER BY id",
                      {conversation_id, max_turns});
    std::vector<ChatTurn> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back({r.text(i, 0), r.text(i, 1)});
    return out;
  }
  // Expects an id from open_conversation: here the foreign key checks that the conversation
  // exists, but not whose it is.
  void add_turn(long long conversation_id, const std::string& role, const std::string& content) override {
    Lease c(*this);
    c->run("INSERT INTO messages(conversation_id, role, content) VALUES($1, $2, $3)", {conversation_id, role, content});
  }

  // Sign of life of an instance. tenant_machines and machine_location ignore instances whose
  // seen_at is too old, so one that ends without remove_instance drops out once its calls here
  // stop.
  void touch_instance(const std::string& instance, long long now) override {
    Lease c(*this);
    c->run("INSERT INTO instances(id, seen_at) VALUES($1, $2) ON CONFLICT(id) DO UPDATE SET seen_at = excluded.seen_at",
           {instance, now});
  }
  // machines.instance has no foreign key, so deleting the instance would not clear it; the UPDATE
  // does, and records when its machines were last seen. One transaction keeps readers from seeing
  // half of this.
  void remove_instance(const std::string& instance, const std::string& now_iso) override {
    Lease c(*this);
    Tx tx(*c);
    c->run("UPDATE machines SET instance = NULL, last_seen = $1 WHERE instance = $2", {now_iso, instance});
    c->run("DELETE FROM instances WHERE id = $1", {instance});
    tx.commit();
  }
  // Three statements for the whole batch, one per kind of change (each machine appears
  // once in a batch): a burst of 1,000 connects is a few round trips, not a thousand.
  void write_presence(const std::vector<PresenceWrite>& writes, const std::string& instance,
                      const std::string& now_iso) override {
    // The vectors of a group run in parallel: unnest pairs their elements by position, so every
    // push into a group must fill all of its vectors.
    std::vector<std::string> on_mids, on_names, on_tenants, on_users, on_tokens;  // with a user
    std::vector<std::string> anon_mids, anon_names;                              // without
    std::vector<std::string> off_mids;                                           // disconnected
    for (const PresenceWrite& w : writes) {
      if (w.connected && w.user) {
        on_mids.push_back(w.mid);
        on_names.push_back(w.name);
        on_tenants.push_back(std::to_string(w.user->tenant_id));
        on_users.push_back(w.user->username);
        on_tokens.push_back(w.token_hash);
      } else if (w.connected) {
        anon_mids.push_back(w.mid);
        anon_names.push_back(w.name);
      } else {
        off_mids.push_back(w.mid);
      }
    }
    Lease c(*this);
    Tx tx(*c);
    // The closing WHERE leaves a machine with the tenant that has it: a connect under another
    // tenant changes nothing in the row. PostgreSQL refuses an upsert that meets the same row
    // twice, so a repeated mid would fail the whole batch.
    if (!on_mids.empty())
      c->run("INSERT INTO machines(mid, name, tenant_id, username, last_seen, instance, token_hash) "
             "SELECT m, n, t, u, $6, $7, h FROM unnest($1::text[], $2::text[], $3::bigint[], $4::text[], $5::text[]) "
             "AS x(m, n, t, u, h) ON CONFLICT(mid) DO UPDATE SET name = excluded.name, "
             "username = excluded.username, last_seen = excluded.last_seen, "
             "instance = excluded.instance, token_hash = excluded.token_hash "
             "WHERE machines.tenant_id = excluded.tenant_id",
             {array_literal(on_mids), array_literal(on_names), array_literal(on_tenants), array_literal(on_users),
              array_literal(on_tokens), now_iso, instance});
    // Without a user there is no tenant for a new row, so unknown machines are passed over and
    // known ones updated. Clearing token_hash keeps an earlier sign-in from being shown as
    // current; the username column keeps its last value.
    if (!anon_mids.empty())
      c->run("UPDATE machines SET name = x.n, last_seen = $3, instance = $4, token_hash = '' "
             "FROM unnest($1::text[], $2::text[]) AS x(m, n) WHERE machines.mid = x.m",
             {array_literal(anon_mids), array_literal(anon_names), now_iso, instance});
    // Goes by instance as well as mid. If a machine has already moved from instance A to B, A's
    // late disconnect finds B in the row and leaves the new connection alone.
    if (!off_mids.empty())
      c->run("UPDATE machines SET instance = NULL, last_seen = $2 FROM unnest($1::text[]) AS x(m) "
             "WHERE machines.mid = x.m AND machines.instance = $3",
             {array_literal(off_mids), now_iso, instance});
    tx.commit();
  }
  std::vector<long long> claim_machines(const std::vector<MachineClaim>& claims, const std::string& now_iso) override {
    // One owner for each claim, in the order of the claims. It may differ from the claim's tenant:
    // if tenant 7 claims machines A and B and B already belongs to 3, the result is 7, 3.
    std::vector<long long> owners;
    if (claims.empty()) return owners;
    // One statement for the whole batch: a burst of new machines costs two round trips. Two
    // instances claiming one new machine at once: the primary key lets one insert win, and
    // both read the winner's tenant.
    std::vector<std::string> mids, names, tenants, users;
    for (const MachineClaim& c : claims) {
      mids.push_back(c.mid);
      names.push_back(c.name);
      tenants.push_back(std::to_string(c.tenant_id));
      users.push_back(c.username);
    }
    Lease c(*this);
    Tx tx(*c);
    c->run("INSERT INTO machines(mid, name, tenant_id, username, last_seen, instance, token_hash) "
           "SELECT m, n, t, u, $5, NULL, '' FROM unnest($1::text[], $2::text[], $3::bigint[], $4::text[]) AS x(m, n, t, u) "
           "ON CONFLICT(mid) DO NOTHING",
           {array_literal(mids), array_literal(names), array_literal(tenants), array_literal(users), now_iso});
    // A statement of its own, because the insert above skips machines that exist and would not
    // return their tenants. Under the default isolation level it also sees rows another instance
    // has just committed.
    Result r = c->run("SELECT mid, tenant_id FROM machines WHERE mid = ANY($1::text[])", {array_literal(mids)});
    tx.commit();
    std::unordered_map<std::string, long long> found;
    for (int i = 0; i < r.rows(); ++i) found[r.text(i, 0)] = r.integer(i, 1);
    for (const MachineClaim& claim : claims) {
      const auto it = found.find(claim.mid);
      // Throws instead of skipping, since a gap would shift later owners onto the wrong claims.
      if (it == found.end()) throw std::runtime_error("PostgreSQL: machine row missing after insert");
      owners.push_back(it->second);
    }
    return owners;
  }
  std::vector<ActiveSession> active_sessions(long long tenant_id, long long now, long long max_age) override {
    Lease c(*this);
    // The same age limit as in find_session, turned round: a session aged exactly max_age is still
    // listed.
    Result r = c->run("SELECT s.token_hash, u.username FROM sessions s JOIN users u ON u.id = s.user_id "
                      "WHERE u.tenant_id = $1 AND u.active = 1 AND s.state = 'active' AND s.created_at >= $2",
                      {tenant_id, now - max_age});
    std::vector<ActiveSession> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back({r.text(i, 0), r.text(i, 1)});
    return out;
  }
  std::vector<MachineRow> tenant_machines(long long tenant_id, long long now, long long session_max_age,
                                          long long instance_alive_since) override {
    Lease c(*this);
    // LEFT JOINs keep every machine of the tenant in the list. An instance not seen lately joins
    // nothing, so the machine shows as offline with no instance and no signed-in user. The user
    // appears only if the session is active and young enough and the account is active and in the
    // machine's own tenant. The joins go by unique keys, so no machine appears twice.
    Result r = c->run(
        "SELECT m.mid, m.name, m.username, m.last_seen, CASE WHEN i.id IS NULL THEN 0 ELSE 1 END, "
        "COALESCE(u.username, ''), COALESCE(i.id, ''), m.token_hash FROM machines m "
        "LEFT JOIN instances i ON i.id = m.instance AND i.seen_at >= $1 "
        "LEFT JOIN sessions s ON i.id IS NOT NULL AND s.token_hash = m.token_hash AND s.state = 'active' "
        "AND s.created_at >= $2 "
        "LEFT JOIN users u ON u.id = s.user_id AND u.active = 1 AND u.tenant_id = m.tenant_id "
        "WHERE m.tenant_id = $3 ORDER BY m.mid",
        {instance_alive_since, now - session_max_age, tenant_id});
    std::vector<MachineRow> out;
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i)
      out.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.integer(i, 4) != 0, r.text(i, 5),
                     r.text(i, 6), r.text(i, 7)});
    return out;
  }
  // The inner join drops a machine that is disconnected or whose instance has gone quiet, so
  // nullopt covers these cases as well as an unknown mid.
  std::optional<MachineLocation> machine_location(const std::string& mid, long long instance_alive_since) override {
    Lease c(*this);
    Result r = c->run("SELECT m.instance, m.token_hash FROM machines m JOIN instances i ON i.id = m.instance "
                      "WHERE m.mid = $1 AND i.seen_at >= $2",
                      {mid, instance_alive_since});
    if (!r.rows()) return std::nullopt;
    return MachineLocation{r.text(0, 0), r.text(0, 1)};
  }

  void add_run(const RunRow& x, int keep_per_machine) override {
    Lease c(*this);
    c->run("INSERT INTO runs(tenant_id, mid, username, task, trigger, started, ended, outcome, steps_total, "
           "steps_failed, failed_number, failed_type, failed_error, failed_url, received) "
           "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
           {x.tenant_id, x.mid, x.username, x.task, x.trigger, x.started, x.ended, x.outcome, x.steps_total,
            x.steps_failed, x.failed_number, x.failed_type, x.failed_error, x.failed_url, x.received});
    // Trims the machine's history. With keep 3 and runs 1 to 5, the subquery skips 5, 4 and 3 and
    // yields 2, so 1 and 2 go. With no more runs than keep it yields NULL, the comparison is never
    // true and nothing is deleted.
    c->run("DELETE FROM runs WHERE mid = $1 AND id <= "
           "(SELECT id FROM runs WHERE mid = $1 ORDER BY id DESC LIMIT 1 OFFSET $2)",
           {x.mid, static_cast<long long>(keep_per_machine)});
  }
  std::vector<RunRow> tenant_runs(long long tenant_id, const RunFilter& f) override {
    Lease c(*this);
    // Unused filters are switched off by their values, an empty mid or task or a 0, so one
    // prepared statement serves all combinations. Newest runs come first.
    return read_runs(c->run(std::string(RUN_COLUMNS) +
                                "WHERE tenant_id = $1 AND ($2 = '' OR mid = $2) AND ($3 = '' OR task = $3) "
                                "AND ($4 = 0 OR outcome IN ('failed', 'interrupted')) ORDER BY id DESC LIMIT $5",
                            {tenant_id, f.mid, f.task, f.failed_only ? 1LL : 0LL, static_cast<long long>(f.limit)}));
  }
  std::vector<RunRow> last_runs(long long tenant_id) override {
    Lease c(*this);
    // The highest id for each mid is the run stored last, whatever its start time. Without an
    // ORDER BY the machines come in no set order.
    return read_runs(c->run(std::string(RUN_COLUMNS) +
                                "WHERE id IN (SELECT MAX(id) FROM runs WHERE tenant_id = $1 GROUP BY mid)",
                            {tenant_id}));
  }

  bool shared() const override { return true; }

  // Call it once at most: assigning to listener_ while its thread is joinable ends the process.
  // on_message runs on that thread, so a slow handler delays the messages after it.
  void listen(const std::string& instance, std::function<void(const std::string&)> on_message) override {
    if (!good_channel_name(instance)) throw std::invalid_argument("instance name must be lower-case hex");
    // Connecting and LISTEN happen on the caller's thread, so a failure is thrown to the caller,
    // and messages sent after this method returns are already being collected.
    auto conn = std::make_unique<Conn>(conninfo_);
    conn->exec(("LISTEN zelvo_" + instance + "; LISTEN " + kBroadcastChannel).c_str());
    listener_ = std::thread([this, instance, on_message = std::move(on_message), conn = std::move(conn)]() mutable {
      listen_loop(instance, on_message, std::move(conn));
    });
  }
  // True means the database took the message, not that an instance was listening; PostgreSQL drops
  // a notification nobody listens for.
  bool notify(const std::string& instance, const std::string& text) override {
    // NOTIFY carries at most 8000 bytes.
    if (!good_channel_name(instance)) return false;
    return send_notification("zelvo_" + instance, text);
  }
  // Also reaches the sending instance if it listens, as listen_loop does not filter out its own
  // messages.
  bool broadcast(const std::string& text) override { return send_notification(kBroadcastChannel, text); }

 private:
  // A pooled connection for the scope.
  class Lease {
   public:
    // Waits until a connection is idle. A thread must not take a second Lease while it holds one:
    // with all connections held by threads waiting for another, none would come back. The helpers
    // below take a Conn& for that reason.
    explicit Lease(PgStore& s) : s_(s) {
      std::unique_lock lock(s_.pool_mutex_);
      s_.pool_free_.wait(lock, [&] { return !s_.pool_.empty(); });
      c_ = std::move(s_.pool_.back());
      s_.pool_.pop_back();
    }
    // A Tx declared after the Lease is destroyed before it, so an unfinished transaction is rolled
    // back before the connection returns to the pool. A broken connection goes back as well; its
    // next use reconnects.
    ~Lease() {
      std::lock_guard lock(s_.pool_mutex_);
      s_.pool_.push_back(std::move(c_));
      s_.pool_free_.notify_one();
    }
    Conn* operator->() { return c_.get(); }
    Conn& operator*() { return *c_; }

   private:
    PgStore& s_;
    std::unique_ptr<Conn> c_;
  };

  // BEGIN … COMMIT, rolled back when the scope ends by an exception.
  class Tx {
   public:
    explicit Tx(Conn& c) : c_(c) { c_.exec("BEGIN"); }
    // Also covers an early return without commit(). Errors are swallowed because a destructor must
    // not throw, least of all while another exception is on its way; the server discards an open
    // transaction when its connection ends.
    ~Tx() {
      if (!done_) {
        try {
          c_.exec("ROLLBACK");
        } catch (...) {
        }
      }
    }
    void commit() {
      c_.exec("COMMIT");
      // Set after COMMIT has passed, so a failed COMMIT is still followed by a ROLLBACK.
      done_ = true;
    }

   private:
    Conn& c_;
    bool done_ = false;
  };

  // Notifications go out on a connection of their own: they are messages in flight, not
  // data, so their commits need not wait for the disk, and they never queue behind queries.
  bool send_notification(const std::string& channel, const std::string& text) {
    // NOTIFY carries at most 8000 bytes.
    if (text.size() >= 8000) return false;
    // Senders take turns, as libpq does not allow two threads on one connection at once.
    std::lock_guard lock(notify_mutex_);
    try {
      // Connected at the first message, and again after a failure, because the handler below drops
      // the connection.
      if (!notifier_) {
        notifier_ = std::make_unique<Conn>(conninfo_);
        notifier_->exec("SET synchronous_commit = off");
      }
      // pg_notify takes channel and text as parameters, which the NOTIFY statement does not, so
      // the text needs no quoting.
      notifier_->run("SELECT pg_notify($1, $2)", {channel, text});
      return true;
    } catch (const std::exception& e) {
      // Failures become false and a log line, so a lost message does not fail the request that
      // sent it.
      std::cerr << "[STORE] 通知 " << channel << " 失败: " << e.what() << std::endl;
      notifier_.reset();
      return false;
    }
  }

  static std::optional<User> user_by_id(Conn& c, long long id) {
    Result r = c.run(std::string(USER_COLUMNS) + "WHERE u.id = $1", {id});
    return r.rows() ? std::optional<User>(read_user(r, 0)) : std::nullopt;
  }
  // Shared by admins and employees, on the caller's connection, so that it joins the caller's
  // transaction if there is one. New users start active. Throws UserExists if the name is taken in
  // any tenant, whatever its case.
  static long long insert_user(Conn& c, long long tenant_id, const std::string& username, const std::string& email,
                               const std::string& hash, bool admin) {
    return c.run("INSERT INTO users(tenant_id, username, email, password_hash, is_admin, active, created_utc) "
                 "VALUES($1, $2, $3, $4, $5, 1, $6) RETURNING id",
                 {tenant_id, username, email, hash, admin ? 1 : 0, utc_now_iso()})
        .integer(0, 0);
  }

  static void migrate(Conn& c) {
    Tx tx(c);
    // Held until the transaction ends. A second instance waits here and then reads the version the
    // first one stored, so no step runs twice. The number has to be the same in all instances, or
    // they would not exclude each other.
    c.exec("SELECT pg_advisory_xact_lock(5208022)");
    c.exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
    Result v = c.run("SELECT version FROM schema_version", {});
    long long version = v.rows() ? v.integer(0, 0) : 0;
    // Gives a new database its single row, without which the UPDATE at the end would change
    // nothing.
    if (!v.rows()) c.exec("INSERT INTO schema_version(version) VALUES(0)");
    const long long known = static_cast<long long>(std::size(MIGRATIONS));
    // Stops an older program from working on a schema it does not know.
    if (version > known)
      throw std::runtime_error("数据库来自更新的 zelvo-service（版本 " + std::to_string(version) + "）");
    // At version 1 with three steps known, entries 1 and 2 run and 3 is stored. The index is the
    // version, so new steps go at the end and existing ones keep their place and text. All run in
    // one transaction: a failing step leaves the database as it was.
    for (; version < known; ++version) c.exec(MIGRATIONS[version]);
    c.run("UPDATE schema_version SET version = $1", {known});
    tx.commit();
  }

  // Runs on the listener thread, which alone owns conn. Messages sent while the connection is down
  // are lost, since PostgreSQL keeps none for absent listeners.
  void listen_loop(const std::string& instance, const std::function<void(const std::string&)>& on_message,
                   std::unique_ptr<Conn> conn) {
    while (!stop_) {
      PGconn* pc = conn ? conn->raw() : nullptr;
      if (!pc || PQstatus(pc) != CONNECTION_OK) {
        // The database went away: try again every half second, and listen anew.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        try {
          conn = std::make_unique<Conn>(conninfo_);
          conn->exec(("LISTEN zelvo_" + instance + "; LISTEN " + kBroadcastChannel).c_str());
        } catch (const std::exception&) {
          conn.reset();
        }
        // Back to the loop's head, so stop_ is looked at before the next attempt and the new
        // connection's state before it is used.
        continue;
      }
      pollfd fd{PQsocket(pc), POLLIN, 0};
      // The short wait bounds how long the destructor has to join. A timeout gives 0 and goes on
      // to PQconsumeInput, which then finds nothing; an interrupted poll simply starts over.
      if (::poll(&fd, 1, 200) < 0) continue;
      if (!PQconsumeInput(pc)) {
        std::cerr << "[STORE] LISTEN 连接中断: " << pg_error(pc) << std::endl;
        // An empty conn sends the next round into the reconnect branch above.
        conn.reset();
        continue;
      }
      // One read may bring several notifications, so the queue is emptied before the next poll;
      // what stayed in it would wait for new traffic on the socket. The text is copied before
      // PQfreemem releases it.
      while (PGnotify* n = PQnotifies(pc)) {
        const std::string text = n->extra ? n->extra : "";
        PQfreemem(n);
        // An error in the handler costs that one message; left uncaught it would leave the thread
        // and end the process.
        try {
          on_message(text);
        } catch (const std::exception& e) {
          std::cerr << "[STORE] 处理实例消息出错: " << e.what() << std::endl;
        }
      }
    }
  }

  std::string conninfo_;
  std::mutex pool_mutex_;
  std::condition_variable pool_free_;
  // Idle connections only; a leased one belongs to its Lease until that ends.
  std::vector<std::unique_ptr<Conn>> pool_;
  std::atomic<bool> stop_{false};
  std::thread listener_;
  std::mutex notify_mutex_;
  std::unique_ptr<Conn> notifier_;
};

}  // namespace

// Throws if the database cannot be reached or its schema cannot be brought up to date, so a
// returned store is ready for use.
std::unique_ptr<Store> open_pg_store(const std::string& conninfo) { return std::make_unique<PgStore>(conninfo); }

}  // namespace zelvo::service
