/*
 * Fills a TeamCalls with functions that send each request to the web service under the caller's
 * token, or pass frames to the agent channel. Nothing is sent while the table is built.
 */
#include "gui/team_calls.hpp"

#include "core/text.hpp"
#include "webapi/auth_service.hpp"
#include "webapi/webapi_auth.hpp"
#include "webapi/ws_client.hpp"

namespace zelvo::gui {

TeamCalls service_team_calls(std::weak_ptr<webapi::WSClient> channel) {
  TeamCalls c;
  auto post = [](const char* path, const Json& payload, const std::string& token) {
    return webapi::post_json_token(webapi::service_url(path), payload, token);
  };
  c.list_employees = [post](const std::string& token) { return post("/api/tenant/employees/list", Json::object(), token); };
  c.add_employee = webapi::add_employee;
  c.update_employee = [post](long long id, const std::string& email, const std::string& password,
                             const std::string& token) {
    return post("/api/tenant/employees/update", Json{{"id", id}, {"email", email}, {"newPassword", password}}, token);
  };
  c.delete_employee = [post](long long id, const std::string& token) {
    return post("/api/tenant/employees/delete", Json{{"id", id}}, token);
  };
  c.online_machines = [post](const std::string& token) { return post("/api/client/online", Json::object(), token); };
  c.machine_runs = [](const std::string& mid, const std::string& token) {
    // The id is percent-encoded so that a character such as & or # in it cannot end or extend the
    // query.
    return webapi::get_json_token(webapi::service_url("/api/runs?limit=10&machine=" + text::percent_encode(mid)), token);
  };
  c.channel_connected = [channel] {
    // The channel is held weakly and locked anew for each call, so these functions do not keep it
    // alive; once it is gone, both report false.
    auto ch = channel.lock();
    return ch && ch->connected();
  };
  c.send_frame = [channel](const Json& frame) {
    auto ch = channel.lock();
    return ch && ch->send(frame);
  };
  c.error_text = webapi::_extract_error_message;
  return c;
}

}  // namespace zelvo::gui
