// The WebSocket transport on Boost.Beast: the address, then a plain or a TLS session
// (websocket_session.hpp).
#include "net/websocket.hpp"

#include "net/websocket_session.hpp"

#include <boost/asio/ip/address.hpp>

#include <csignal>
#include <mutex>

namespace zelvo::net {

namespace asio = boost::asio;

// Takes the address without brackets, as in "::1"; the error code overload makes a name such as
// "localhost" give false and not throw.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

namespace {

using ws_detail::Target;

Target parse_url(const std::string& url) {
  Target t;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    t.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    throw std::invalid_argument("不支持的地址: " + url);
  }
  const std::size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!t.path.empty() && t.path[0] == '?') t.path = "/" + t.path;
  // A login is cut off here, before the Host header is taken, so it is not sent.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  t.host_header = authority;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("无效的地址: " + url);
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') t.port = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) t.port = authority.substr(colon + 1);
  }
  if (t.host.empty()) throw std::invalid_argument("无效的地址: " + url);
  // An absent or empty port falls back to the scheme's default.
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return t;
}

void ignore_sigpipe() {
  // A peer closing a connection must not end the process.
  static std::once_flag once;
  // The setting holds for the whole process; a write to a closed socket then returns an error,
  // which the session handles.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::shared_ptr<WebSocket> WebSocket::create(const std::string& url, WebSocketOptions options) {
  ignore_sigpipe();
  Target target = parse_url(url);
  if (!target.tls) return ws_detail::make_plain_session(std::move(target), std::move(options));
  return ws_detail::make_tls_session(std::move(target), std::move(options));
}

}  // namespace zelvo::net
