/*
 * Sets up a TLS context that requires a valid peer certificate, then hands it to the session,
 * which owns it for as long as its stream lives.
 */
#include "net/websocket_session_impl.hpp"

namespace zelvo::net::ws_detail {

std::shared_ptr<WebSocket> make_tls_session(Target target, WebSocketOptions options) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  if (!options.extra_ca_file.empty()) tls->load_verify_file(options.extra_ca_file);
  tls->set_verify_mode(ssl::verify_peer);
  return std::make_shared<Session<true>>(std::move(target), std::move(options), std::move(tls));
}

}  // namespace zelvo::net::ws_detail
