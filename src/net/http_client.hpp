#pragma once
// Blocking HTTP requests, shared by the web API calls, the updater, the search skill, the
// browser's debug port and the service's outbound calls. They go through libcurl, loaded
// with the first request that needs it (a module, so that start-up does not load it).
// TLS certificate and host checks stay on; only http and https are spoken, redirects
// included.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::net {

// Loads the HTTP module and initialises libcurl, once for the process; the first request
// does it too. A program that will surely speak HTTP may call it at start.
void global_init();

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent for POST
  long timeout_seconds = 15;         // connecting and each wait for data
  bool follow_redirects = false;
  std::size_t max_body_bytes = 64u << 20;  // a larger answer fails the call
  // Instead, keep the first max_body_bytes and end the transfer there as answered.
  bool truncate_body = false;
  long total_timeout_seconds = 0;  // the whole transfer, 0 for no bound
  // When above zero, used instead of timeout_seconds / total_timeout_seconds.
  long timeout_ms = 0;
  long total_timeout_ms = 0;
  long connect_timeout_seconds = 0;  // connecting alone, when it needs its own bound
  bool no_proxy = false;             // connect directly, whatever the proxy settings say
  // Asked while the transfer runs; true ends it as "aborted".
  std::function<bool()> abandoned;
  // Speak HTTP/1.1 directly instead of loading libcurl, when nothing here needs libcurl
  // (no redirects followed, no cut body, no abandon check, no proxy in the environment):
  // for a call made while the program starts. The answer reads the same either way.
  bool prefer_direct = false;
};

struct HttpResponse {
  bool answered = false;  // an HTTP status line arrived and the body was read
  long status = 0;
  std::string body;
  bool truncated = false;   // truncate_body cut the body
  std::string content_type;  // the Content-Type header of the final answer
  // Without follow_redirects: the absolute address a redirect answer points to (empty when
  // the answer is no redirect).
  std::string redirect_url;
  std::string error;       // failure message when not answered
  std::string error_kind;  // libcurl's code name, e.g. "CURLE_COULDNT_CONNECT"
};

HttpResponse http_request(const HttpRequest& request);

// Streams the body to `sink` (return false to abort) instead of keeping it. The status is
// known once the first chunk arrives: `sink` is only called for statuses below 400.
HttpResponse http_download(const HttpRequest& request,
                           const std::function<bool(std::string_view chunk)>& sink);

// The URL's scheme in lower case ("http", "https"), empty when it has none.
std::string url_scheme(std::string_view url);
// The URL's host in lower case, without IPv6 brackets; empty when it has none.
std::string url_host(std::string_view url);
// True when the URL's host is a loopback name or address (localhost, 127.0.0.0/8, ::1).
bool url_is_loopback(std::string_view url);

}  // namespace zelvo::net
