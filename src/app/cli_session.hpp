#pragma once
// The signed-in session zelvo-cli keeps for its data folder (`zelvo-cli login`): the
// account name and the session token, the token protected by the secret store (the
// desktop's Secret Service, else encrypted with the user's key, as the database password).
#include "core/paths.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zelvo::app {

struct KeptSession {
  std::string username;
  std::string token;
};

// `session.json` in the data folder (mode 0600; the token in it is protected).
std::filesystem::path session_file(const Paths& paths);
// Replaces the kept session. Throws std::runtime_error (the secret store or the file failed).
void keep_session(const Paths& paths, const std::string& username, const std::string& token);
// The kept session; nothing when none is kept or it cannot be read (then `problem` says why).
std::optional<KeptSession> kept_session(const Paths& paths, std::string* problem = nullptr);
// Removes the kept session and its secret; false when none was kept.
bool forget_session(const Paths& paths);

// The session token of agent, ask, plan and skill: ZELVO_TOKEN when it is set, else the
// kept session's token (a session that cannot be read is reported on standard error),
// else empty.
std::string session_token(const Paths& paths);

}  // namespace zelvo::app
