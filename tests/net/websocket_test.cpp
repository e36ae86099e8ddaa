// The WebSocket transport against a small Beast WebSocket server on a free port: how a
// connection ends (close frames both ways, a message over the limit, a silent peer), and
// connecting to a peer that never upgrades. Chromium and zelvo-service speak to it in the
// cdp browser tests and the agent channel tests.
#include "net/websocket.hpp"

#include <utility>  // Boost 1.74 asio needs it in C++20

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace zelvo::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Accepts one connection and runs `script` on it (upgraded unless `upgrade` is false).
class Peer {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>& ws)>;
  explicit Peer(Script script, bool upgrade = true)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script), upgrade] {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(socket));
      if (upgrade) {
        ws.accept(ec);
        if (ec) return;
      }
      try {
        script(ws);
      } catch (const boost::system::system_error&) {
        // The client went away first: the script's remaining steps do not matter.
      }
    });
  }
  ~Peer() { thread_.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Collects what the transport delivers.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::optional<CloseInfo> closed;

  Transport::MessageHandler on_message() {
    return [this](std::string m) {
      std::lock_guard lock(mu);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
  Transport::CloseHandler on_close() {
    return [this](const CloseInfo& info) {
      std::lock_guard lock(mu);
      closed = info;
      cv.notify_all();
    };
  }
  bool wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return closed.has_value(); });
  }
};

WebSocketOptions quick() {
  WebSocketOptions o;
  o.connect_timeout = 3s;
  o.close_timeout = 2s;
  return o;
}

TEST(WebSocket, MessagesBothWaysThenOurCloseEndsCleanly) {
  std::promise<std::string> peer_saw_close;
  Peer peer([&](websocket::stream<tcp::socket>& ws) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    ws.text(true);
    ws.write(asio::buffer("echo " + boost::beast::buffers_to_string(buffer.data())));
    buffer.consume(buffer.size());
    boost::system::error_code ec;
    ws.read(buffer, ec);  // the client's close frame
    peer_saw_close.set_value(std::to_string(static_cast<int>(ws.reason().code)) + " " + ws.reason().reason.c_str());
  });
  auto ws = WebSocket::create(peer.url(), quick());
  ws->connect();
  EXPECT_TRUE(ws->is_open());
  Received got;
  ws->start(got.on_message(), got.on_close());
  ASSERT_TRUE(ws->send("你好"));
  {
    std::unique_lock lock(got.mu);
    ASSERT_TRUE(got.cv.wait_for(lock, 5s, [&] { return !got.messages.empty(); }));
    EXPECT_EQ(got.messages[0], "echo 你好");
  }
  ws->close(1000, "bye");
  ASSERT_TRUE(got.wait_closed(5s));
  EXPECT_TRUE(got.closed->clean) << got.closed->error;
  EXPECT_EQ(got.closed->code, 1000);
  EXPECT_EQ(peer_saw_close.get_future().get(), "1000 bye");
  EXPECT_FALSE(ws->is_open());
  EXPECT_FALSE(ws->send("too late"));
}

TEST(WebSocket, ThePeersCloseFrameGivesItsCodeAndReason) {
  Peer peer([](websocket::stream<tcp::socket>& ws) {
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "会话已结束"));
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
  });
  auto ws = WebSocket::create(peer.url(), quick());
  ws->connect();
  Received got;
  ws->run(got.on_message(), got.on_close());  // returns once closed
  ASSERT_TRUE(got.closed);
  EXPECT_TRUE(got.closed->clean);
  EXPECT_EQ(got.closed->code, 4001);
  EXPECT_EQ(got.closed->reason, "会话已结束");
}

TEST(WebSocket, AMessageOverTheLimitEndsTheConnectionUndelivered) {
  Peer peer([](websocket::stream<tcp::socket>& ws) {
    ws.text(true);
    ws.write(asio::buffer(std::string(1000, 'a')));
    ws.write(asio::buffer(std::string(1025, 'b')));
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
  });
  WebSocketOptions o = quick();
  o.max_message_bytes = 1024;
  auto ws = WebSocket::create(peer.url(), o);
  ws->connect();
  Received got;
  ws->run(got.on_message(), got.on_close());
  ASSERT_TRUE(got.closed);
  EXPECT_FALSE(got.closed->clean);
  EXPECT_FALSE(got.closed->error.empty());
  ASSERT_EQ(got.messages.size(), 1u);  // the one within the limit
  EXPECT_EQ(got.messages[0].size(), 1000u);
}

TEST(WebSocket, APeerThatStopsAnsweringPingsIsDropped) {
  std::promise<void> done;
  Peer peer([&](websocket::stream<tcp::socket>&) {
    // Reads nothing, so no pong goes back.
    done.get_future().wait_for(10s);
  });
  WebSocketOptions o = quick();
  o.ping_interval = 200ms;
  o.pong_timeout = 300ms;
  auto ws = WebSocket::create(peer.url(), o);
  ws->connect();
  Received got;
  ws->start(got.on_message(), got.on_close());
  ASSERT_TRUE(got.wait_closed(5s));
  EXPECT_FALSE(got.closed->clean);
  EXPECT_EQ(got.closed->error, "ping/pong timed out");
  EXPECT_EQ(got.closed->code, 1006);
  done.set_value();
}

TEST(WebSocket, ConnectingToAPeerThatNeverUpgradesTimesOutOrIsCancelled) {
  // Without a close: out of time after 400 ms. With a close after 200 ms (of 3 s): cancelled.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    std::promise<void> done;
    Peer peer([&](websocket::stream<tcp::socket>&) { done.get_future().wait_for(10s); }, false);
    WebSocketOptions o = quick();
    if (!cancel) o.connect_timeout = 400ms;
    auto ws = WebSocket::create(peer.url(), o);
    std::thread closer([&] {
      std::this_thread::sleep_for(200ms);
      if (cancel) ws->close(1000, {});
    });
    const auto started = Clock::now();
    try {
      ws->connect();
      ADD_FAILURE() << "connected without an upgrade";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.timed_out, !cancel) << e.what();
      EXPECT_EQ(e.cancelled, cancel) << e.what();
    }
    EXPECT_LT(Clock::now() - started, 2s);
    closer.join();
    done.set_value();
  }
}

TEST(WebSocket, AddressesItCannotUse) {
  for (const std::string url : {"http://127.0.0.1/x", "ws:///path", "127.0.0.1:80", "wss://[::1/x"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(WebSocket::create(url, quick()), std::invalid_argument);
  }
  // Nothing listens on the port: a plain connect error, neither timed out nor cancelled.
  tcp::endpoint free_port;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free_port = a.local_endpoint();
  }
  auto ws = WebSocket::create("ws://127.0.0.1:" + std::to_string(free_port.port()) + "/", quick());
  try {
    ws->connect();
    ADD_FAILURE() << "connected to a closed port";
  } catch (const ConnectError& e) {
    EXPECT_FALSE(e.timed_out);
    EXPECT_FALSE(e.cancelled);
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

}  // namespace
}  // namespace zelvo::net
