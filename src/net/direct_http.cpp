/*
 * Performs one blocking HTTP/1.1 request over a plain or TLS connection made for it alone.
 * Exchange reads the address, resolves it, connects, shakes hands for https, writes the request
 * and reads the answer, in that order; the first step that fails ends the run. Each network
 * operation is started asynchronously and handed to run_until, which drives the object's
 * io_context on the calling thread until the handler sets its flag. Failures travel back as values
 * and become the error fields of the HttpResponse.
 */
#include "net/direct_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace zelvo::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Address {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;  // path and query
  std::string origin;  // scheme://authority, for relative redirects
};

// Cuts the URL around the results of url_scheme and url_host. With https, the authority
// "me@Host:8443" and the rest "/a?b=1#top", host_header is "Host:8443", port "8443" and target
// "/a?b=1". Another scheme or an empty host gives no value.
std::optional<Address> read_address(const std::string& url) {
  Address a;
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  a.tls = scheme == "https";
  a.host = url_host(url);
  if (a.host.empty()) return std::nullopt;
  const std::string rest = url.substr(scheme.size() + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (const std::size_t at = authority.find('@'); at != std::string::npos) authority = authority.substr(at + 1);
  a.host_header = authority;
  a.origin = scheme + "://" + authority;
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  // A colon separates the port only when it follows the closing bracket: "[::1]:8080" gives 8080,
  // while the last colon in "[::1]" belongs to the host and leaves the scheme's default port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
    a.port = authority.substr(colon + 1);
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  std::string target = end == std::string::npos ? std::string() : rest.substr(end);
  target = target.substr(0, target.find('#'));  // the fragment stays here
  if (target.empty() || target[0] == '?') target = "/" + target;
  a.target = target;
  return a;
}

struct Failure {
  std::string kind;
  std::string message;
};

// Runs the io_context until `done` or `deadline`; at the deadline `stop` ends the step
// under way and its handler is let finish. True when the deadline came first.
template <class Stop>
bool run_until(asio::io_context& ioc, const bool& done, Clock::time_point deadline, Stop stop) {
  // An io_context that ran out of work stays stopped, and run_one_until would then return 0 at
  // once, so each run begins with a restart.
  ioc.restart();
  while (!done && ioc.run_one_until(deadline) > 0) {
  }
  if (done) return false;
  // The handler writes to locals of the calling method, so after stop the loop goes on to let it
  // run, waiting up to a second for each next handler.
  stop();
  ioc.restart();
  while (!done && ioc.run_one_for(std::chrono::milliseconds(1000)) > 0) {
  }
  return true;
}

class Exchange {
 public:
  // Settles the limits once. A positive timeout_ms wins over timeout_seconds, and zero or less in
  // both means 15 seconds; connecting uses the same limit unless it has its own. The total limit
  // counts from this constructor, so it spans the lookup through the last read. The request is
  // kept by reference and must outlive the object.
  explicit Exchange(const HttpRequest& req) : req_(req) {
    const long timeout_s = req.timeout_seconds > 0 ? req.timeout_seconds : 15;
    idle_ms_ = req.timeout_ms > 0 ? req.timeout_ms : timeout_s * 1000;
    connect_ms_ = req.connect_timeout_seconds > 0 ? req.connect_timeout_seconds * 1000 : idle_ms_;
    const long total_ms = req.total_timeout_ms > 0 ? req.total_timeout_ms
                          : req.total_timeout_seconds > 0 ? req.total_timeout_seconds * 1000
                                                          : 0;
    if (total_ms > 0) total_deadline_ = Clock::now() + std::chrono::milliseconds(total_ms);
    idle_text_ = req.timeout_ms > 0
                     ? "Operation timed out after " + std::to_string(idle_ms_) + " milliseconds with no data received"
                     : "Operation timed out after " + std::to_string(timeout_s) + " seconds with no data received";
  }

  HttpResponse run() {
    HttpResponse res;
    const auto address = read_address(req_.url);
    if (!address) return fail(res, {"CURLE_URL_MALFORMAT", "URL using bad/illegal format or missing URL"});
    address_ = *address;
    tcp::resolver::results_type endpoints;
    if (auto f = resolve(endpoints)) return fail(res, *f);
    // exchange takes the stream twice: once to read and write, once as the TCP layer that holds
    // the timer and the socket. Only under TLS are these two different objects.
    if (!address_.tls) {
      beast::tcp_stream stream(ioc_);
      if (auto f = connect(stream, endpoints)) return fail(res, *f);
      return finish(res, exchange(stream, stream));
    }
    ssl::context tls(ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc_, tls);
    if (auto f = connect(beast::get_lowest_layer(stream), endpoints)) return fail(res, *f);
    if (auto f = handshake(stream)) return fail(res, *f);
    return finish(res, exchange(stream, beast::get_lowest_layer(stream)));
  }

 private:
  // The earlier of a step's own limit and the total one. With a step limit of 15 s and a total of
  // 20 s, a step begun at 12 s ends at 20 s, not 27 s.
  Clock::time_point deadline(long ms) const {
    const auto own = Clock::now() + std::chrono::milliseconds(ms);
    return total_deadline_ ? std::min(own, *total_deadline_) : own;
  }
  bool total_passed() const { return total_deadline_ && Clock::now() >= *total_deadline_; }
  // The total limit is tested first because deadline may have cut the step short; the step's own
  // text would then name a limit that was not reached.
  Failure timed_out(const std::string& idle_text) const {
    if (total_passed()) return {"CURLE_OPERATION_TIMEDOUT", "Operation timed out after " +
                                                                std::to_string(req_.total_timeout_ms > 0 ? req_.total_timeout_ms
                                                                                                         : req_.total_timeout_seconds * 1000) +
                                                                " milliseconds"};
    return {"CURLE_OPERATION_TIMEDOUT", idle_text};
  }

  std::optional<Failure> resolve(tcp::resolver::results_type& out) {
    tcp::resolver resolver(ioc_);
    bool done = false;
    beast::error_code result;
    resolver.async_resolve(address_.host, address_.port,
                           [&](beast::error_code ec, tcp::resolver::results_type r) {
                             result = ec;
                             out = std::move(r);
                             done = true;
                           });
    if (run_until(ioc_, done, deadline(connect_ms_), [&] { resolver.cancel(); }) || result == asio::error::operation_aborted)
      return timed_out("Resolving timed out after " + std::to_string(connect_ms_) + " milliseconds");
    if (result) return Failure{"CURLE_COULDNT_RESOLVE_HOST", "Could not resolve host: " + address_.host};
    return std::nullopt;
  }

  std::optional<Failure> connect(beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints) {
    bool done = false;
    beast::error_code result;
    const auto limit = deadline(connect_ms_);
    stream.expires_at(limit);
    stream.async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
      result = ec;
      done = true;
    });
    // The stream's own timer is set to end the step at limit with beast::error::timeout; the extra
    // 200 ms leaves room for that before run_until closes the stream itself. Both ways give the
    // same failure. handshake and exchange follow this pattern.
    if (run_until(ioc_, done, limit + std::chrono::milliseconds(200), [&] { stream.close(); }) ||
        result == beast::error::timeout)
      return timed_out("Connection timed out after " + std::to_string(connect_ms_) + " milliseconds");
    if (result)
      return Failure{"CURLE_COULDNT_CONNECT", "Failed to connect to " + address_.host + " port " + address_.port +
                                                  ": " + result.message()};
    beast::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    return std::nullopt;
  }

  std::optional<Failure> handshake(beast::ssl_stream<beast::tcp_stream>& stream) {
    // SNI and the host-name check; the context verifies the peer against the trust store.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), address_.host.c_str()))
      return Failure{"CURLE_SSL_CONNECT_ERROR", "TLS: cannot name the host " + address_.host};
    stream.set_verify_callback(ssl::host_name_verification(address_.host));
    bool done = false;
    beast::error_code result;
    auto& tcp_layer = beast::get_lowest_layer(stream);
    const auto limit = deadline(connect_ms_);
    tcp_layer.expires_at(limit);
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    if (run_until(ioc_, done, limit + std::chrono::milliseconds(200), [&] { tcp_layer.close(); }) ||
        result == beast::error::timeout)
      return timed_out("SSL connection timeout");
    if (result) {
      // A verify result other than X509_V_OK means the certificate was refused, which gets its own
      // kind and OpenSSL's reason instead of the general handshake error.
      const long verify = SSL_get_verify_result(stream.native_handle());
      if (verify != X509_V_OK)
        return Failure{"CURLE_PEER_FAILED_VERIFICATION",
                       std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify)};
      return Failure{"CURLE_SSL_CONNECT_ERROR", "TLS handshake with " + address_.host + " failed: " + result.message()};
    }
    return std::nullopt;
  }

  struct Outcome {
    std::optional<Failure> failure;
    http::response<http::string_body> response;
  };

  template <class Stream>
  Outcome exchange(Stream& stream, beast::tcp_stream& tcp_layer) {
    Outcome out;
    http::request<http::string_body> request;
    request.method(req_.method == "POST" ? http::verb::post : http::verb::get);
    request.target(address_.target);
    request.version(11);
    request.set(http::field::host, address_.host_header);
    bool has_accept = false;
    // Splits each line at its first colon and strips leading spaces: "Accept:  text/html" gives
    // the value "text/html". Lines with no colon or no name are skipped. insert keeps a repeated
    // name as a further field, where set would replace it.
    for (const std::string& line : req_.headers) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, std::min(value.find_first_not_of(' '), value.size()));
      const std::string name = line.substr(0, colon);
      if (beast::iequals(name, "accept")) has_accept = true;
      request.insert(name, value);
    }
    if (!has_accept) request.set(http::field::accept, "*/*");
    if (request.method() == http::verb::post) {
      request.body() = req_.body;
      // Sets Content-Length from the body, so it must follow the assignment; an empty POST body is
      // announced as 0.
      request.prepare_payload();
    }

    bool done = false;
    beast::error_code result;
    auto limit = deadline(idle_ms_);
    tcp_layer.expires_at(limit);
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (run_until(ioc_, done, limit + std::chrono::milliseconds(200), [&] { tcp_layer.close(); }) ||
        result == beast::error::timeout) {
      out.failure = timed_out(idle_text_);
      return out;
    }
    if (result) {
      out.failure = Failure{"CURLE_SEND_ERROR", "Failure when sending data to the peer: " + result.message()};
      return out;
    }

    http::response_parser<http::string_body> parser;
    parser.header_limit(100 * 1024);
    parser.body_limit(req_.max_body_bytes);
    beast::flat_buffer buffer;
    bool any_byte = false;
    // Each read gets a fresh idle limit: with 15 s, an answer that brings data every 10 s can go
    // on for as long as the total limit, if there is one, allows. The buffer lives outside the
    // loop because a read may leave bytes the parser has not used yet.
    while (!parser.is_done()) {
      done = false;
      limit = deadline(idle_ms_);
      tcp_layer.expires_at(limit);
      std::size_t got = 0;
      http::async_read_some(stream, buffer, parser, [&](beast::error_code ec, std::size_t n) {
        result = ec;
        got = n;
        done = true;
      });
      if (run_until(ioc_, done, limit + std::chrono::milliseconds(200), [&] { tcp_layer.close(); }) ||
          result == beast::error::timeout) {
        out.failure = timed_out(idle_text_);
        return out;
      }
      if (got > 0) any_byte = true;
      if (result == ssl::error::stream_truncated || result == http::error::partial_message) {
        // The peer closed without a TLS close: a body that runs to the end of the
        // connection is complete, any other is cut.
        beast::error_code eof_ec;
        // With Content-Length 100 and only 60 bytes read, put_eof reports an error, result stays
        // set and the call ends below as CURLE_RECV_ERROR.
        parser.put_eof(eof_ec);
        if (!eof_ec && parser.is_done()) break;
      }
      if (result == http::error::body_limit) {
        out.failure = Failure{"CURLE_WRITE_ERROR", "response larger than " + std::to_string(req_.max_body_bytes) + " bytes"};
        return out;
      }
      // Only a connection closed before any byte of the answer counts as an empty reply; a later
      // break is a receive error.
      if (result == http::error::end_of_stream && !any_byte && !parser.got_some()) {
        out.failure = Failure{"CURLE_GOT_NOTHING", "Empty reply from server"};
        return out;
      }
      if (result) {
        out.failure = Failure{"CURLE_RECV_ERROR", "Failure when receiving data from the peer: " + result.message()};
        return out;
      }
    }
    out.response = parser.release();
    beast::error_code ignored;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return out;
  }

  // Any final status counts as answered, 404 and 500 included; a failure from exchange leaves
  // answered false.
  HttpResponse finish(HttpResponse& res, Outcome out) {
    if (out.failure) return fail(res, *out.failure);
    const auto& r = out.response;
    res.answered = true;
    res.status = static_cast<long>(r.result_int());
    // Moves only the body out; r still refers to the response, whose header fields are read below.
    res.body = std::move(out.response.body());
    if (const auto it = r.find(http::field::content_type); it != r.end()) res.content_type = std::string(it->value());
    if (res.status >= 300 && res.status < 400) {
      if (const auto it = r.find(http::field::location); it != r.end()) {
        const std::string location(it->value());
        if (!url_scheme(location).empty())
          res.redirect_url = location;
        else if (!location.empty() && location[0] == '/' && (location.size() < 2 || location[1] != '/'))
          res.redirect_url = address_.origin + location;
        else if (!location.empty() && location[0] != '/') {
          // Resolves against the directory of the request: with target "/a/b?x=1", the location
          // "c" replaces the last segment and the query is dropped, which gives the origin plus
          // "/a/c".
          const std::string path = address_.target.substr(0, address_.target.find('?'));
          res.redirect_url = address_.origin + path.substr(0, path.rfind('/') + 1) + location;
        }
      }
    }
    return res;
  }

  static HttpResponse fail(HttpResponse& res, const Failure& f) {
    res.error_kind = f.kind;
    res.error = f.message;
    return res;
  }

  const HttpRequest& req_;
  // A member, so that it outlives the resolver and the streams, which are locals of the methods
  // using it.
  asio::io_context ioc_;
  Address address_;
  long idle_ms_ = 15000;
  long connect_ms_ = 15000;
  std::optional<Clock::time_point> total_deadline_;
  std::string idle_text_;
};

}  // namespace

HttpResponse direct_request(const HttpRequest& request) { return Exchange(request).run(); }

}  // namespace zelvo::net
