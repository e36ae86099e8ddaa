#include "webapi/ws_client.hpp"

#include "core/text.hpp"
#include "webapi/address_policy.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace zelvo::webapi {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string channel_url(const std::string& base_url, const std::string& machine_id,
                        const std::string& machine_name) {
  std::string base = base_url.empty() ? std::string("http://127.0.0.1:5208") : base_url;
  base = text::replace_all(base, "http://", "ws://");
  base = text::replace_all(base, "https://", "wss://");
  return base + "/ws/agent?mid=" + text::percent_encode(machine_id) + "&name=" + text::percent_encode(machine_name);
}

std::optional<Json> parse_message(std::string_view text, int max_depth, std::string* error) {
  Json value;
  try {
    value = Json::parse(text, [max_depth](int depth, Json::parse_event_t, Json&) {
      if (depth > max_depth) throw std::length_error("JSON 嵌套层数超过 " + std::to_string(max_depth));
      return true;
    });
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  if (!value.is_object()) {
    if (error) *error = "消息不是 JSON 对象";
    return std::nullopt;
  }
  return value;
}

namespace {

struct ParsedUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

ParsedUrl parse_url(const std::string& url) {
  ParsedUrl p;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    p.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    throw std::invalid_argument("不支持的地址: " + url);
  }
  const std::size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!p.target.empty() && p.target[0] == '?') p.target = "/" + p.target;
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  p.host_header = authority;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("无效的地址: " + url);
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') p.port = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) p.port = authority.substr(colon + 1);
  }
  if (p.host.empty()) throw std::invalid_argument("无效的地址: " + url);
  if (p.port.empty()) p.port = p.tls ? "443" : "80";
  return p;
}

std::string close_line(const websocket::close_reason& r) {
  return "[WS] 连接关闭: " + std::to_string(static_cast<int>(r.code)) + " " + std::string(r.reason.c_str());
}

}  // namespace

struct WSClient::Impl : std::enable_shared_from_this<WSClient::Impl> {
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual void queue(std::string text) = 0;  // on the strand
    virtual void post_send(std::string text) = 0;  // any thread: queued onto the strand
    virtual void close(websocket::close_code code, const std::string& reason) = 0;  // any thread
    virtual bool open() const = 0;
  };

  std::string url;
  CommandHandler on_command;
  Options options;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool running = false;
  bool reconnect_now = false;
  std::string token;
  std::shared_ptr<Connection> current;
  std::uint64_t opened = 0;
  std::thread thread;

  void console(const std::string& line) const {
    if (options.console) {
      options.console(line);
    } else {
      static std::mutex out_mutex;
      std::lock_guard lock(out_mutex);
      std::cout << line << std::endl;
    }
  }

  void on_opened(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(mutex);
      ++opened;
      current = c;
    }
    cv.notify_all();
    console("[WS] 已连接到 " + url);
  }

  // A received frame: parsed, dispatched, answered on the same connection.
  void on_frame(Connection& c, const std::string& frame) {
    try {
      std::string error;
      std::optional<Json> message = parse_message(frame, options.max_json_depth, &error);
      if (!message) throw std::runtime_error(error);
      const Json& type_value = message->contains("type") ? (*message)["type"] : Json();
      const std::string type = type_value.is_string() ? type_value.get<std::string>()
                               : type_value.is_null() ? std::string()
                                                      : text::py_str(type_value);
      console("[WS] 收到指令: " + type);
      if (!on_command) return;
      std::optional<Json> reply = on_command(type, *message);
      if (!reply || !reply->is_object() || reply->empty()) return;
      // The service matches replies to the messages it sent by this member.
      if (message->contains("_msg_id") && !reply->contains("_msg_id")) (*reply)["_msg_id"] = (*message)["_msg_id"];
      c.queue(dump_compact(*reply));
    } catch (const std::exception& e) {
      console(std::string("[WS] 处理消息异常: ") + e.what());
    } catch (...) {
      console("[WS] 处理消息异常: 未知错误");
    }
  }

  void loop();
  template <bool Tls>
  void run_once(const std::shared_ptr<net::io_context>& ioc, ssl::context* tls_ctx, const ParsedUrl& target, const std::string& bearer);
};

namespace {

template <bool Tls>
using WsStream = std::conditional_t<Tls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

template <bool Tls>
class Session : public WSClient::Impl::Connection, public std::enable_shared_from_this<Session<Tls>> {
 public:
  Session(std::shared_ptr<WSClient::Impl> impl, std::shared_ptr<net::io_context> ioc, ssl::context* tls_ctx,
          ParsedUrl target, std::string bearer)
      : ioc_(std::move(ioc)), impl_(std::move(impl)), strand_(net::make_strand(*ioc_)), resolver_(strand_),
        ws_(make_stream(tls_ctx)), ping_timer_(strand_), pong_timer_(strand_), close_timer_(strand_),
        target_(std::move(target)), bearer_(std::move(bearer)) {}

