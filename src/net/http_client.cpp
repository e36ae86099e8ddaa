// The HTTP client's front: a request goes to libcurl in the module zelvo_http_curl, loaded
// with the first request that needs it, or is spoken directly when the caller asked for
// that and nothing needs libcurl (direct_http.hpp).
#include "net/http_client.hpp"

#include "net/direct_http.hpp"
#include "net/http_engine.hpp"
#include "net/mail_client.hpp"
#include "platform/shared_module.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace zelvo::net {

namespace {

struct Loaded {
  HttpEngine* engine = nullptr;
  std::string error;
};

const Loaded& loaded() {
  static const Loaded* once = [] {
    auto* l = new Loaded();  // kept for the process, like the module
    auto entry = platform::module_symbol(kHttpModule, kHttpEntry);
    if (!entry)
      l->error = "HTTP is not available: " + entry.error();
    else if (!(l->engine = reinterpret_cast<CreateHttpEngine>(entry.value())()))
      l->error = "HTTP is not available: libcurl could not be initialised";
    return l;
  }();
  return *once;
}

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// A proxy libcurl would take from the environment for this scheme.
bool proxy_in_environment(const std::string& scheme) {
  if (scheme == "http" && set("http_proxy")) return true;
  if (scheme == "https" && (set("https_proxy") || set("HTTPS_PROXY"))) return true;
  return set("all_proxy") || set("ALL_PROXY");
}

bool can_go_direct(const HttpRequest& r) {
  if (!r.prefer_direct || r.follow_redirects || r.truncate_body || r.abandoned) return false;
  if (r.method != "GET" && r.method != "POST") return false;
  const std::string scheme = url_scheme(r.url);
  if (scheme != "http" && scheme != "https") return false;
  return r.no_proxy || !proxy_in_environment(scheme);
}

HttpResponse through_curl(const HttpRequest& request, std::string* body,
                          const std::function<bool(std::string_view)>* sink) {
  const Loaded& l = loaded();
  if (!l.engine) {
    HttpResponse res;
    res.error = l.error;
    res.error_kind = "CURLE_FAILED_INIT";
    return res;
  }
  // The address checks read the host with url_host; libcurl must connect to that host.
  const std::string ours = url_host(request.url);
  std::string theirs = l.engine->host_of(request.url);
  for (char& ch : theirs) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!theirs.empty() && theirs != ours) {
    HttpResponse res;
    res.error = "the address " + request.url + " names its host ambiguously (" + (ours.empty() ? "?" : ours) +
                " or " + theirs + ")";
    res.error_kind = "CURLE_URL_MALFORMAT";
    return res;
  }
  return l.engine->perform(request, body, sink);
}

}  // namespace

void global_init() { (void)loaded(); }

HttpResponse http_request(const HttpRequest& request) {
  if (can_go_direct(request)) return direct_request(request);
  std::string body;
  HttpResponse res = through_curl(request, &body, nullptr);
  res.body = std::move(body);
  return res;
}

HttpResponse http_download(const HttpRequest& request,
                           const std::function<bool(std::string_view)>& sink) {
  std::string error_body;
  HttpResponse res = through_curl(request, &error_body, &sink);
  res.body = std::move(error_body);
  return res;
}

void send_mail(const MailRequest& request) {
  const Loaded& l = loaded();
  if (!l.engine) throw std::runtime_error(l.error);
  if (std::string error = l.engine->send_mail(request); !error.empty()) throw std::runtime_error(error);
}

}  // namespace zelvo::net
