/*
 * Serves HTTP connections, each as a Session on its own strand that starts the next read only
 * after the last answer is written. An upgrade with a registered path moves its socket to the
 * second I/O context and ends the Session's part. Other requests go to the quick handler, if set,
 * and then to the worker pool, whose reply is posted back to the strand. A deferred reply comes
 * later through the request's responder, which keeps the Session alive. listen() must come before
 * run(), which returns after shut_down() has waited for the hooks and the main context has
 * stopped.
 */
#include "server.hpp"

#include "server_upgrade.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace zelvo::service {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

Reply Reply::json(int status, const Json& value) {
  Reply r;
  r.status = status;
  r.body = dump_compact(value);
  return r;
}

Reply Reply::message(int status, const std::string& text) { return json(status, Json{{"message", text}}); }

// The worker sends nothing for such a reply; the handler must have kept the request's responder,
// or its destruction answers 500.
Reply Reply::later() {
  Reply r;
  r.deferred = true;
  return r;
}

Reply Reply::text(int status, const std::string& text) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = text;
  return r;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "a%2Fb+c" becomes "a/b c". An escape that is cut short or has a
// non-hex digit is kept as it stands, so "%2" and "%zz" come out unchanged.
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at '&' and '=' before decoding, so an encoded "%26" or "%3D" stays part of its value. The
// first of repeated keys wins, because emplace leaves an existing entry alone: "a=1&a=2&b" gives a
// = "1" and b = "". Parts with an empty key are dropped.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    const std::size_t eq = part.find('=');
    const std::string key = url_decode(part.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1));
    if (!key.empty()) out.emplace(key, value);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

struct HttpServer::Impl {
  ServerOptions options;
  Handler handler;
  QuickHandler quick;
  net::io_context ioc;
  // Upgraded connections (WebSocket) have threads of their own: a burst of thousands of
  // handshakes and the frames after them do not queue in front of plain requests.
  net::io_context upgraded;
  tcp::acceptor acceptor{ioc};
  net::signal_set signals{ioc, SIGINT, SIGTERM};
  net::thread_pool workers;
  // Guards upgrades, which the I/O threads search while add_upgrade_handler() may be changing it.
  std::mutex upgrades_mutex;
  std::map<std::string, UpgradeHandler> upgrades;
  std::vector<ShutdownHook> shutdown_hooks;
  bool stopping = false;  // on the I/O context only
  std::optional<net::steady_timer> grace;

  // Members are initialised in the order of their declaration, so options is already filled when
  // workers reads its thread count; keep options declared first.
  Impl(ServerOptions o, Handler h)
      : options(std::move(o)), handler(std::move(h)),
        workers(static_cast<std::size_t>(std::max(1, options.worker_threads))) {}

  void accept();
  void shut_down();
  void wait_for_hooks(std::chrono::steady_clock::time_point deadline);
};

namespace {

class Session;

// The responder of one request: the first answer is written, later ones are ignored; one
// that is never answered sends 500 so the client is not left waiting.
class DeferredAnswer : public Responder {
 public:
  // Copies the fields it needs for the log instead of keeping the view: the view owns this
  // responder, and a pointer back would form a cycle that never frees either.
  DeferredAnswer(std::shared_ptr<Session> session, std::shared_ptr<Request> view, bool keep_alive,
                 unsigned version, std::chrono::steady_clock::time_point started)
      : session_(std::move(session)), method_(view->method), path_(view->path), remote_(view->remote),
        keep_alive_(keep_alive), version_(version), started_(started) {}
  ~DeferredAnswer() override {
    if (!done_.exchange(true)) send(Reply::message(500, "服务内部错误"));
  }
  void answer(Reply reply) override {
    // The exchange is atomic, so when several threads answer at once just one of them sees false
    // and sends.
    if (done_.exchange(true)) return;
    send(std::move(reply));
  }
  // For a request that the worker answered itself: marks it done so that the destructor does not
  // send a 500 after the real answer.
  void dismiss() { done_ = true; }

