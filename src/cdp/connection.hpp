#pragma once
// One WebSocket to the browser's DevTools endpoint with its own I/O thread.
//
// Commands carry ids and session ids (flat sessions); call() waits for the answer
// up to a deadline. Events go to one handler that runs on the I/O thread: it must
// be quick and may use post() but never call(), which would wait on its own thread.
// When the connection ends the handler gets one "Connection.closed" event.
// Internal to the cdp layer; the messages travel over a net::Transport (a WebSocket to the
// browser, or a scripted peer in the protocol tests).
#include "cdp/types.hpp"
#include "core/json.hpp"
#include "net/transport.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zelvo::cdp {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  using EventHandler =
      std::function<void(const std::string& method, const Json& params, const std::string& session)>;

  // Connects to ws://host:port/path (no Origin header). Throws Error/TimeoutError.
  static std::unique_ptr<Connection> open(const std::string& host, int port, const std::string& path,
                                          Ms timeout, EventHandler handler);
  // Speaks the protocol over an open transport, which it starts and from then on owns.
  static std::unique_ptr<Connection> over(std::shared_ptr<net::Transport> transport, EventHandler handler);
  ~Connection();
  // Closes the socket and joins the I/O thread (idempotent; never on the I/O thread).
  void close();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Pending;
  using PendingPtr = std::shared_ptr<Pending>;

  // Sends without waiting; wait() collects the answer. Lets callers pipeline commands.
  PendingPtr send(const std::string& method, Json params, const std::string& session = {});
  Json wait(const PendingPtr& pending, Clock::time_point deadline);
  Json call(const std::string& method, Json params, const std::string& session,
            Clock::time_point deadline);
  // Fire and forget: the answer is dropped. Safe on the I/O thread.
  void post(const std::string& method, Json params, const std::string& session = {});

  // Fails the waiting calls of a session that went away.
  void fail_session(const std::string& session, const std::string& reason);
  bool alive() const;
  std::string dead_reason() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// GET http://127.0.0.1:port/path with a time-out; returns the body of a 200 answer.
std::string http_get(int port, const std::string& path, Ms timeout);

}  // namespace zelvo::cdp