  void start() {
    resolver_.async_resolve(target_.host, target_.port,
                            [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                              self->on_resolve(ec, std::move(r));
                            });
  }

  void queue(std::string text) override {
    if (!open_) {
      impl_->console("[WS] 发送失败: 连接已关闭");
      return;
    }
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) write_next();
  }

  void post_send(std::string text) override {
    // Beast streams are not thread-safe: every write starts on the strand.
    net::post(strand_, [self = this->shared_from_this(), t = std::move(text)]() mutable { self->queue(std::move(t)); });
  }

  void close(websocket::close_code code, const std::string& reason) override {
    net::post(strand_, [self = this->shared_from_this(), code, reason] { self->close_on_strand(code, reason); });
  }

  bool open() const override { return open_.load(); }

 private:
  auto make_stream(ssl::context* tls_ctx) {
    if constexpr (Tls) {
      return WsStream<true>(strand_, *tls_ctx);
    } else {
      return WsStream<false>(strand_);
    }
  }

  void setup_failed(const std::string& what) {
    if (!closing_) impl_->console("[WS] 连接异常: " + what);
    finish();
  }

  void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return setup_failed(ec.message());
    if (closing_) return finish();
    beast::get_lowest_layer(ws_).expires_after(impl_->options.connect_timeout);
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = this->shared_from_this()](beast::error_code e, const tcp::endpoint&) { self->on_connect(e); });
  }

  void on_connect(beast::error_code ec) {
    if (ec) return setup_failed(ec.message());
    if (closing_) return finish();
    if constexpr (Tls) {
      auto& tls = ws_.next_layer();
      // SNI and host-name check; the context verifies the peer against the trust store.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str()))
        return setup_failed("SNI 设置失败");
      tls.set_verify_callback(ssl::host_name_verification(target_.host));
      tls.async_handshake(ssl::stream_base::client,
                          [self = this->shared_from_this()](beast::error_code e) { self->on_tls(e); });
    } else {
      on_tls({});
    }
  }

  void on_tls(beast::error_code ec) {
    if (ec) return setup_failed(ec.message());
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = impl_->options.connect_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(impl_->options.max_frame_bytes);
    const std::string bearer = bearer_;
    ws_.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "ZelvoPro");
      if (!bearer.empty()) req.set(beast::http::field::authorization, "Bearer " + bearer);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        awaiting_pong_ = false;
        pong_timer_.cancel();
      }
    });
    ws_.async_handshake(target_.host_header, target_.target,
                        [self = this->shared_from_this()](beast::error_code e) { self->on_handshake(e); });
  }

  void on_handshake(beast::error_code ec) {
    if (ec) return setup_failed(ec.message());
    open_ = true;
    impl_->on_opened(this->shared_from_this());
    schedule_ping();
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::closed) {
        impl_->console(close_line(ws_.reason()));
      } else {
        if (!failure_logged_) impl_->console("[WS] 错误: " + ec.message());
        impl_->console(close_line(websocket::close_reason(websocket::close_code::abnormal)));
      }
      return finish();
    }
    const std::string frame = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    impl_->on_frame(*this, frame);
    read();
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    if (ec) {
      for (std::size_t i = 0; i < outbox_.size(); ++i) impl_->console("[WS] 发送失败: " + ec.message());
      outbox_.clear();
      return;
    }
    outbox_.pop_front();
    if (!outbox_.empty()) write_next();
  }

  void schedule_ping() {
    ping_timer_.expires_after(impl_->options.ping_interval);
    ping_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->open_) return;
      self->send_ping();
    });
  }

  void send_ping() {
    if (!awaiting_pong_) {
      awaiting_pong_ = true;
      pong_timer_.expires_after(impl_->options.pong_timeout);
      pong_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (ec || !self->awaiting_pong_ || !self->open_) return;
        // The peer is silent: drop the connection so the loop connects again.
        self->failure_logged_ = true;
        self->impl_->console("[WS] 错误: ping/pong timed out");
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
      ws_.async_ping({}, [](beast::error_code) {});
    }
    schedule_ping();
  }

  void close_on_strand(websocket::close_code code, const std::string& reason) {
    if (!open_) {
      // Not open yet: end the attempt at its next step.
      closing_ = true;
      beast::error_code ignored;
      resolver_.cancel();
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    if (close_sent_) return;
    close_sent_ = true;
    ws_.async_close(websocket::close_reason(code, reason), [](beast::error_code) {});
    // A peer that never answers the close does not hold the loop.
    close_timer_.expires_after(std::chrono::seconds(2));
    close_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    open_ = false;
    for (std::size_t i = 0; i < outbox_.size(); ++i) impl_->console("[WS] 发送失败: 连接已关闭");
    outbox_.clear();
    ping_timer_.cancel();
    pong_timer_.cancel();
    close_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Kept alive for as long as the session: another thread may still hold the session
  // (a send or a stop) after the channel thread has finished with the connection.
  std::shared_ptr<net::io_context> ioc_;
  std::shared_ptr<WSClient::Impl> impl_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  WsStream<Tls> ws_;
  net::steady_timer ping_timer_, pong_timer_, close_timer_;
  ParsedUrl target_;
  std::string bearer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  std::atomic<bool> open_{false};
  bool awaiting_pong_ = false;
  bool failure_logged_ = false;
  bool close_sent_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace

template <bool Tls>
void WSClient::Impl::run_once(const std::shared_ptr<net::io_context>& ioc, ssl::context* tls_ctx, const ParsedUrl& target,
                              const std::string& bearer) {
  auto session = std::make_shared<Session<Tls>>(shared_from_this(), ioc, tls_ctx, target, bearer);
  {
    std::lock_guard lock(mutex);
    current = session;  // a stop or token change from now on closes this attempt
    if (!running || reconnect_now) session->close(websocket::close_code::normal, "");
  }
  session->start();
  session.reset();
  ioc->run();
  {
    std::lock_guard lock(mutex);
    current.reset();
  }
  // Sends posted after the connection ended report their loss.
  ioc->restart();
  ioc->poll();
}

void WSClient::Impl::loop() {
  ParsedUrl target;
  std::unique_ptr<ssl::context> tls_ctx;
  try {
    target = parse_url(url);
    if (const std::string refusal = insecure_address_refusal(url); !refusal.empty()) {
      // Checked before any connection: the channel's token would travel in clear text.
      console("[WS] 拒绝连接: " + refusal);
      std::lock_guard lock(mutex);
      running = false;
      return;
    }
    if (target.tls) {
      tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls_ctx->set_default_verify_paths();
      if (!options.extra_ca_file.empty()) tls_ctx->load_verify_file(options.extra_ca_file);
      tls_ctx->set_verify_mode(ssl::verify_peer);
    }
  } catch (const std::exception& e) {
    // A bad address or trust file: nothing to retry.
    console(std::string("[WS] 连接异常: ") + e.what());
    std::lock_guard lock(mutex);
    running = false;
    return;
  }
  for (;;) {
    std::string bearer;
    {
      std::lock_guard lock(mutex);
      if (!running) break;
      reconnect_now = false;
      bearer = token;
    }
    try {
      auto ioc = std::make_shared<net::io_context>();
      if (target.tls)
        run_once<true>(ioc, tls_ctx.get(), target, bearer);
      else
        run_once<false>(ioc, nullptr, target, bearer);
    } catch (const std::exception& e) {
      console(std::string("[WS] 连接异常: ") + e.what());
    } catch (...) {
      console("[WS] 连接异常: 未知错误");
    }
    std::unique_lock lock(mutex);
    current.reset();
    if (!running) break;
    if (reconnect_now) continue;
    cv.wait_for(lock, options.reconnect_delay, [this] { return !running || reconnect_now; });
  }
}

WSClient::WSClient(std::string url, CommandHandler on_command) : WSClient(std::move(url), std::move(on_command), Options{}) {}

WSClient::WSClient(std::string url, CommandHandler on_command, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->url = std::move(url);
  impl_->on_command = std::move(on_command);
  impl_->options = std::move(options);
}

WSClient::~WSClient() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.detach();  // only when destroyed on its own thread
}

const std::string& WSClient::url() const { return impl_->url; }

void WSClient::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->running) return;
  if (impl_->thread.joinable()) {
    // A previous loop has been told to stop; let it end first.
    if (impl_->thread.get_id() == std::this_thread::get_id()) return;
    impl_->mutex.unlock();
    impl_->thread.join();
    impl_->mutex.lock();
    if (impl_->running) return;
  }
  // A peer closing a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->running = true;
  impl_->thread = std::thread([impl = impl_] { impl->loop(); });
}

