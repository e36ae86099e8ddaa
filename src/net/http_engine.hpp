#pragma once
// The libcurl side of the HTTP and mail clients. It lives in the module zelvo_http_curl,
// loaded with the first request that needs it, so that libcurl and the libraries it brings
// (TLS, LDAP, Kerberos, SSH, IDN) are not loaded at start-up. Internal to the net folder;
// only the net folder's own types and standard ones cross the module's boundary.
#include "net/http_client.hpp"
#include "net/mail_client.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace zelvo::net {

class HttpEngine {
 public:
  virtual ~HttpEngine() = default;
  // One transfer. `body` receives the answer's body (with `sink`, only an error answer's);
  // `sink`, when given, receives the body of an answer below 400 in chunks.
  virtual HttpResponse perform(const HttpRequest& request, std::string* body,
                               const std::function<bool(std::string_view)>* sink) = 0;
  // Sends one mail; the failure's message, empty when the server accepted it.
  virtual std::string send_mail(const MailRequest& request) = 0;
  // The host libcurl connects to for `url`, as libcurl reads it (without brackets); empty
  // when libcurl cannot read the address.
  virtual std::string host_of(const std::string& url) = 0;
};

inline constexpr const char* kHttpModule = "zelvo_http_curl";
inline constexpr const char* kHttpEntry = "zelvo_http_create_engine";
// The module's entry: the process's engine (libcurl initialised), owned by the module.
using CreateHttpEngine = HttpEngine* (*)();

}  // namespace zelvo::net
