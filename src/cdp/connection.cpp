// The DevTools message protocol over a transport, and the debug port's HTTP endpoint.
#include "cdp/connection.hpp"

#include "cdp/error.hpp"
#include "cdp/message_text.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace zelvo::cdp {

namespace {

// Screenshots of big pages come back as one message of several MB.
constexpr std::size_t kMaxMessage = 256u * 1024u * 1024u;
// How long close() waits for the transport to report its end.
constexpr Ms kCloseWait{5000};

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
  EventHandler handler;

  std::mutex close_mu;
  bool close_called = false;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<long long, PendingPtr> pending;
  long long next_id = 1;
  bool dead = false;
  bool transport_ended = false;
  std::string reason;

  // Declared last, so it is destroyed first: its thread calls into the members above.
  std::shared_ptr<net::Transport> transport;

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
      } catch (const std::exception&) {
        // The owner's handler failing changes nothing about the connection being gone.
      }
    }
  }

  void on_close(const net::CloseInfo& info) {
    die("browser connection lost (" + info.error + ")");
    // Notified under the lock: close() may return, and the connection go, right after.
    std::lock_guard lock(mu);
    transport_ended = true;
    cv.notify_all();
  }

  void on_message(const std::string& text) {
    Json msg = parse_json(text);
    if (msg.is_discarded()) msg = parse_repaired(text);
    if (msg.is_object()) dispatch(msg);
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
    } catch (const std::exception&) {
      // An event that cannot be handled must not end the connection's thread.
    }
  }

  // Builds and queues one command; false when the connection is already dead.
  bool enqueue(long long id, const std::string& method, Json params, const std::string& session) {
    Json msg = Json::object();
    msg["id"] = id;
    if (!session.empty()) msg["sessionId"] = session;
    msg["method"] = method;
    msg["params"] = params.is_null() ? Json::object() : std::move(params);
    return transport->send(dump_compact(msg));
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Connection> Connection::open(const std::string& host, int port, const std::string& path,
                                             Ms timeout, EventHandler handler) {
  const std::string address = host == "localhost" ? "127.0.0.1" : host;
  if (!net::is_ip_literal(address)) throw Error("debug endpoint host is not a local address: " + host);
  const std::string host_header = host + ":" + std::to_string(port);
  net::WebSocketOptions options;
  options.connect_timeout = timeout;
  options.max_message_bytes = kMaxMessage;
  options.user_agent = "zelvo-cdp";
  options.close_timeout = Ms(0);  // the browser needs no close frame; closing never waits
  options.no_delay = true;
  const std::string bracketed = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  auto ws = net::WebSocket::create("ws://" + bracketed + ":" + std::to_string(port) + path, options);
  try {
    ws->connect();
  } catch (const net::ConnectError& e) {
    if (e.timed_out)
      throw TimeoutError("DevTools WebSocket handshake timed out after " + std::to_string(timeout.count()) + " ms");
    throw Error("cannot open the DevTools WebSocket at " + host_header + ": " + e.what());
  }
  return over(std::move(ws), std::move(handler));
}

std::unique_ptr<Connection> Connection::over(std::shared_ptr<net::Transport> transport, EventHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->transport = std::move(transport);
  Impl* raw = impl.get();
  raw->transport->start([raw](std::string text) { raw->on_message(text); },
                        [raw](const net::CloseInfo& info) { raw->on_close(info); });
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() { close(); }

void Connection::close() {
  std::lock_guard close_lock(impl_->close_mu);
  if (impl_->close_called) return;
  impl_->close_called = true;
  impl_->die("the connection to the browser was closed");
  impl_->transport->close();
  // The transport's thread calls into this connection until it has reported its end.
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, kCloseWait, [&] { return impl_->transport_ended; });
}

Connection::PendingPtr Connection::send(const std::string& method, Json params, const std::string& session) {
  auto p = std::make_shared<Pending>();
  p->method = method;
  p->session = session;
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
  // Not sent means the transport has ended: its close report fails the call.
  impl_->enqueue(id, method, std::move(params), session);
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
  long long id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->dead) return;
    id = impl_->next_id++;
  }
  impl_->enqueue(id, method, std::move(params), session);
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
  net::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = {"User-Agent: zelvo-cdp"};
  req.timeout_ms = timeout.count();
  req.total_timeout_ms = timeout.count();
  req.no_proxy = true;  // the debug port is on this machine
  const net::HttpResponse res = net::http_request(req);
  if (!res.answered) {
    if (res.error_kind == "CURLE_OPERATION_TIMEDOUT")
      throw TimeoutError("no answer from the browser's debug port " + std::to_string(port) + " within " +
                         std::to_string(timeout.count()) + " ms");
    throw Error("cannot reach the browser's debug port " + std::to_string(port) + ": " + res.error);
  }
  if (res.status != 200)
    throw Error("debug port " + std::to_string(port) + " answered " + std::to_string(res.status) + " for " + path);
  return res.body;
}

}  // namespace zelvo::cdp
