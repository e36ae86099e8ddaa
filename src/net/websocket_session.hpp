#pragma once
// The WebSocket sessions, one kind per file: websocket_plain.cpp and websocket_tls.cpp build
// them from the one template in websocket_session_impl.hpp, so that the two (the largest
// units of the build) compile side by side. Internal to the net folder.
#include "net/websocket.hpp"

#include <memory>
#include <string>

namespace zelvo::net::ws_detail {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;
};

std::shared_ptr<WebSocket> make_plain_session(Target target, WebSocketOptions options);
// Trusts the system's store and options.extra_ca_file; throws std::runtime_error for a
// trust file it cannot read.
std::shared_ptr<WebSocket> make_tls_session(Target target, WebSocketOptions options);

}  // namespace zelvo::net::ws_detail
