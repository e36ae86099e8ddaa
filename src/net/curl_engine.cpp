// The module zelvo_http_curl: HTTP and SMTP transfers over libcurl (net/http_engine.hpp).
// Handles and header lists are freed on every path. TLS certificate and host checks stay
// on; HTTP speaks only http and https, redirects included; mail only smtp and smtps.
#include "net/curl_handle.hpp"
#include "net/http_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace zelvo::net {

namespace {

// State of one transfer, shared by perform() and the two callbacks. libcurl reports a stopped
// callback only as a write error or an abort, so the flags keep the actual reason for perform() to
// turn into a message.
struct Transfer {
  std::string* body = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  CURL* handle = nullptr;
  std::size_t limit = 0;
  std::size_t received = 0;
  bool too_large = false;
  bool truncate = false;
  bool truncated = false;
  bool aborted = false;
  // Idle watchdog: the call fails when no byte moved for `idle_limit`.
  std::chrono::steady_clock::duration idle_limit{};
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_down = 0, last_up = 0;
  bool idle = false;
  const std::function<bool()>* abandoned = nullptr;
  bool given_up = false;
};

// A nonzero return makes libcurl abort the transfer. The caller's wish to give up is asked first,
// so it takes effect even while bytes are flowing.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->abandoned && *t->abandoned && (*t->abandoned)()) {
    t->given_up = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // Any change counts as activity, in either direction, including a counter that starts again.
  // With a limit of 15 seconds and the last change at second 40, a call at second 54 goes on and
  // one at second 56 aborts.
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity > t->idle_limit) {
    t->idle = true;
    return 1;
  }
  return 0;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->received += n;
  if (t->limit && t->received > t->limit) {
    if (t->truncate && !t->sink && t->body) {
      // Keeps just the part of this block that still fits. With a limit of 1000, 900 bytes already
      // received and a block of 300, received is 1200 and keep is 300 - 200 = 100. Returning 0
      // then stops the transfer, which perform() accepts as success.
      const std::size_t keep = n - (t->received - t->limit);
      t->body->append(data, keep);
      t->truncated = true;
      return 0;
    }
    t->too_large = true;
    return 0;
  }
  if (t->sink) {
    long status = 0;
    // The headers come before the body, so the status is already known when the first block
    // arrives.
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {  // keep an error body for the message instead of the file
      if (t->body) t->body->append(data, n);
      return n;
    }
    if (!(*t->sink)(std::string_view(data, n))) {
      t->aborted = true;
      return 0;
    }
    return n;
  }
  if (t->body) t->body->append(data, n);
  return n;
}

// Names the codes callers may want to tell apart; others share "CURLE_ERROR".
const char* code_name(CURLcode c) {
  switch (c) {
    case CURLE_UNSUPPORTED_PROTOCOL: return "CURLE_UNSUPPORTED_PROTOCOL";
    case CURLE_URL_MALFORMAT: return "CURLE_URL_MALFORMAT";
    case CURLE_COULDNT_RESOLVE_PROXY: return "CURLE_COULDNT_RESOLVE_PROXY";
    case CURLE_COULDNT_RESOLVE_HOST: return "CURLE_COULDNT_RESOLVE_HOST";
    case CURLE_COULDNT_CONNECT: return "CURLE_COULDNT_CONNECT";
    case CURLE_WRITE_ERROR: return "CURLE_WRITE_ERROR";
    case CURLE_OPERATION_TIMEDOUT: return "CURLE_OPERATION_TIMEDOUT";
    case CURLE_SSL_CONNECT_ERROR: return "CURLE_SSL_CONNECT_ERROR";
    case CURLE_PEER_FAILED_VERIFICATION: return "CURLE_PEER_FAILED_VERIFICATION";
    case CURLE_GOT_NOTHING: return "CURLE_GOT_NOTHING";
    case CURLE_SEND_ERROR: return "CURLE_SEND_ERROR";
    case CURLE_RECV_ERROR: return "CURLE_RECV_ERROR";
    case CURLE_TOO_MANY_REDIRECTS: return "CURLE_TOO_MANY_REDIRECTS";
    case CURLE_ABORTED_BY_CALLBACK: return "CURLE_ABORTED_BY_CALLBACK";
    default: return "CURLE_ERROR";
  }
}

