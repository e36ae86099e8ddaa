#pragma once
// A message transport: one connection that carries whole text messages both ways.
//
// The browser client and the agent channel speak through this interface; the WebSocket
// implementation is in net/websocket.hpp, and tests may put a scripted peer behind it.
#include <functional>
#include <string>

namespace zelvo::net {

// How a connection ended, given once to the close handler.
struct CloseInfo {
  bool clean = false;     // the close handshake completed (either side began it)
  int code = 1006;        // the peer's close code; 1006 when there was no close frame
  std::string reason;     // the peer's close reason
  std::string error;      // what ended it, in words (also set for a clean close)
  std::size_t unsent = 0;  // messages queued by send() that never went out
};

class Transport {
 public:
  using MessageHandler = std::function<void(std::string message)>;
  using CloseHandler = std::function<void(const CloseInfo& info)>;

  virtual ~Transport() = default;

  // Starts delivering: each message to on_message, then the end once to on_close. Both run
  // on the transport's own thread, one at a time; they may call send() and close(), but must
  // not destroy the transport. Nothing is delivered after on_close.
  virtual void start(MessageHandler on_message, CloseHandler on_close) = 0;
  // Queues one text message; safe from any thread. False when the connection is closed.
  virtual bool send(std::string text) = 0;
  // Begins closing (idempotent, any thread); on_close follows.
  virtual void close(int code = 1000, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;
};

}  // namespace zelvo::net