 private:
  void send(Reply reply);
  std::shared_ptr<Session> session_;
  std::string method_, path_, remote_;
  bool keep_alive_;
  unsigned version_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> done_{false};
};

void log_reply(const Request& view, int status, std::chrono::steady_clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started).count();
  std::cout << "[HTTP] " << view.remote << " " << view.method << " " << view.path << " " << status << " "
            << ms << "ms" << std::endl;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& impl) : stream_(std::move(socket)), impl_(impl) {}

  void start() { read(); }

  // Writes the answer on the connection's strand; from any thread.
  void answer_later(Reply reply, bool keep_alive, unsigned version) {
    // The captured self keeps the Session alive until the write has started, even if the caller
    // was its last owner.
    net::post(stream_.get_executor(), [self = shared_from_this(), reply = std::move(reply), keep_alive, version]() mutable {
      self->write(std::move(reply), keep_alive, version);
    });
  }

 private:
  void read() {
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept
    // across requests because it may already hold the start of the next.
    parser_.emplace();
    parser_->body_limit(impl_.options.max_body_bytes);
    parser_->header_limit(32 * 1024);
    // One limit for the whole request, headers and body; on a kept-alive connection it also covers
    // the idle wait before the next request.
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    // No complete request exists to take the version from, so 11 (HTTP/1.1) is used. The
    // connection is not kept, because the unread rest of the body would be taken for the next
    // request.
    if (ec == http::error::body_limit) return write(Reply::message(413, "请求体过大"), false, 11);
    if (ec == http::error::header_limit) return write(Reply::message(431, "请求头过大"), false, 11);
    // A request the parser refuses (bad Content-Length, bad chunking, a malformed line) gets
    // an answer before the connection closes; an incomplete one that ended is dropped.
    if (ec && ec.category() == http::make_error_code(http::error::bad_field).category() &&
        ec != http::error::partial_message)
      return write(Reply::message(400, "请求格式错误: " + ec.message()), false, 11);
    if (ec) return;  // time-out or broken connection: drop it
    http::request<http::string_body> req = parser_->release();

    if (beast::websocket::is_upgrade(req)) {
      const std::string path(req.target().substr(0, req.target().find('?')));
      UpgradeHandler upgrade;
      {
        // The handler is copied under the lock and called after it is released. A path without a
        // handler leaves upgrade empty, and the request is then treated as a plain one.
        std::lock_guard lock(impl_.upgrades_mutex);
        if (auto it = impl_.upgrades.find(path); it != impl_.upgrades.end()) upgrade = it->second;
      }
      if (upgrade) {
        // The connection moves to the upgraded connections' threads; the client sends
        // nothing more until its upgrade is answered, so no read bytes are left behind.
        stream_.expires_never();
        beast::error_code mv;
        // Must be read before release(), after which stream_ has no descriptor to ask; assign()
        // needs the protocol (IPv4 or IPv6) to adopt the descriptor.
        const tcp::endpoint local = stream_.socket().local_endpoint(mv);
        tcp::socket moved(net::make_strand(impl_.upgraded));
        if (!mv) {
          // A socket stays bound to its I/O context, so the bare descriptor is taken out without
          // closing it and registered with the other context.
          const auto fd = stream_.socket().release(mv);
          if (!mv) moved.assign(local.protocol(), fd, mv);
        }
        if (mv) return;  // the connection is gone already
        // The endpoint takes it over on those threads as well.
        const auto executor = moved.get_executor();
        auto up = std::make_shared<UpgradeRequest>(beast::tcp_stream(std::move(moved)));
        up->request = std::move(req);
        net::post(executor, [up, upgrade = std::move(upgrade)]() mutable {
          upgrade(std::make_unique<UpgradeRequest>(std::move(*up)));
        });
        // No further read is started here, so this Session is destroyed when its last pending
        // callback is gone.
        return;
      }
    }

    auto view = std::make_shared<Request>();
    view->method = std::string(req.method_string());
    const std::string target(req.target());
    // "/api/runs?a=1" gives the path "/api/runs" and the query a = "1". Only the query is decoded;
    // the path keeps its percent escapes.
    const std::size_t qm = target.find('?');
    view->path = target.substr(0, qm);
    if (qm != std::string::npos) view->query = parse_query(std::string_view(target).substr(qm + 1));
    view->authorization = std::string(req[http::field::authorization]);
    view->body = std::move(req.body());
    beast::error_code ep_ec;
    const auto ep = stream_.socket().remote_endpoint(ep_ec);
    // remote stays empty if the peer has already gone.
    if (!ep_ec) view->remote = ep.address().to_string();
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();

    // Taken after the request was read: the logged time includes the wait for a free worker, but
    // not the upload.
    const auto started = std::chrono::steady_clock::now();
    if (impl_.quick) {
      std::optional<Reply> now;
      try {
        // Runs on the I/O thread, so a handler that blocks here holds up other connections.
        now = impl_.quick(*view);
      } catch (const std::exception& e) {
        std::cerr << "[HTTP] " << view->method << " " << view->path << " 处理异常: " << e.what() << std::endl;
        now = Reply::message(500, "服务内部错误");
      }
      if (now) {
        log_reply(*view, now->status, started);
        return write(std::move(*now), keep_alive, version);
      }
    }
    view->responder = std::make_shared<DeferredAnswer>(shared_from_this(), view, keep_alive, version, started);
    net::post(impl_.workers, [self = shared_from_this(), view, keep_alive, version, started] {
      Reply reply;
      try {
        reply = self->impl_.handler(*view);
      } catch (const std::exception& e) {
        std::cerr << "[HTTP] " << view->method << " " << view->path << " 处理异常: " << e.what() << std::endl;
        reply = Reply::message(500, "服务内部错误");
      } catch (...) {
        reply = Reply::message(500, "服务内部错误");
      }
      // A deferred answer keeps the responder; the request no longer needs it, and holding
      // it here would tie the responder's life to this view.
      std::shared_ptr<Responder> responder = std::move(view->responder);
      // If the handler kept no copy of the responder, the local one is the last, and leaving this
      // scope sends the 500 from its destructor.
      if (reply.deferred) return;
      log_reply(*view, reply.status, started);
      self->answer_later(std::move(reply), keep_alive, version);
      // Has to happen before the local responder goes out of scope, or its destructor would send a
      // second answer.
      if (auto d = std::dynamic_pointer_cast<DeferredAnswer>(responder)) d->dismiss();
    });
  }

  template <class Response>
  void send(std::shared_ptr<Response> res, bool keep_alive) {
    res->keep_alive(keep_alive);
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(300));
    // The write refers to *res until it completes, so the callback holds res as well as the
    // Session. The next read starts only from here, which keeps answers in the order of the
    // requests.
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!keep_alive) return self->close();
      self->read();
    });
  }

  // Must run on the connection's strand; other threads go through answer_later(). A reply that
  // names a file is streamed from disk with status 200, and one whose file cannot be opened turns
  // into a JSON 404 on the string path below.
  void write(Reply reply, bool keep_alive, unsigned version) {
    if (!reply.file.empty()) {
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(reply.file.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto res = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)),
            std::make_tuple(http::status::ok, version));
        res->set(http::field::server, "zelvo-service");
        res->set(http::field::content_type, reply.content_type);
        return send(res, keep_alive);
      }
      reply = Reply::message(404, "文件不存在");
    }
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version);
    res->set(http::field::server, "zelvo-service");
    res->set(http::field::content_type, reply.content_type);
    res->body() = std::move(reply.body);
    send(res, keep_alive);
  }

  // Shuts down only the sending side, so the peer can still read what was written; the descriptor
  // is closed when the Session is destroyed.
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServer::Impl& impl_;
};

