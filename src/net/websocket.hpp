#pragma once
// A WebSocket client connection (ws:// and wss://) behind the Transport interface.
//
// connect() opens it on the calling thread; then either start() runs it on a thread of its
// own, or run() runs it on the calling thread until it has closed. Beast and Asio stay in
// websocket.cpp.
#include "net/transport.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::net {

using Ms = std::chrono::milliseconds;

struct WebSocketOptions {
  Ms connect_timeout{10000};  // resolving, connecting, TLS and the upgrade together
  std::size_t max_message_bytes = 8u << 20;
  std::string user_agent;
  std::vector<std::string> headers;  // extra "Name: value" lines of the upgrade request
  // Pings on this interval and drops a connection whose pong does not come within
  // pong_timeout (the close error is then "ping/pong timed out"). Zero: no pings.
  Ms ping_interval{0};
  Ms pong_timeout{10000};
  // How long close() waits for the peer's close frame before it drops the socket; zero
  // drops it at once without a close frame.
  Ms close_timeout{2000};
  bool no_delay = false;      // TCP_NODELAY once connected
  std::string extra_ca_file;  // wss: trusted in addition to the system's store
};

// connect() failed: timed_out when the time ran out, cancelled when close() ended it.
class ConnectError : public std::runtime_error {
 public:
  ConnectError(const std::string& what, bool timed_out, bool cancelled)
      : std::runtime_error(what), timed_out(timed_out), cancelled(cancelled) {}
  bool timed_out;
  bool cancelled;
};

class WebSocket : public Transport {
 public:
  // Checks the URL (ws:// or wss://, a host) and the options; connects nothing yet.
  // Throws std::invalid_argument for a URL it cannot use and std::runtime_error for a
  // trust file it cannot read.
  static std::shared_ptr<WebSocket> create(const std::string& url, WebSocketOptions options);

  // Resolves, connects and upgrades; throws ConnectError. close() from another thread
  // ends a connect in progress.
  virtual void connect() = 0;
  // Like start(), but delivers on the calling thread and returns once the connection has
  // closed and on_close has run.
  virtual void run(MessageHandler on_message, CloseHandler on_close) = 0;
};

// True when host is a literal IPv4 or IPv6 address.
bool is_ip_literal(const std::string& host);

}  // namespace zelvo::net
