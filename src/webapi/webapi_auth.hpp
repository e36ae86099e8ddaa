#pragma once
// The web API transport: service settings, endpoint table, URL building, the JSON POST in
// three header variants and the result envelope every caller inspects.
//
// Result envelope (a JSON object):
//   success status:           {"ok": true,  "status": 200, "data": <parsed body>}
//   error status (4xx, 5xx):  {"ok": false, "status": 404, "data": <parsed error body>}
//   no answer:                {"ok": false, "status": null, "data": {}, "error": "<message>"}
// `data` is {} for an empty body and {"raw": "<text>"} for a body that is not JSON.
#include "core/json.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::webapi {

inline constexpr const char* DEFAULT_WEBAPI_URL = "http://127.0.0.1:5208";
inline constexpr int WEBAPI_TIMEOUT_SECONDS = 120;

// A configuration error found while building a URL.
class WebApiCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service ended this sign-in because the account signed in elsewhere.
class KickedOutError : public WebApiCallError {
 public:
  using WebApiCallError::WebApiCallError;
};

// The fixed endpoint table (endpoint name -> path).
Json default_interface_table();

struct WebApiSettings {
  std::string url;         // WEBAPI_URL: scheme and host, no path
  Json interface;          // WEBAPI_INTERFACE: map of name -> path, or one prefix text
  int timeout_seconds = WEBAPI_TIMEOUT_SECONDS;
  std::string public_key;  // WEBAPI_PUBLIC_KEY
  std::string secret_key;  // WEBAPI_SECRET_KEY
  std::string user_name;   // WEBAPI_USER_NAME
  std::filesystem::path error_log;  // webapi_errors.log

  // Read on every call: WEBAPI_URL from ZELVO_WEBAPI_URL (default DEFAULT_WEBAPI_URL when
  // the variable is not set), the keys from ZELVO_WEBAPI_PUBLIC_KEY, ZELVO_WEBAPI_SECRET_KEY
  // and ZELVO_WEBAPI_USER_NAME, the error log in the data folder (ZELVO_WEBAPI_ERROR_LOG
  // names another file).
  static WebApiSettings current();
};

// Full URL of an endpoint; nullopt when it is not in the table and `required` is false.
// Throws WebApiCallError on a configuration error.
std::optional<std::string> _build_interface_url(const std::string& interface_name,
                                                bool required = true);
std::optional<std::string> _build_interface_url(const WebApiSettings& settings,
                                                const std::string& interface_name,
                                                bool required = true);

// WEBAPI_URL (trimmed) followed by `path`, plain concatenation: the form the staff and
// employee views and the version check use.
std::string service_url(const std::string& path);

// POSTs a copy of `payload` (null = {}) as JSON. timeout_seconds 0 = the default (120 s).
// Never throws for HTTP or network failures; throws KickedOutError when an error status
// carries a truthy `kickedOut`.
Json post_json(const std::string& url, const Json& payload = nullptr, int timeout_seconds = 0);
// Adds "Authorization: Bearer <token>", also for an empty token.
Json post_json_token(const std::string& url, const Json& payload, const std::string& token,
                     int timeout_seconds = 0);
// Adds the key headers and body members of the settings that are not empty.
Json post_json_auth(const std::string& url, const Json& payload = nullptr, int timeout_seconds = 0);
Json post_json_auth(const WebApiSettings& settings, const std::string& url, const Json& payload,
                    int timeout_seconds = 0);

// GET with "Authorization: Bearer <token>"; the same envelope as the POSTs.
Json get_json_token(const std::string& url, const std::string& token, int timeout_seconds = 0);

Json _do_post(const WebApiSettings& settings, const std::string& url, const Json& payload,
              const std::vector<std::string>& headers, int timeout_seconds);

// Appends "[%Y-%m-%d %H:%M:%S] message\n" to the error log; failures are swallowed.
void _write_error_log(const std::string& message);
void _write_error_log(const std::filesystem::path& file, const std::string& message);

// Parses a body as the envelope's `data`: {} when empty, {"raw": text} when not JSON.
Json parse_body(const std::string& body);

}  // namespace zelvo::webapi