void WSClient::stop() {
  std::shared_ptr<Impl::Connection> c;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->running = false;
    c = impl_->current;
  }
  impl_->cv.notify_all();
  if (c) c->close(websocket::close_code::normal, "");
  c.reset();
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

bool WSClient::running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

bool WSClient::send(const Json& message) {
  std::shared_ptr<Impl::Connection> c;
  {
    std::lock_guard lock(impl_->mutex);
    c = impl_->current;
  }
  if (!c || !c->open()) {
    impl_->console("[WS] 发送失败: 未连接");
    return false;
  }
  c->post_send(dump_compact(message));
  return true;
}

void WSClient::set_token(const std::string& token) {
  std::shared_ptr<Impl::Connection> c;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->token == token) return;
    impl_->token = token;
    impl_->reconnect_now = true;
    c = impl_->current;
  }
  impl_->cv.notify_all();
  if (c) {
    impl_->console("[WS] 登录状态已变化，重新连接");
    c->close(websocket::close_code::normal, "");
  }
}

bool WSClient::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->current && impl_->current->open();
}

std::uint64_t WSClient::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

bool WSClient::wait_connected(std::chrono::milliseconds timeout, std::uint64_t min_count) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return impl_->opened >= min_count && impl_->current && impl_->current->open();
  });
}

}  // namespace zelvo::webapi
