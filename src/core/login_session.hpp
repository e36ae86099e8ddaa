#pragma once
// The signed-in session: what a successful sign-in hands on (the account and the login
// call's envelope, which holds the token), and the holder the application keeps it in.
#include "core/json.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace zelvo {

struct LoginSession {
  std::string username;
  Json result;  // the login call's envelope as returned
  std::string token() const;
  bool is_admin() const;  // the envelope's data.isTenantAdmin
};

// Any thread may read the session while the window's thread replaces it.
class SessionState {
 public:
  void set(LoginSession session);
  void clear();
  std::optional<LoginSession> get() const;
  // The session's token; empty when nobody is signed in.
  std::string token() const;

 private:
  mutable std::mutex mutex_;
  std::optional<LoginSession> session_;
};

}  // namespace zelvo