// Defined after Session because it calls a member of it, and that needs the complete type.
void DeferredAnswer::send(Reply reply) {
  Request v;
  v.method = method_;
  v.path = path_;
  v.remote = remote_;
  log_reply(v, reply.status, started_);
  session_->answer_later(std::move(reply), keep_alive_, version_);
}

}  // namespace

void HttpServer::Impl::accept() {
  // Every accepted socket gets its own strand, so callbacks of one connection never overlap
  // although several threads run ioc. A failed accept is skipped and the loop goes on; closing the
  // acceptor ends it.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
  stop();
  // Handlers still queued or running refer to Impl, so they must finish before it is destroyed.
  impl_->workers.join();
}

void HttpServer::add_upgrade_handler(const std::string& path, UpgradeHandler handler) {
  std::lock_guard lock(impl_->upgrades_mutex);
  impl_->upgrades[path] = std::move(handler);
}

void HttpServer::set_quick_handler(QuickHandler quick) { impl_->quick = std::move(quick); }

// Binds the first address the host resolves to. With port 0 the system picks one, which is why the
// result is read back from the acceptor.
unsigned short HttpServer::listen() {
  tcp::resolver resolver(impl_->ioc);
  const auto results = resolver.resolve(impl_->options.host, std::to_string(impl_->options.port),
                                        tcp::resolver::passive);
  if (results.empty()) throw std::runtime_error("无法解析监听地址 " + impl_->options.host);
  const tcp::endpoint ep = results.begin()->endpoint();
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::run() {
  impl_->signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
  impl_->accept();
  // Kept running until the stop, also while no connection is upgraded.
  auto upgraded_work = net::make_work_guard(impl_->upgraded);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, impl_->options.upgraded_io_threads); ++i)
    threads.emplace_back([this] { impl_->upgraded.run(); });
  // Starts at 1 because the calling thread runs ioc too: io_threads = 4 makes three threads here.
  // The upgraded context gets its full number, as the caller does not serve it.
  for (int i = 1; i < impl_->options.io_threads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  // Reached once wait_for_hooks() has stopped ioc. Until then the upgraded threads keep running so
  // that close frames can go out; without this stop the joins would wait for open connections.
  upgraded_work.reset();
  impl_->upgraded.stop();
  for (auto& t : threads) t.join();
}

