/*
 * Builds endpoint URLs from the settings, sends JSON requests over HTTP and folds refusals,
 * network failures and HTTP statuses into one result envelope. The public POST and GET helpers
 * assemble the headers and body, and both paths meet in send_request, so the address check, the
 * time-out choice and the error logging apply to each of them. Settings are read anew for every
 * call that is not handed a WebApiSettings. An error answer is logged before the kicked-out test,
 * so a KickedOutError also leaves a log entry.
 */
#include "webapi/webapi_auth.hpp"

#include "core/ignored.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/user.hpp"
#include "webapi/address_policy.hpp"
#include "net/http_client.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace zelvo::webapi {

namespace {

std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string lstrip_slashes(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

// Null gives an empty text, so a null table entry counts as not configured.
std::string json_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return text::py_str(v);
}

}  // namespace

// Each element is a pair starting with a string, which is what makes Json read the list as an
// object; one entry of another shape would turn the whole table into an array.
Json default_interface_table() {
  return Json{
      {"login", "/api/auth/login"},
      {"register", "/api/auth/register"},
      {"login_send_code", "/api/auth/send-code"},
      {"tenant_add_employee", "/api/tenant/employees"},
      {"change_password", "/api/auth/change-password"},
      {"reset_password", "/api/auth/reset-password"},
      {"send_reset_code", "/api/auth/send-reset-code"},
      {"ai_chat", "/api/ai/chat"},
      {"client_online", "/api/client/online"},
      {"client_version", "/api/client/version"},
      {"tenant_employees_list", "/api/tenant/employees/list"},
      {"tenant_employees_delete", "/api/tenant/employees/delete"},
      {"tenant_employees_update", "/api/tenant/employees/update"},
  };
}

// timeout_seconds is not read from settings() and keeps its member default of 120. The url is
// copied untrimmed; the URL builders trim it.
WebApiSettings WebApiSettings::current() {
  WebApiSettings s;
  const auto env = settings();
  s.url = env->webapi_url;
  s.interface = default_interface_table();
  s.public_key = env->webapi_public_key;
  s.secret_key = env->webapi_secret_key;
  s.user_name = env->webapi_user_name;
  if (!env->webapi_error_log.empty())
    s.error_log = env->webapi_error_log;
  else
    s.error_log = Paths::detect(platform::home_dir(), platform::program_dir()).data_dir / "webapi_errors.log";
  return s;
}

std::optional<std::string> _build_interface_url(const std::string& interface_name, bool required) {
  return _build_interface_url(WebApiSettings::current(), interface_name, required);
}

std::optional<std::string> _build_interface_url(const WebApiSettings& settings,
                                                const std::string& interface_name, bool required) {
  const std::string base = text::trim(settings.url);
  if (base.empty()) throw WebApiCallError("WEBAPI_URL 未配置，请在 config 中设置 WEBAPI_URL。");
  std::string path;
  if (settings.interface.is_object()) {
    const auto it = settings.interface.find(interface_name);
    // A missing, null or blank entry leaves path empty in each case and takes the branch below,
    // where `required` decides between throwing and nullopt.
    if (it != settings.interface.end()) path = text::trim(json_text(*it));
    if (path.empty()) {
      if (required) throw WebApiCallError("WEBAPI_INTERFACE 未配置接口：'" + interface_name + "'。");
      return std::nullopt;
    }
  } else if (settings.interface.is_string()) {
    const std::string prefix = text::trim(settings.interface.get<std::string>());
    if (prefix.empty()) throw WebApiCallError("WEBAPI_INTERFACE 未配置接口前缀。");
    // No lookup happens for a prefix, so `required` has no effect here.
    path = rstrip_slashes(prefix) + "/" + interface_name;
  } else {
    throw WebApiCallError("WEBAPI_INTERFACE 配置错误：需要 dict 或 str。");
  }
  return rstrip_slashes(base) + "/" + lstrip_slashes(path);
}

std::string service_url(const std::string& path) {
  return text::trim(WebApiSettings::current().url) + path;
}

// A body holding the JSON literal null parses successfully, so the result is then null and not {}.
Json parse_body(const std::string& body) {
  if (body.empty()) return Json::object();
  const std::string decoded = text::make_valid_utf8(body);
  Json parsed = parse_json(decoded);
  if (parsed.is_discarded()) return Json{{"raw", decoded}};
  return parsed;
}

namespace {
Json send_request(const WebApiSettings& settings, net::HttpRequest req, int timeout_seconds);
}  // namespace

Json _do_post(const WebApiSettings& settings, const std::string& url, const Json& payload,
              const std::vector<std::string>& headers, int timeout_seconds) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.body = dump_compact(payload);
  return send_request(settings, std::move(req), timeout_seconds);
}

