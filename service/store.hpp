#pragma once
// The service's state: tenants, users, e-mailed codes, sessions, AI conversations, and the
// machines known to the agent channel. Two implementations: one SQLite file (embedded,
// the default) and a PostgreSQL database that several instances share. Every method is one
// transaction and safe to call from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::service {

struct User {
  long long id = 0;
  long long tenant_id = 0;
  std::string username;
  std::string email;
  std::string password_hash;
  bool is_admin = false;
  bool active = true;
  std::string created_utc;  // ISO 8601, e.g. "2026-12-20T21:55:00Z"
  std::string tenant_name;
};

class UserExists : public std::runtime_error {
 public:
  UserExists() : std::runtime_error("user exists") {}
};

enum class CodeCheck { ok, missing, expired, wrong, exhausted };
enum class SessionState { missing, active, kicked, revoked, expired };

struct SessionLookup {
  SessionState state = SessionState::missing;
  std::optional<User> user;
};

struct ChatTurn {
  std::string role;
  std::string content;
};

// A machine as the online list shows it.
struct MachineRow {
  std::string mid;
  std::string name;
  std::string username;     // who last signed in on it
  std::string last_seen;    // ISO 8601
  bool connected = false;   // connected to a live instance
  std::string online_user;  // set when connected with a good session of the machine's tenant
  std::string instance;     // the live instance holding it, as last written
  std::string token_hash;   // the session of that connection, as last written
};

// One change of a machine's presence at an instance (see write_presence).
struct PresenceWrite {
  std::string mid;
  bool connected = false;
  std::string name;
  std::optional<User> user;
  std::string token_hash;
};

// A machine the agent channel admits for a signed-in user (see claim_machines).
struct MachineClaim {
  std::string mid;
  std::string name;
  long long tenant_id = 0;
  std::string username;
};

// A good session of a tenant: active, not too old, its user active.
struct ActiveSession {
  std::string token_hash;
  std::string username;
};

// Where a connected machine is: the instance holding its connection and its session.
struct MachineLocation {
  std::string instance;
  std::string token_hash;
};

// The summary of one run a machine sent over the agent channel at its end.
struct RunRow {
  long long id = 0;
  long long tenant_id = 0;
  std::string mid;
  std::string username;  // signed in on the machine when it sent the summary
  std::string task;
  std::string trigger;   // manual, loop, remote, assistant
  std::string started;   // ISO 8601 as the machine sent it
  std::string ended;
  std::string outcome;   // finished, failed, stopped, interrupted
  long long steps_total = 0;
  long long steps_failed = 0;
  long long failed_number = 0;  // the first failed step; 0 when none failed
  std::string failed_type;
  std::string failed_error;
  std::string failed_url;
  std::string received;  // ISO 8601, the service's clock
};

struct RunFilter {
  std::string mid;   // empty: every machine
  std::string task;  // empty: every task
  bool failed_only = false;  // failed and interrupted runs
  int limit = 50;
};

class Store {
 public:
  virtual ~Store() = default;
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  virtual std::optional<User> find_user(const std::string& username) = 0;
  virtual std::optional<User> find_user(long long id) = 0;

  // Creates a tenant and its administrator; throws UserExists.
  virtual User create_tenant_admin(const std::string& tenant_name, const std::string& username,
                                   const std::string& email, const std::string& password_hash) = 0;
  virtual User create_employee(long long tenant_id, const std::string& username, const std::string& email,
                               const std::string& password_hash) = 0;
  virtual std::vector<User> list_employees(long long tenant_id) = 0;
  virtual void update_user(long long id, const std::optional<std::string>& email,
                           const std::optional<std::string>& password_hash) = 0;
  virtual void delete_user(long long id) = 0;

  // One code per user and purpose; a new one replaces the old.
  virtual void set_code(long long user_id, const std::string& purpose, const std::string& code_hash,
                        long long expires_at, int tries) = 0;
  // Checks a code and consumes it when it matches; a wrong code uses up one try.
  virtual CodeCheck check_code(long long user_id, const std::string& purpose, const std::string& code_hash,
                               long long now) = 0;

  // A new session ends every other session of the user as "signed in elsewhere".
  virtual void create_session(long long user_id, const std::string& token_hash, long long now) = 0;
  virtual SessionLookup find_session(const std::string& token_hash, long long now, long long max_age) = 0;
  // Ends the user's sessions (except the given one) as "signed out".
  virtual void revoke_sessions(long long user_id, const std::string& except_token_hash = {}) = 0;

  // An existing conversation of the user, or a new one.
  virtual long long open_conversation(long long user_id, std::optional<long long> id, long long now) = 0;
  virtual std::vector<ChatTurn> history(long long conversation_id, int max_turns) = 0;
  virtual void add_turn(long long conversation_id, const std::string& role, const std::string& content) = 0;

  // Presence of the agent channel. An instance announces itself and keeps announcing
  // (touch); machines connected to an instance that stopped announcing count as offline.
  virtual void touch_instance(const std::string& instance, long long now) = 0;
  // Forgets the instance: its machines are offline from now (last seen = now).
  virtual void remove_instance(const std::string& instance, const std::string& now_iso) = 0;
  // A machine belongs to the tenant whose signed-in user connected it first. Records the new
  // machines for their users' tenants, in one transaction, and returns the tenant each
  // machine belongs to, in the order of the claims.
  virtual std::vector<long long> claim_machines(const std::vector<MachineClaim>& claims,
                                                const std::string& now_iso) = 0;
  // Presence changes at that instance, in one transaction. A connection with a user makes the
  // machine a known machine of the user's tenant (never of another tenant than the one it
  // belongs to); one without a user changes only a known machine's name and time. A
  // disconnect at that instance leaves a newer connection elsewhere alone.
  virtual void write_presence(const std::vector<PresenceWrite>& writes, const std::string& instance,
                              const std::string& now_iso) = 0;
  virtual std::vector<MachineRow> tenant_machines(long long tenant_id, long long now, long long session_max_age,
                                                  long long instance_alive_since) = 0;
  // The good sessions of a tenant's users (at most one per user, since a sign-in ends the others).
  virtual std::vector<ActiveSession> active_sessions(long long tenant_id, long long now, long long max_age) = 0;
  virtual std::optional<MachineLocation> machine_location(const std::string& mid, long long instance_alive_since) = 0;

  // Run summaries: kept per machine up to a limit (the oldest go), listed newest first.
  virtual void add_run(const RunRow& run, int keep_per_machine) = 0;
  virtual std::vector<RunRow> tenant_runs(long long tenant_id, const RunFilter& filter) = 0;
  // The newest run of each machine of the tenant, by machine identifier.
  virtual std::vector<RunRow> last_runs(long long tenant_id) = 0;

  // Messages between instances sharing the database. notify() sends a text to the named
  // instance; listen() calls on_message for every text sent to this one, on a thread of the
  // store. Without other instances (SQLite) shared() is false and notify() drops the text.
  virtual bool shared() const = 0;
  virtual void listen(const std::string& instance, std::function<void(const std::string&)> on_message) = 0;
  virtual bool notify(const std::string& instance, const std::string& text) = 0;
  // Sends a text to every instance listening on the database, this one included.
  virtual bool broadcast(const std::string& text) = 0;
};

// The store a setting names: empty for the SQLite file in the data folder, or a PostgreSQL
// connection string ("postgresql://…" or "host=… dbname=…").
std::unique_ptr<Store> open_store(const std::string& database, const std::filesystem::path& data_dir);

std::string utc_now_iso();

}  // namespace zelvo::service
