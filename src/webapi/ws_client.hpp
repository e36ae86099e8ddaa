#pragma once
// The agent-channel client: one WebSocket connection to the service (ws or wss), kept
// open by a background thread that reconnects after a fixed delay, pings on its own timer
// and closes a connection whose pong does not come in time. Every message is one JSON
// text frame. Incoming messages go to the command handler on the channel thread; a
// non-empty reply object is sent back on the same connection.
#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::webapi {

// The channel URL: the base URL (empty = "http://127.0.0.1:5208") with http:// turned into
// ws:// and https:// into wss://, followed by "/ws/agent?mid=…&name=…".
std::string channel_url(const std::string& base_url, const std::string& machine_id,
                        const std::string& machine_name);

// Parses a message frame: nullopt (with *error set) for text that is not JSON, nests
// deeper than max_depth, or is not an object.
std::optional<Json> parse_message(std::string_view text, int max_depth, std::string* error);

class WSClient {
 public:
  // (command type, whole message) -> reply object, or nothing.
  using CommandHandler = std::function<std::optional<Json>(const std::string& type, const Json& message)>;
  using ConsoleSink = std::function<void(const std::string& line)>;

  struct Options {
    std::chrono::milliseconds ping_interval{60000};
    std::chrono::milliseconds pong_timeout{10000};
    std::chrono::milliseconds reconnect_delay{5000};
    std::chrono::milliseconds connect_timeout{10000};
    std::size_t max_frame_bytes = 8u << 20;
    int max_json_depth = 64;
    std::string extra_ca_file;  // trusted in addition to the system's store (wss)
    ConsoleSink console;        // developer diagnostics; default: standard output
  };

  WSClient(std::string url, CommandHandler on_command);
  WSClient(std::string url, CommandHandler on_command, Options options);
  // Stops and waits for the channel thread.
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  const std::string& url() const;

  // Starts the connection loop (nothing when already running).
  void start();
  // Closes the connection and ends the loop; waits for the thread unless called on it.
  void stop();
  bool running() const;

  // Sends one message as a JSON text frame; safe from any thread. Not connected: the
  // message is dropped with the console line "[WS] 发送失败: …" and false returned.
  bool send(const Json& message);

  // The bearer token sent on the upgrade request (empty: none). A change closes the
  // open connection and connects again at once.
  void set_token(const std::string& token);

  bool connected() const;
  // Number of connections opened so far (for tests and status displays).
  std::uint64_t connection_count() const;
  bool wait_connected(std::chrono::milliseconds timeout, std::uint64_t min_count = 1) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo::webapi