void HttpServer::add_shutdown_hook(ShutdownHook hook) { impl_->shutdown_hooks.push_back(std::move(hook)); }

void HttpServer::stop() {
  // Only posts the work, so it returns before the shutdown has begun and may be called from a
  // signal callback or another thread.
  net::post(impl_->ioc, [impl = impl_.get()] { impl->shut_down(); });
}

// No new connections; the hooks say good-bye to their peers (close frames, answers to
// waiting calls), and the I/O threads keep running until those are written or the grace
// time is over.
void HttpServer::Impl::shut_down() {
  if (stopping) return;
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  for (auto& h : shutdown_hooks) {
    try {
      if (h.begin) h.begin();
    } catch (const std::exception& e) {
      // A hook that throws does not keep the others from starting.
      std::cerr << "[zelvo-service] 停止时出错: " << e.what() << std::endl;
    }
  }
  wait_for_hooks(std::chrono::steady_clock::now() + options.shutdown_grace);
}

// Looks at the hooks every 10 ms without blocking an I/O thread; one without a finished function
// counts as done. With a grace of 700 ms that is at most about 70 rounds before ioc is stopped
// regardless.
void HttpServer::Impl::wait_for_hooks(std::chrono::steady_clock::time_point deadline) {
  bool finished = true;
  for (auto& h : shutdown_hooks)
    if (h.finished && !h.finished()) finished = false;
  if (finished || std::chrono::steady_clock::now() >= deadline) {
    // Let the last writes leave the socket buffers before the context stops.
    grace.emplace(ioc, std::chrono::milliseconds(finished ? 20 : 0));
    grace->async_wait([this](beast::error_code) { ioc.stop(); });
    return;
  }
  // Replacing the timer is fine here, since its previous callback is the one now running.
  grace.emplace(ioc, std::chrono::milliseconds(10));
  grace->async_wait([this, deadline](beast::error_code) { wait_for_hooks(deadline); });
}

}  // namespace zelvo::service