// Any HTTP status, 404 or 500 included, is an answer here; error and error_kind are for transfers
// that failed. With a sink, the body of a successful response goes to it and body_out receives
// only an error body.
HttpResponse perform(const HttpRequest& req, std::string* body_out,
                     const std::function<bool(std::string_view)>* sink) {
  HttpResponse res;
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    res.error = "libcurl could not create a handle";
    res.error_kind = "CURLE_FAILED_INIT";
    return res;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.body = body_out;
  t.sink = sink;
  t.handle = c;
  t.limit = req.max_body_bytes;

  const CurlList headers = make_list(req.headers);
  const long timeout = req.timeout_seconds > 0 ? req.timeout_seconds : 15;
  // The milliseconds win over the seconds when both are set; with neither, the limit is 15
  // seconds, or 15000 ms.
  const long timeout_ms = req.timeout_ms > 0 ? req.timeout_ms : timeout * 1000;
  t.abandoned = req.abandoned ? &req.abandoned : nullptr;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   req.connect_timeout_seconds > 0 ? req.connect_timeout_seconds * 1000 : timeout_ms);
  // The star matches every host, so proxies from the environment are passed over too.
  if (req.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Each wait for data is bounded, a long download is not.
  t.idle_limit = std::chrono::milliseconds(timeout_ms);
  t.last_activity = std::chrono::steady_clock::now();
  // libcurl leaves the progress callback off by default; without this line neither the idle limit
  // nor the abandoned check would ever run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // At most five redirects are followed; one more fails with CURLE_TOO_MANY_REDIRECTS. When
  // following is off, the 3xx response itself is the answer and redirect_url holds its target.
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so req must stay unchanged until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  // An optional cap on the whole transfer, apart from the idle limit. Milliseconds win over
  // seconds; with neither set, a transfer may last as long as data keeps moving.
  if (req.total_timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
  else if (req.total_timeout_seconds > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT, req.total_timeout_seconds);
  t.truncate = req.truncate_body;

  const CURLcode rc = curl_easy_perform(c);
  {
    const char* type = nullptr;
    // Read before the result is checked, so a failed transfer carries them too if the headers
    // arrived. The strings belong to the handle and are copied here.
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) res.content_type = type;
    const char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) res.redirect_url = location;
  }
  // A body cut at the limit also ends in a write error, because on_data returned 0; that one case
  // goes on as an answer with truncated set.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    // The code from libcurl is the starting point. Where a callback stopped the transfer for being
    // idle, the kind is replaced, so callers see a timeout and not an abort.
    res.error_kind = code_name(rc);
    if (t.too_large) {
      res.error = "response larger than " + std::to_string(t.limit) + " bytes";
    } else if (t.given_up) {
      res.error = "aborted";
      res.error_kind = "CURLE_ABORTED_BY_CALLBACK";
    } else if (t.idle) {
      res.error = req.timeout_ms > 0
                      ? "Operation timed out after " + std::to_string(timeout_ms) + " milliseconds with no data received"
                      : "Operation timed out after " + std::to_string(timeout) + " seconds with no data received";
      res.error_kind = "CURLE_OPERATION_TIMEDOUT";
    } else if (t.aborted) {
      res.error = "download aborted";
      res.error_kind = "CURLE_ABORTED_BY_CALLBACK";
    } else {
      res.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!res.error.empty() && (res.error.back() == '\n' || res.error.back() == '\r'))
        res.error.pop_back();
    }
    return res;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  res.answered = true;
  res.status = status;
  res.truncated = t.truncated;
  return res;
}

struct Upload {
  const std::string* data = nullptr;
  std::size_t pos = 0;
};

// Hands out the message piece by piece; pos never passes the end, and a return of 0 tells libcurl
// the mail is complete. A message of 2500 bytes read into a buffer of 1000 gives 1000, 1000, 500
// and then 0.
std::size_t read_upload(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t len = std::min(size * n, u->data->size() - u->pos);
  std::memcpy(buf, u->data->data() + u->pos, len);
  u->pos += len;
  return len;
}

class CurlEngine final : public HttpEngine {
 public:
  CurlEngine() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  HttpResponse perform(const HttpRequest& request, std::string* body,
                       const std::function<bool(std::string_view)>* sink) override {
    // The qualifier is needed: a plain perform would find this method again and recurse without
    // end.
    return net::perform(request, body, sink);
  }

  // Returns an empty text on success, otherwise the error message.
  std::string send_mail(const MailRequest& request) override {
    CurlHandle curl(curl_easy_init());
    if (!curl) return "libcurl unavailable";
    CURL* c = curl.get();
    std::vector<std::string> bracketed;
    for (const std::string& to : request.recipients) bracketed.push_back("<" + to + ">");
    const CurlList rcpt = make_list(bracketed);
    const std::string from = "<" + request.from + ">";
    Upload up{&request.message, 0};
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // The login and the mail never travel in clear text.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_seconds);
    // Without a user name no login is attempted.
    if (!request.user.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, request.user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    // Makes libcurl send a message, taken from read_upload, instead of only issuing a command to
    // the server.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    return {};
  }

  std::string host_of(const std::string& url) override {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string host;
    // ws and wss are read like any other scheme, whether or not libcurl speaks them.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      char* value = nullptr;
      // The text is allocated by libcurl, so it is copied and then released with curl_free. A URL
      // that cannot be parsed leaves host empty.
      if (curl_url_get(u, CURLUPART_HOST, &value, 0) == CURLUE_OK && value) {
        host = value;
        curl_free(value);
      }
    }
    curl_url_cleanup(u);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
  }
};

}  // namespace

}  // namespace zelvo::net

// The C linkage keeps the symbol name plain and the visibility attribute exports it, so the
// module's loader can find it by name. Callers share the returned engine and must not delete it.
extern "C" __attribute__((visibility("default"))) zelvo::net::HttpEngine* zelvo_http_create_engine() {
  // One engine for the process, never destroyed: libcurl stays initialised until exit.
  static zelvo::net::CurlEngine* engine = new zelvo::net::CurlEngine();
  return engine;
}
