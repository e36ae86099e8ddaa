#pragma once
// A machine on the agent channel as the tests need it: a plain WebSocket client (Beast)
// that connects to /ws/agent with a session token, answers each command by echoing it with
// "answered": true (or holds the commands until release()), sends relays, and remembers the
// close code the service sent.
#include "core/json.hpp"

#include <utility>  // Boost 1.74 asio needs it in C++20

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::testing {

class SimAgent {
 public:
  enum class Mode { answer, hold };

  SimAgent(int port, const std::string& mid, const std::string& token, Mode mode = Mode::answer,
           const std::string& name = {})
      : ws_(ioc_), mode_(mode) {
    namespace net = boost::asio;
    net::ip::tcp::resolver resolver(ioc_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    if (!token.empty()) {
      ws_.set_option(boost::beast::websocket::stream_base::decorator(
          [token](boost::beast::websocket::request_type& req) {
            req.set(boost::beast::http::field::authorization, "Bearer " + token);
          }));
    }
    const std::string shown = name.empty() ? "sim-" + mid : name;
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/agent?mid=" + mid + "&name=" + percent(shown));
    reader_ = std::thread([this] { read_loop(); });
  }
  ~SimAgent() {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(ws_).shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    }
    if (reader_.joinable()) reader_.join();
  }
  SimAgent(const SimAgent&) = delete;
  SimAgent& operator=(const SimAgent&) = delete;

  void send(const Json& message) {
    std::lock_guard lock(write_mutex_);
    boost::beast::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(message.dump()), ec);
  }
  // Answers every held command.
  void release() {
    std::vector<Json> held;
    {
      std::lock_guard lock(mutex_);
      mode_ = Mode::answer;
      held.swap(held_);
    }
    for (auto& m : held) answer(m);
  }
  // Waits for a message the agent did not answer (relay answers, refusals); nullopt on time-out.
  std::optional<Json> next_other(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !others_.empty(); })) return std::nullopt;
    Json m = others_.front();
    others_.pop_front();
    return m;
  }
  std::size_t held_count() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // The close code the service sent (0 while open, -1 when the connection broke without one).
  int wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_; });
    return closed_ ? close_code_ : 0;
  }

 private:
  static std::string percent(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  }
  void answer(Json m) {
    m["answered"] = true;
    send(m);
  }
  void read_loop() {
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        close_code_ = ec == boost::beast::websocket::error::closed ? static_cast<int>(ws_.reason().code) : -1;
        changed_.notify_all();
        return;
      }
      Json m = Json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      const bool command = m.is_object() && m.contains("_msg_id");
      bool now = false;
      {
        std::lock_guard lock(mutex_);
        if (!command) others_.push_back(m);
        else if (mode_ == Mode::hold) held_.push_back(m);
        else now = true;
        changed_.notify_all();
      }
      if (now) answer(m);
    }
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::thread reader_;
  std::mutex mutex_, write_mutex_;
  std::condition_variable changed_;
  Mode mode_;
  std::vector<Json> held_;
  std::deque<Json> others_;
  bool closed_ = false;
  int close_code_ = 0;
};

}  // namespace zelvo::testing
