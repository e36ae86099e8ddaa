/*
 * Builds a session over a bare TCP stream, which needs no TLS context.
 */
#include "net/websocket_session_impl.hpp"

namespace zelvo::net::ws_detail {

std::shared_ptr<WebSocket> make_plain_session(Target target, WebSocketOptions options) {
  return std::make_shared<Session<false>>(std::move(target), std::move(options), nullptr);
}

}  // namespace zelvo::net::ws_detail
