/*
 * Reads the token and the administrator flag from the login envelope, and guards the current
 * session with one mutex. get() returns a copy, so a caller's session stays whole while another
 * thread replaces the stored one.
 */
#include "core/login_session.hpp"

#include "core/records.hpp"
#include "core/text.hpp"

namespace zelvo {

std::string LoginSession::token() const {
  const Json& data = records::field(result, "data");
  const Json& t = records::field(data, "token");
  return t.is_string() ? t.get<std::string>() : std::string();
}

bool LoginSession::is_admin() const {
  return text::truthy(records::field(records::field(result, "data"), "isTenantAdmin"));
}

void SessionState::set(LoginSession session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

void SessionState::clear() {
  std::lock_guard lock(mutex_);
  session_.reset();
}

std::optional<LoginSession> SessionState::get() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::string SessionState::token() const {
  std::lock_guard lock(mutex_);
  // Reads under the lock, without copying the whole envelope.
  return session_ ? session_->token() : std::string();
}

}  // namespace zelvo