namespace {

// Sends the request (refused for an insecure address) with the call's or the settings'
// time-out and returns the envelope of the answer, or of no answer; an error status with a
// truthy `kickedOut` throws KickedOutError.
Json send_request(const WebApiSettings& settings, net::HttpRequest req, int timeout_seconds) {
  const std::string url = req.url;
  // Tested before the request is made, so a bearer token or secret key in it is not sent to a
  // refused address. The null status in the envelope marks that there was no HTTP answer.
  if (const std::string refusal = insecure_address_refusal(url); !refusal.empty()) {
    _write_error_log(settings.error_log, "Refused " + url + "\n" + refusal);
    return Json{{"ok", false}, {"status", nullptr}, {"data", Json::object()}, {"error", refusal}};
  }
  // The first non-zero value wins. Settings from current() carry 120, so a call with 0 waits up to
  // 120 s, and 15 applies only to settings whose own value is 0.
  req.timeout_seconds = timeout_seconds != 0 ? timeout_seconds
                        : settings.timeout_seconds != 0 ? settings.timeout_seconds
                                                        : 15;
  const net::HttpResponse res = net::http_request(req);
  if (!res.answered) {
    _write_error_log(settings.error_log,
                     "Exception " + url + "\n" + res.error_kind + ": " + res.error);
    return Json{{"ok", false}, {"status", nullptr}, {"data", Json::object()}, {"error", res.error}};
  }
  // An answer without a status counts as 200. Everything below 400 is a success, so a 302 that
  // reaches this point gives ok = true.
  const long status = res.status != 0 ? res.status : 200;
  if (status < 400) return Json{{"ok", true}, {"status", status}, {"data", parse_body(res.body)}};

  const std::string decoded = text::make_valid_utf8(res.body);
  _write_error_log(settings.error_log, "HTTP " + std::to_string(status) + " " + url + "\n" +
                                           "Response: " + text::prefix(decoded, 2000));
  Json data = parse_body(res.body);
  // A body that is not JSON arrives here as {"raw": ...}, has no `kickedOut` and falls through to
  // the plain error envelope.
  if (data.is_object()) {
    const auto kicked = data.find("kickedOut");
    if (kicked != data.end() && text::truthy(*kicked)) {
      const auto err = data.find("error");
      throw KickedOutError(err != data.end() ? json_text(*err) : "账号在其他地方登录，已被踢出");
    }
  }
  return Json{{"ok", false}, {"status", status}, {"data", std::move(data)}};
}

}  // namespace

namespace {

// Null becomes {} so that the request body is "{}" and not "null".
Json copy_payload(const Json& payload) {
  if (payload.is_null()) return Json::object();
  return payload;
}

std::vector<std::string> json_headers() {
  return {"Content-Type: application/json", "Accept: application/json"};
}

}  // namespace

Json post_json(const std::string& url, const Json& payload, int timeout_seconds) {
  return _do_post(WebApiSettings::current(), url, copy_payload(payload), json_headers(),
                  timeout_seconds);
}

Json post_json_token(const std::string& url, const Json& payload, const std::string& token,
                     int timeout_seconds) {
  auto headers = json_headers();
  // "Authorization: Bearer " with an empty token: keep the trailing blank, libcurl sends the
  // header as given.
  headers.push_back("Authorization: Bearer " + token);
  return _do_post(WebApiSettings::current(), url, copy_payload(payload), headers, timeout_seconds);
}

Json get_json_token(const std::string& url, const std::string& token, int timeout_seconds) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {"Accept: application/json", "Authorization: Bearer " + token};
  return send_request(WebApiSettings::current(), std::move(req), timeout_seconds);
}

Json post_json_auth(const std::string& url, const Json& payload, int timeout_seconds) {
  return post_json_auth(WebApiSettings::current(), url, payload, timeout_seconds);
}

// A member already in the payload wins over the settings, but the header is sent either way: with
// user_name "b" and the payload {"userName": "a"}, X-User-Name is b and the body keeps a. A
// payload that is not an object, such as an array, gets the headers only.
Json post_json_auth(const WebApiSettings& settings, const std::string& url, const Json& payload,
                    int timeout_seconds) {
  Json body = copy_payload(payload);
  auto headers = json_headers();
  const std::pair<const std::string*, std::pair<const char*, const char*>> keys[] = {
      {&settings.public_key, {"X-Public-Key", "publicKey"}},
      {&settings.secret_key, {"X-Secret-Key", "secretKey"}},
      {&settings.user_name, {"X-User-Name", "userName"}},
  };
  for (const auto& [value, names] : keys) {
    if (value->empty()) continue;
    headers.push_back(std::string(names.first) + ": " + *value);
    if (body.is_object() && !body.contains(names.second)) body[names.second] = *value;
  }
  return _do_post(settings, url, body, headers, timeout_seconds);
}

void _write_error_log(const std::string& message) {
  try {
    // current() is evaluated inside this try because building the settings can throw before the
    // file overload and its own handler are entered.
    _write_error_log(WebApiSettings::current().error_log, message);
  } catch (...) {
    ignore_exception("写入错误日志");  // the error log is a help, never a reason to fail
  }
}

void _write_error_log(const std::filesystem::path& file, const std::string& message) {
  try {
    if (file.empty()) return;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Opened for each entry and closed on leaving the block. If the file cannot be opened, for
    // instance because its folder does not exist, the entry is dropped.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    if (!out) return;
    // A message may span several lines; only the first carries the stamp.
    out << "[" << stamp << "] " << text::make_valid_utf8(message) << "\n";
  } catch (...) {
    ignore_exception("写入错误日志");  // the error log is a help, never a reason to fail
  }
}

}  // namespace zelvo::webapi
