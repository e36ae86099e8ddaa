// WebSocket and HTTP transport to the browser's debug port (Boost.Beast).
#include "cdp/connection.hpp"

#include "cdp/error.hpp"
#include "cdp/message_text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

namespace zelvo::cdp {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Screenshots of big pages come back as one message of several MB.
constexpr std::size_t kMaxMessage = 256u * 1024u * 1024u;

tcp::endpoint loopback_endpoint(const std::string& host, int port) {
  boost::system::error_code ec;
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  auto addr = net::ip::make_address(h, ec);
  if (ec) throw Error("debug endpoint host is not a local address: " + host);
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

struct Connection::Pending {
  std::string method;
  std::string session;
  bool done = false;
  bool closed = false;  // failed because the target or browser went away
  Json result;
  std::string error;
};

struct Connection::Impl {
  net::io_context ioc{1};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<std::shared_ptr<std::string>> outq;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io;
  EventHandler handler;

  std::mutex close_mu;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<long long, PendingPtr> pending;
  long long next_id = 1;
  bool dead = false;
  std::string reason;

  void die(const std::string& why) {
    std::map<long long, PendingPtr> failed;
    {
      std::lock_guard lock(mu);
      if (dead) return;
      dead = true;
      reason = why;
      failed.swap(pending);
      for (auto& [id, p] : failed) {
        p->done = true;
        p->closed = true;
        p->error = why;
      }
    }
    cv.notify_all();
    // Tell the owner, so waits on browser state (navigation, sleeps) end too.
    if (handler) {
      try {
        handler("Connection.closed", Json::object(), {});
      } catch (...) {
      }
    }
  }

  void do_read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        die("browser connection lost (" + ec.message() + ")");
        return;
      }
      auto data = buffer.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      Json msg = parse_json(text);
      if (msg.is_discarded()) msg = parse_repaired(text);
      buffer.consume(buffer.size());
      if (msg.is_object()) dispatch(msg);
      do_read();
    });
  }

  // A message that is not valid JSON: parsed again with unpaired surrogate escapes
  // repaired. When that fails too, the call it answers fails now with the parse error
  // instead of waiting out its time-out.
  Json parse_repaired(std::string_view text) {
    std::string error;
    try {
      return Json::parse(repair_unpaired_surrogates(text));
    } catch (const std::exception& e) {
      error = e.what();
    }
    const std::optional<long long> id = leading_message_id(text);
    if (!id) return Json(Json::value_t::discarded);
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*id);
      if (it == pending.end()) return Json(Json::value_t::discarded);
      it->second->done = true;
      it->second->error = "cannot read the browser's answer: " + error;
      pending.erase(it);
    }
    cv.notify_all();
    return Json(Json::value_t::discarded);
  }

  void dispatch(Json& msg) {
    auto id_it = msg.find("id");
    if (id_it != msg.end() && id_it->is_number_integer()) {
      PendingPtr p;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(id_it->get<long long>());
        if (it == pending.end()) return;
        p = it->second;
        pending.erase(it);
        p->done = true;
        if (auto e = msg.find("error"); e != msg.end()) {
          p->error = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                         ? (*e)["message"].get<std::string>()
                         : dump_compact(*e);
          if (e->is_object() && e->contains("data") && (*e)["data"].is_string())
            p->error += " (" + (*e)["data"].get<std::string>() + ")";
        } else if (auto r = msg.find("result"); r != msg.end()) {
          p->result = std::move(*r);
        } else {
          p->result = Json::object();
        }
      }
      cv.notify_all();
      return;
    }
    auto m = msg.find("method");
    if (m == msg.end() || !m->is_string() || !handler) return;
    static const Json empty = Json::object();
    auto params = msg.find("params");
    std::string session;
    if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) session = s->get<std::string>();
    try {
      handler(m->get<std::string>(), params != msg.end() ? *params : empty, session);
    } catch (...) {
      // An event that cannot be handled must not end the I/O thread.
    }
  }

  void do_write() {
    auto& front = outq.front();
    ws.async_write(net::buffer(*front), [this, keep = front](beast::error_code ec, std::size_t) {
      if (ec) {
        die("browser connection lost (" + ec.message() + ")");
        outq.clear();
        return;
      }
      outq.pop_front();
      if (!outq.empty()) do_write();
    });
  }

  void enqueue(std::string text) {
    auto msg = std::make_shared<std::string>(std::move(text));
    net::post(ioc, [this, msg] {
      {
        std::lock_guard lock(mu);
        if (dead) return;
      }
      outq.push_back(msg);
      if (outq.size() == 1) do_write();
    });
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Connection> Connection::open(const std::string& host, int port, const std::string& path,
                                             Ms timeout, EventHandler handler) {
  ignore_sigpipe();
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  auto endpoint = loopback_endpoint(host, port);
  beast::error_code result = net::error::would_block;
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(timeout);
  std::string host_header = host + ":" + std::to_string(port);
  lowest.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    lowest.expires_never();
    websocket::stream_base::timeout opt = websocket::stream_base::timeout::suggested(beast::role_type::client);
    opt.handshake_timeout = timeout;
    impl->ws.set_option(opt);
    impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::user_agent, "zelvo-cdp");
    }));
    impl->ws.read_message_max(kMaxMessage);
    impl->ws.async_handshake(host_header, path, [&](beast::error_code ec2) { result = ec2; });
  });
  impl->ioc.run_for(timeout + Ms(200));
  if (result == net::error::would_block) {
    throw TimeoutError("DevTools WebSocket handshake timed out after " + std::to_string(timeout.count()) + " ms");
  }
  if (result) throw Error("cannot open the DevTools WebSocket at " + host_header + ": " + result.message());
  beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true));
  impl->ioc.restart();
  impl->work.emplace(net::make_work_guard(impl->ioc));
  Impl* raw = impl.get();
  raw->do_read();
  raw->io = std::thread([raw] {
    try {
      raw->ioc.run();
    } catch (const std::exception& e) {
      raw->die(std::string("browser connection failed: ") + e.what());
    } catch (...) {
      raw->die("browser connection failed");
    }
  });
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() { close(); }

