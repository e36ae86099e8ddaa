#pragma once
// The service's state in one SQLite file: tenants, users, e-mailed codes, sessions and AI
// conversations. Every method is one transaction under the store's lock.
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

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

class Store {
 public:
  explicit Store(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<User> find_user(const std::string& username);
  std::optional<User> find_user(long long id);

  // Creates a tenant and its administrator; throws UserExists.
  User create_tenant_admin(const std::string& tenant_name, const std::string& username,
                           const std::string& email, const std::string& password_hash);
  User create_employee(long long tenant_id, const std::string& username, const std::string& email,
                       const std::string& password_hash);
  std::vector<User> list_employees(long long tenant_id);
  void update_user(long long id, const std::optional<std::string>& email,
                   const std::optional<std::string>& password_hash);
  void delete_user(long long id);

  // One code per user and purpose; a new one replaces the old.
  void set_code(long long user_id, const std::string& purpose, const std::string& code_hash,
                long long expires_at, int tries);
  // Checks a code and consumes it when it matches; a wrong code uses up one try.
  CodeCheck check_code(long long user_id, const std::string& purpose, const std::string& code_hash,
                       long long now);

  // A new session ends every other session of the user as "signed in elsewhere".
  void create_session(long long user_id, const std::string& token_hash, long long now);
  SessionLookup find_session(const std::string& token_hash, long long now, long long max_age);
  // Ends the user's sessions (except the given one) as "signed out".
  void revoke_sessions(long long user_id, const std::string& except_token_hash = {});

  // An existing conversation of the user, or a new one.
  long long open_conversation(long long user_id, std::optional<long long> id, long long now);
  std::vector<ChatTurn> history(long long conversation_id, int max_turns);
  void add_turn(long long conversation_id, const std::string& role, const std::string& content);

 private:
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

std::string utc_now_iso();

}  // namespace zelvo::service
