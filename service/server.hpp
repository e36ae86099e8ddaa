#pragma once
// The HTTP listener of zelvo-service on Boost.Beast. Requests are read on the I/O threads
// and answered by the route handler on a worker pool, so a slow AI backend never stalls
// other connections. A WebSocket endpoint can take over an upgrade request on its path
// (see server_upgrade.hpp); upgraded connections run on threads of their own.
#include "http_types.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::service {

struct UpgradeRequest;  // defined in server_upgrade.hpp (Beast types)
using UpgradeHandler = std::function<void(std::unique_ptr<UpgradeRequest>)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 5208;  // 0 = any free port
  std::size_t max_body_bytes = 16u << 20;
  int io_threads = 4;           // plain HTTP requests
  int upgraded_io_threads = 4;  // WebSocket connections
  int worker_threads = 16;
  // How long a stop waits for the shutdown hooks to finish saying good-bye.
  std::chrono::milliseconds shutdown_grace{700};
};

// Run when the server stops: begin() on an I/O thread, then finished() is polled until it
// says true or the grace time is over.
struct ShutdownHook {
  std::function<void()> begin;
  std::function<bool()> finished;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // Answers on the I/O thread what needs no waiting (a health probe must not queue behind
  // requests that wait for the database); nullopt hands the request to the workers.
  using QuickHandler = std::function<std::optional<Reply>(const Request&)>;

  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void add_upgrade_handler(const std::string& path, UpgradeHandler handler);
  // Set before listen().
  void set_quick_handler(QuickHandler quick);
  void add_shutdown_hook(ShutdownHook hook);

  // Binds and listens; returns the port actually bound. Throws on failure.
  unsigned short listen();
  // Serves until SIGINT or SIGTERM (or stop()), then runs the shutdown hooks and returns.
  void run();
  void stop();

  struct Impl;  // defined in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::service