void Connection::close() {
  std::lock_guard close_lock(impl_->close_mu);
  if (!impl_->io.joinable()) return;
  impl_->die("the connection to the browser was closed");
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    beast::get_lowest_layer(impl->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl->ws).socket().close(ec);
  });
  impl_->work.reset();
  // Closing the socket ends the pending read and write, so run() returns.
  if (impl_->io.joinable()) impl_->io.join();
}

Connection::PendingPtr Connection::send(const std::string& method, Json params, const std::string& session) {
  auto p = std::make_shared<Pending>();
  p->method = method;
  p->session = session;
  Json msg = Json::object();
  long long id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->dead) {
      p->done = true;
      p->closed = true;
      p->error = impl_->reason;
      return p;
    }
    id = impl_->next_id++;
    impl_->pending[id] = p;
  }
  msg["id"] = id;
  if (!session.empty()) msg["sessionId"] = session;
  msg["method"] = method;
  msg["params"] = params.is_null() ? Json::object() : std::move(params);
  impl_->enqueue(dump_compact(msg));
  return p;
}

Json Connection::wait(const PendingPtr& p, Clock::time_point deadline) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_until(lock, deadline, [&] { return p->done; })) {
    for (auto it = impl_->pending.begin(); it != impl_->pending.end(); ++it) {
      if (it->second == p) {
        impl_->pending.erase(it);
        break;
      }
    }
    throw TimeoutError(p->method + " timed out");
  }
  if (p->closed) throw TargetClosedError(p->method + ": " + p->error);
  if (!p->error.empty()) {
    const std::string& e = p->error;
    if (e.find("Session with given id not found") != std::string::npos ||
        e.find("No target with given id") != std::string::npos ||
        e.find("Target closed") != std::string::npos)
      throw TargetClosedError(p->method + ": the tab was closed (" + e + ")");
    throw Error(p->method + ": " + e);
  }
  return std::move(p->result);
}

Json Connection::call(const std::string& method, Json params, const std::string& session,
                      Clock::time_point deadline) {
  return wait(send(method, std::move(params), session), deadline);
}

void Connection::post(const std::string& method, Json params, const std::string& session) {
  Json msg = Json::object();
  long long id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->dead) return;
    id = impl_->next_id++;
  }
  msg["id"] = id;
  if (!session.empty()) msg["sessionId"] = session;
  msg["method"] = method;
  msg["params"] = params.is_null() ? Json::object() : std::move(params);
  impl_->enqueue(dump_compact(msg));
}

void Connection::fail_session(const std::string& session, const std::string& reason) {
  {
    std::lock_guard lock(impl_->mu);
    for (auto it = impl_->pending.begin(); it != impl_->pending.end();) {
      if (it->second->session == session) {
        it->second->done = true;
        it->second->closed = true;
        it->second->error = reason;
        it = impl_->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  impl_->cv.notify_all();
}

bool Connection::alive() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->dead;
}

std::string Connection::dead_reason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reason;
}

std::string http_get(int port, const std::string& path, Ms timeout) {
  ignore_sigpipe();
  net::io_context ioc{1};
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, path, 11};
  std::string host = "127.0.0.1:" + std::to_string(port);
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "zelvo-cdp");
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u * 1024u * 1024u);
  beast::error_code result = net::error::would_block;
  stream.expires_after(timeout);
  stream.async_connect(loopback_endpoint("127.0.0.1", port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec2, std::size_t) {
      if (ec2) {
        result = ec2;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code ec3, std::size_t) { result = ec3; });
    });
  });
  ioc.run_for(timeout + Ms(200));
  if (result == net::error::would_block || result == beast::error::timeout)
    throw TimeoutError("no answer from the browser's debug port " + std::to_string(port) + " within " +
                       std::to_string(timeout.count()) + " ms");
  if (result)
    throw Error("cannot reach the browser's debug port " + std::to_string(port) + ": " + result.message());
  auto& res = parser.get();
  if (res.result() != http::status::ok)
    throw Error("debug port " + std::to_string(port) + " answered " + std::to_string(res.result_int()) +
                " for " + path);
  return res.body();
}

}  // namespace zelvo::cdp
