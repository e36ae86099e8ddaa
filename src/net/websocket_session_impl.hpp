/*
 * Runs one WebSocket connection as a chain of asynchronous steps on a single io_context. connect()
 * drives that context on the caller's thread through lookup, TCP connect, TLS if used, and the
 * upgrade, with result_ carrying the outcome. Afterwards start() or run() stores the handlers and
 * drives the loop, where read() re-arms itself, write_next() empties the outbox and timers watch
 * the peer. finish() is the one place that reports the end and stops the loop. Calls from other
 * threads are posted, so apart from two atomic flags the state needs no lock.
 */
#pragma once
// The WebSocket session on Boost.Beast, one template for plain and TLS streams. Internal to
// the net folder.
#include "net/websocket_session.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace zelvo::net::ws_detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Both kinds have a TCP stream at the bottom, which get_lowest_layer() reaches whether or not a
// TLS layer lies between.
template <bool Tls>
using Stream = std::conditional_t<Tls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                  websocket::stream<beast::tcp_stream>>;

// All I/O runs on the one thread that runs ioc_ (connect(), run() or the thread of
// start()); other threads only post onto it. Handlers hold `this`: the session owns the
// io_context, so none outlives it.
template <bool Tls>
class Session final : public WebSocket {
 public:
  Session(Target target, WebSocketOptions options, std::unique_ptr<ssl::context> tls)
      : target_(std::move(target)), options_(std::move(options)), tls_(std::move(tls)), resolver_(ioc_),
        ws_(make_stream()), ping_timer_(ioc_), pong_timer_(ioc_), close_timer_(ioc_) {}

