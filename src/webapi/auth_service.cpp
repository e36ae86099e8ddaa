/*
 * Sends the account operations of the web service as JSON posts. Each public call packs its
 * arguments under the member names used on the wire and passes them to plain(), or to bearer()
 * when the signed-in user's token must go along. Both helpers look the address up by endpoint name
 * and post synchronously, and nothing is kept between calls. When an envelope reports failure,
 * _extract_error_message() picks the most specific text found in it.
 */
#include "webapi/auth_service.hpp"

#include "core/text.hpp"
#include "webapi/webapi_auth.hpp"

namespace zelvo::webapi {

namespace {

// The looked-up address is dereferenced without a test, so endpoint must be a name for which
// _build_interface_url yields one; the same holds for bearer().
Json plain(const char* endpoint, Json payload) {
  return webapi::post_json(*webapi::_build_interface_url(endpoint, true), payload);
}

Json bearer(const char* endpoint, Json payload, const std::string& token) {
  return webapi::post_json_token(*webapi::_build_interface_url(endpoint, true), payload, token);
}

// Text form of a member for the user: strings as they are, other values as Python's str().
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : text::py_str(v); }

}  // namespace

Json send_login_code(const std::string& username, const std::string& password) {
  return plain("login_send_code", Json{{"username", username}, {"password", password}});
}

Json login(const std::string& username, const std::string& password, const std::string& code) {
  return plain("login", Json{{"username", username}, {"password", password}, {"code", code}});
}

Json register_account(const std::string& username, const std::string& password,
                      const std::string& email, const std::string& tenant_name) {
  return plain("register", Json{{"username", username},
                                {"password", password},
                                {"email", email},
                                {"tenantName", tenant_name}});
}

Json add_employee(const std::string& username, const std::string& password,
                  const std::string& email, const std::string& token) {
  return bearer("tenant_add_employee",
                Json{{"username", username}, {"password", password}, {"email", email}}, token);
}

Json change_password(const std::string& old_password, const std::string& new_password,
                     const std::string& token) {
  return bearer("change_password", Json{{"oldPassword", old_password}, {"newPassword", new_password}},
                token);
}

Json send_reset_code(const std::string& username) {
  return plain("send_reset_code", Json{{"username", username}});
}

Json reset_password(const std::string& username, const std::string& code,
                    const std::string& new_password) {
  return plain("reset_password",
               Json{{"username", username}, {"code", code}, {"newPassword", new_password}});
}

// Goes from the most specific text to the most general and returns the first usable one. For
// example {"error": null, "data": {}, "status": 502} has no text in error or data, so the result
// names HTTP 502.
std::string _extract_error_message(const Json& envelope) {
  if (!envelope.is_object()) return "未知错误";
  if (const auto err = envelope.find("error"); err != envelope.end() && text::truthy(*err))
    return as_text(*err);
  if (const auto data = envelope.find("data"); data != envelope.end() && data->is_object()) {
    // The order of the keys is their priority: with both "msg" and "reason" filled, "msg" is
    // returned.
    for (const char* key : {"message", "msg", "error", "detail", "reason"}) {
      const auto it = data->find(key);
      if (it != data->end() && text::truthy(*it)) return as_text(*it);
    }
  }
  // A status of 0 carries no HTTP code worth showing, so it falls through to the general text.
  if (const auto st = envelope.find("status"); st != envelope.end() && st->is_number() &&
                                                st->get<double>() != 0) {
    return "请求失败（HTTP " + text::py_str(*st) + "）";
  }
  return "请求失败";
}

}  // namespace zelvo::webapi
