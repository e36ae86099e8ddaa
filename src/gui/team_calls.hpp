#pragma once
// What the staff and dispatch views ask of the service and the agent channel. Every
// call returns the result envelope of the web API and may throw; the views run them on
// worker threads.
#include "core/json.hpp"

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace zelvo::webapi {
class WSClient;
}

namespace zelvo::gui {

struct TeamCalls {
  std::function<Json(const std::string& token)> list_employees;
  std::function<Json(const std::string& user, const std::string& password, const std::string& email,
                     const std::string& token)>
      add_employee;
  // Empty texts leave the e-mail or the password unchanged.
  std::function<Json(long long id, const std::string& email, const std::string& new_password,
                     const std::string& token)>
      update_employee;
  std::function<Json(long long id, const std::string& token)> delete_employee;
  std::function<Json(const std::string& token)> online_machines;
  // The machine's last runs as the service keeps them (GET /api/runs), newest first.
  std::function<Json(const std::string& machine_id, const std::string& token)> machine_runs;
  // The agent channel: whether it is connected, and one frame sent (false: not sent).
  std::function<bool()> channel_connected;
  std::function<bool(const Json& frame)> send_frame;
  // One line for the user from a failed envelope.
  std::function<std::string(const Json& envelope)> error_text;
};

// The calls to the service of the web API settings; relays go over `channel`.
TeamCalls service_team_calls(std::weak_ptr<webapi::WSClient> channel);

// How a view tells the user something or asks yes/no; tests replace them.
struct TeamPrompts {
  enum class Kind { warning, error };
  std::function<void(Kind, const QString& title, const QString& text)> message;
  std::function<bool(const QString& title, const QString& text)> ask;
};

}  // namespace zelvo::gui