  // After start(), the join waits for the loop to end. With a peer that does not answer the close,
  // that can take about close_timeout.
  ~Session() override {
    close(1000, {});
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // destroyed by its own handler, which owners must not do: no deadlock at least
      else
        thread_.join();
    }
  }

  void connect() override {
    // closing_ is never reset, so a session that was closed once cannot connect again.
    if (closing_) throw ConnectError("closed before connecting", false, true);
    // would_block stands for "no step has answered yet"; the loops below run while it is there.
    result_ = asio::error::would_block;
    resolver_.async_resolve(target_.host, target_.port, [this](beast::error_code ec, tcp::resolver::results_type r) {
      // The closing_ test ends the attempt even when this step succeeded; done() then turns the
      // empty error into operation_aborted.
      if (ec || closing_) return done(ec);
      auto& tcp_layer = beast::get_lowest_layer(ws_);
      // This timeout starts after the lookup and also covers the TLS handshake. With 10000 ms and
      // a lookup of 50 ms it fires at 10050, ahead of the loop's limit of 10200; after a lookup of
      // 500 ms the loop's limit comes first.
      tcp_layer.expires_after(options_.connect_timeout);
      tcp_layer.async_connect(r, [this](beast::error_code e, const tcp::endpoint&) {
        if (e || closing_) return done(e);
        secure();
      });
    });
    // Runs until the last step has answered: a failed step may leave Beast's own timers
    // behind, which must not hold the caller.
    const auto deadline = Clock::now() + options_.connect_timeout + Ms(200);
    while (result_ == asio::error::would_block && ioc_.run_one_until(deadline) > 0) {
    }
    const bool out_of_time = result_ == asio::error::would_block;
    if (out_of_time) {
      // End the step still under way and let its handler finish.
      resolver_.cancel();
      drop_socket();
      // A context that ran out of work counts as stopped and would run no handler until restarted.
      ioc_.restart();
      while (result_ == asio::error::would_block && ioc_.run_one_for(Ms(1000)) > 0) {
      }
    }
    // Readies the context again for the loop of start() or run(), which would otherwise return at
    // once if it was left stopped.
    ioc_.restart();
    const bool timed_out = out_of_time || result_ == beast::error::timeout;
    if (out_of_time || result_) {
      const bool cancelled = closing_.load();
      const std::string what =
          out_of_time ? "timed out after " + std::to_string(options_.connect_timeout.count()) + " ms" : result_.message();
      // A close() wins over a timeout: if both happened, the error says cancelled and not timed
      // out.
      throw ConnectError(what, timed_out && !cancelled, cancelled);
    }
    if (options_.no_delay) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    }
    // Set last. A close() handled from here on takes the orderly path in close_here() and no
    // longer aborts the attempt.
    open_ = true;
  }

  void start(MessageHandler on_message, CloseHandler on_close) override {
    // The handlers are stored before the thread exists, so the loop can read them without a lock.
    begin(std::move(on_message), std::move(on_close));
    thread_ = std::thread([this] { drive(); });
  }

  void run(MessageHandler on_message, CloseHandler on_close) override {
    begin(std::move(on_message), std::move(on_close));
    drive();
  }

  // True means only that the message was queued. Posting keeps the order of sends made from one
  // thread.
  bool send(std::string text) override {
    if (!open_) return false;
    asio::post(ioc_, [this, t = std::move(text)]() mutable {
      if (finished_) return;
      outbox_.push_back(std::move(t));
      // The message being written stays at the front until its handler runs, so a size of 1 means
      // that no write is under way. A second message makes the size 2 and waits for that handler;
      // Beast allows one write at a time.
      if (outbox_.size() == 1) write_next();
    });
    return true;
  }

  void close(int code, std::string reason) override {
    // Set at once, not in the posted part, so a connecting step that completes meanwhile already
    // sees it.
    closing_ = true;
    asio::post(ioc_, [this, code, r = std::move(reason)] { close_here(code, r); });
  }

  bool is_open() const override { return open_; }

 private:
  auto make_stream() {
    // The branch is chosen at compile time, so a plain session never dereferences its null tls_.
    if constexpr (Tls)
      return Stream<true>(ioc_, *tls_);
    else
      return Stream<false>(ioc_);
  }

  // A connecting step failed, or was cancelled by close().
  void done(beast::error_code ec) { result_ = ec ? ec : beast::error_code(asio::error::operation_aborted); }

  void secure() {
    if constexpr (Tls) {
      auto& tls = ws_.next_layer();
      // SNI and the host-name check; the context verifies the peer against the trust store.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str()))
        return done(asio::error::invalid_argument);
      tls.set_verify_callback(ssl::host_name_verification(target_.host));
      tls.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec || closing_) return done(ec);
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    // Ends the connecting timeout; left armed, it would cut off reads on the open connection.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options_.connect_timeout;
    t.idle_timeout = websocket::stream_base::none();
    // Beast's own idle timeout and pings are off because schedule_ping() does that work.
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(options_.max_message_bytes);
    ws_.set_option(websocket::stream_base::decorator(
        [agent = options_.user_agent, headers = options_.headers](websocket::request_type& req) {
          if (!agent.empty()) req.set(beast::http::field::user_agent, agent);
          for (const std::string& h : headers) {
            const std::size_t colon = h.find(':');
            if (colon == std::string::npos) continue;
            std::size_t value = colon + 1;
            while (value < h.size() && h[value] == ' ') ++value;
            // set() replaces an earlier field of the same name, so a User-Agent among the headers
            // overrides the option, and of two equal names the last wins. A line without a colon
            // is skipped.
            req.set(h.substr(0, colon), h.substr(value));
          }
        }));
    // Beast calls this while a read is in progress, so pongs are noticed only because read() keeps
    // one pending.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        awaiting_pong_ = false;
        pong_timer_.cancel();
      }
    });
    // Last step of connect(): an empty code in result_ means success and ends its loop.
    ws_.async_handshake(target_.host_header, target_.path, [this](beast::error_code ec) {
      if (!ec && closing_) ec = asio::error::operation_aborted;
      result_ = ec;
    });
  }

  void begin(MessageHandler on_message, CloseHandler on_close) {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    asio::post(ioc_, [this] {
      // Without a connection the end is still reported through on_close, from the loop like any
      // other end.
      if (!open_) {
        CloseInfo info;
        info.error = "not connected";
        return finish(std::move(info));
      }
      schedule_ping();
      read();
    });
  }

  void drive() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        // A handler that threw: the connection ends, the thread does not.
        CloseInfo info;
        info.error = std::string("message handler failed: ") + e.what();
        // finish() stops the context, so the next run() returns at once and the loop is left.
        finish(std::move(info));
      }
    }
  }

  // The next read starts after on_message_ has returned, which keeps messages in order. The
  // handler runs on the I/O thread, so a slow one also holds up writes, pings and timers.
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        CloseInfo info;
        if (ec == websocket::error::closed) {
          info.clean = true;
          info.code = static_cast<int>(ws_.reason().code);
          info.reason = std::string(ws_.reason().reason.c_str());
          info.error = ec.message();
        } else {
          // When the ping check dropped the socket, its reason is reported in place of the bare
          // socket error.
          info.error = failure_.empty() ? ec.message() : failure_;
        }
        return finish(std::move(info));
      }
      std::string message = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (on_message_) on_message_(std::move(message));
      if (!finished_) read();
    });
  }

  void write_next() {
    ws_.text(true);
    // The buffer points into the front string and does not copy it. Adding to the back of a deque
    // leaves that string in place, and it is popped only once the write is done.
    ws_.async_write(asio::buffer(outbox_.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        if (finished_) return;
        CloseInfo info;
        info.error = ec.message();
        return finish(std::move(info));
      }
      outbox_.pop_front();
      if (!outbox_.empty()) write_next();
    });
  }

  // Each tick arms the next, but no new ping goes out while a pong is awaited. With an interval of
  // 5 s and a pong timeout of 10 s, the ping sent at 5 s is the only one until the connection is
  // dropped at 15 s.
  void schedule_ping() {
    if (options_.ping_interval.count() <= 0) return;
    ping_timer_.expires_after(options_.ping_interval);
    ping_timer_.async_wait([this](beast::error_code ec) {
      if (ec || finished_) return;
      if (!awaiting_pong_) {
        awaiting_pong_ = true;
        pong_timer_.expires_after(options_.pong_timeout);
        pong_timer_.async_wait([this](beast::error_code e) {
          // Cancelling cannot recall a wait that has already expired, so the flag is tested as
          // well as the error.
          if (e || !awaiting_pong_ || finished_) return;
          // The peer is silent: drop the connection.
          failure_ = "ping/pong timed out";
          // Closing the socket makes the pending read fail, and its handler calls finish() with
          // failure_.
          drop_socket();
        });
        ws_.async_ping({}, [](beast::error_code) {});
      }
      schedule_ping();
    });
  }

  void close_here(int code, const std::string& reason) {
    if (finished_) return;
    if (!open_) {
      // Not open yet: end the attempt at its next step.
      resolver_.cancel();
      drop_socket();
      return;
    }
    // Only the first close sends a frame; the code and reason of later ones are ignored.
    if (close_sent_) return;
    close_sent_ = true;
    if (options_.close_timeout.count() <= 0) return drop_socket();
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [this](beast::error_code ec) {
      if (ec) return;
      // The peer answered our close frame: an orderly end (Beast cancels the read).
      CloseInfo info;
      info.clean = true;
      info.code = static_cast<int>(ws_.reason().code);
      info.reason = std::string(ws_.reason().reason.c_str());
      info.error = "closed";
      finish(std::move(info));
    });
    // A peer that never answers the close does not hold the connection open.
    close_timer_.expires_after(options_.close_timeout);
    close_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) drop_socket();
    });
  }

  // Errors are ignored so that it can be called again on a closed socket. It reports nothing
  // itself; pending operations fail and lead to finish().
  void drop_socket() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // May be reached from several handlers; the flag lets only the first through, so on_close_ runs
  // once. open_ is cleared before that call, so send() from the handler returns false.
  void finish(CloseInfo info) {
    if (finished_) return;
    finished_ = true;
    open_ = false;
    // The message being written still counts: with three in the outbox and the first half sent,
    // unsent is 3.
    info.unsent = outbox_.size();
    outbox_.clear();
    ping_timer_.cancel();
    pong_timer_.cancel();
    close_timer_.cancel();
    resolver_.cancel();
    drop_socket();
    if (on_close_) on_close_(info);
    // Nothing more to deliver: the I/O loop ends now, not when Beast's own timers run out.
    ioc_.stop();
  }

  // The order of the members matters: ioc_ and tls_ must come before the resolver, stream and
  // timers that are built on them, and so are destroyed after them.
  Target target_;
  WebSocketOptions options_;
  asio::io_context ioc_{1};
  std::unique_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  Stream<Tls> ws_;
  asio::steady_timer ping_timer_, pong_timer_, close_timer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  std::thread thread_;
  std::string failure_;
  beast::error_code result_;  // of connect()
  std::atomic<bool> open_{false};
  std::atomic<bool> closing_{false};
  bool awaiting_pong_ = false;
  bool close_sent_ = false;
  bool finished_ = false;
};

}  // namespace zelvo::net::ws_detail
