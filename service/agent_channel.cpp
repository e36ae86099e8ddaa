#include "agent_channel.hpp"
#include "run_summaries.hpp"

#include "api_common.hpp"
#include "core/text.hpp"
#include "crypto.hpp"
#include "server_upgrade.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

namespace zelvo::service {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

void log_line(const std::string& line) {
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  std::cout << "[AGENT] " << line << std::endl;
}

std::optional<Json> parse_frame(const std::string& text, int max_depth, std::string* error) {
  Json value;
  try {
    value = Json::parse(text, [max_depth](int depth, Json::parse_event_t, Json&) {
      if (depth > max_depth) throw std::length_error("JSON 嵌套过深");
      return true;
    });
  } catch (const std::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
  if (!value.is_object()) {
    *error = "不是 JSON 对象";
    return std::nullopt;
  }
  return value;
}

std::string query_value(const std::string& target, const std::string& key) {
  const std::size_t qm = target.find('?');
  if (qm == std::string::npos) return {};
  std::string_view q(target);
  q.remove_prefix(qm + 1);
  auto decode = [](std::string_view s) {
    std::string out;
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (decode(part.substr(0, eq)) == key) return eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

constexpr std::size_t kMaxStatusChars = 200;

std::string cut(const std::string& s, std::size_t n) {
  return text::length(s) > n ? text::prefix(s, n) + "…" : s;
}

class Agent;

}  // namespace

struct AgentChannel::Impl : std::enable_shared_from_this<AgentChannel::Impl> {
  Store& store;
  AgentChannelOptions options;
  const std::string instance = random_hex(8);  // this process among those sharing the store
  // Store work and timers run here, never on the I/O threads.
  net::thread_pool pool{4};
  std::mutex heartbeat_mutex;  // the timer is re-armed and cancelled from pool threads
  std::optional<net::steady_timer> heartbeat;

  // A command sent to a machine and what to do with its answer.
  struct Pending {
    std::string mid;                               // the machine expected to answer
    std::shared_ptr<Responder> responder;          // an operator call waiting for it
    std::shared_ptr<net::steady_timer> timer;      // the operator call's time-out
    std::weak_ptr<Agent> relay_sender;             // or the machine that relayed the command
    std::string origin, origin_id;                 // or another instance that forwarded it
    std::chrono::steady_clock::time_point since;
  };

  std::mutex mutex;
  // Orders the presence writes of one machine: a reconnect's "connected" is never
  // overwritten by the "disconnected" of the connection it replaced. Taken before `mutex`.
  std::mutex presence_mutex;
  std::map<std::string, std::shared_ptr<Agent>> online;  // by machine identifier, this instance
  std::map<std::string, Pending> pending;                 // by _msg_id
  std::atomic<int> open_connections{0};
  std::atomic<bool> stopping{false};

  Impl(Store& s, AgentChannelOptions o) : store(s), options(o) {}

  long long alive_since() const { return now_seconds() - options.instance_stale_seconds; }

  // The user of a session token hash when the session is still good.
  std::optional<User> session_user(const std::string& token_hash) {
    if (token_hash.empty()) return std::nullopt;
    SessionLookup s = store.find_session(token_hash, now_seconds(), options.session_max_age_seconds);
    if (s.state != SessionState::active || !s.user || !s.user->active) return std::nullopt;
    return s.user;
  }

  std::string add_pending(Pending p) {
    const std::string id = random_hex(8);
    std::lock_guard lock(mutex);
    // Relayed commands that never got an answer are forgotten after a minute.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->second.responder && now - it->second.since > std::chrono::minutes(1))
        it = pending.erase(it);
      else
        ++it;
    }
    p.since = now;
    pending.emplace(id, std::move(p));
    return id;
  }
  std::optional<Pending> take_pending(const std::string& id, const std::string* mid = nullptr) {
    std::lock_guard lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end() || (mid && it->second.mid != *mid)) return std::nullopt;
    Pending p = std::move(it->second);
    pending.erase(it);
    return p;
  }

  void in_pool(std::function<void()> work) {
    net::post(pool, [self = shared_from_this(), work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& e) {
        log_line(std::string("后台处理出错: ") + e.what());
      }
    });
  }

  void start_heartbeat();
  void stop_heartbeat() {
    std::lock_guard lock(heartbeat_mutex);
    if (heartbeat) heartbeat->cancel();
  }
  void tell(const std::string& to_instance, const Json& message);
  void on_bus(const std::string& text);
  void on_open(const std::shared_ptr<Agent>& agent);
  void register_agent(const std::shared_ptr<Agent>& agent);
  void on_close(const Agent* agent);
  void on_message(const std::shared_ptr<Agent>& agent, Json message);
  void answered(Pending p, Json reply);
  void failed(Pending p, int status, const std::string& error);
  void relay(const std::shared_ptr<Agent>& sender, const Json& message);
  void shut_down();
};

namespace {

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(std::shared_ptr<AgentChannel::Impl> channel, std::unique_ptr<UpgradeRequest> up)
      : channel_(std::move(channel)), ws_(std::move(up->stream)), request_(std::move(up->request)) {
    const std::string target(request_.target());
    mid = text::trim(query_value(target, "mid"));
    name = text::trim(query_value(target, "name"));
    std::string h(request_[http::field::authorization]);
    if (h.size() > 7 && text::lower(h.substr(0, 7)) == "bearer ") {
      const std::string token = text::trim(h.substr(7));
      if (!token.empty()) token_hash = sha256_hex(token);
    }
    beast::error_code ec;
    const auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string();
  }

  void start() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(channel_->options.max_message_bytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "zelvo-service"); }));
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return log_line("升级失败 " + self->remote + ": " + ec.message());
      if (self->mid.empty()) {
        log_line("拒绝连接 " + self->remote + ": 缺少 mid");
        self->ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "missing mid"),
                              [self](beast::error_code) {});
        return;
      }
      self->open_ = true;
      ++self->channel_->open_connections;
      self->channel_->on_open(self);
      self->read();
    });
  }

  // Any thread: queued onto the connection's strand.
  void send(const Json& message) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = dump_compact(message)]() mutable {
      if (!self->open_) return;
      self->outbox_.push_back(std::move(text));
      if (self->outbox_.size() == 1) self->write_next();
    });
  }

  void close(const std::string& reason, websocket::close_code code = websocket::close_code::going_away) {
    net::post(ws_.get_executor(), [self = shared_from_this(), reason, code] {
      if (!self->open_ || self->closing_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_reason(code, reason), [self](beast::error_code) {});
    });
  }

  bool is_open() const { return open_; }

  std::string mid, name, token_hash, remote;
  std::optional<User> user;  // as of the upgrade
  std::string status;        // what the client last reported; under the channel's mutex

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open_ = false;
        self->channel_->on_close(self.get());
        --self->channel_->open_connections;
        return;
      }
      const std::string frame = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      std::string error;
      std::optional<Json> message = parse_frame(frame, self->channel_->options.max_json_depth, &error);
      if (!message) {
        log_line("忽略 " + self->mid + " 的无效消息: " + error);
      } else {
        try {
          self->channel_->on_message(self, std::move(*message));
        } catch (const std::exception& e) {
          log_line("处理 " + self->mid + " 的消息出错: " + e.what());
        }
      }
      self->read();
    });
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->outbox_.clear();
        return;
      }
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->write_next();
    });
  }

  std::shared_ptr<AgentChannel::Impl> channel_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  std::atomic<bool> open_{false};
  bool closing_ = false;
};

}  // namespace

void AgentChannel::Impl::start_heartbeat() {
  std::lock_guard lock(heartbeat_mutex);
  if (stopping) return;
  heartbeat.emplace(pool, options.heartbeat);
  heartbeat->async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopping) return;
    try {
      self->store.touch_instance(self->instance, now_seconds());
    } catch (const std::exception& e) {
      log_line(std::string("无法更新实例心跳: ") + e.what());
    }
    self->start_heartbeat();
  });
}

void AgentChannel::Impl::tell(const std::string& to_instance, const Json& message) {
  if (!store.notify(to_instance, dump_compact(message)))
    log_line("无法通知实例 " + to_instance);
}

// A message from another instance: a command for one of our machines, the answer to one we
// forwarded, or the word that a machine of ours connected elsewhere.
void AgentChannel::Impl::on_bus(const std::string& text) {
  std::string error;
  const std::optional<Json> m = parse_frame(text, options.max_json_depth, &error);
  if (!m) return log_line("忽略无效的实例消息: " + error);
  const std::string kind = member_text(*m, "k", false);
  const std::string id = member_text(*m, "id", false);
  const std::string mid = member_text(*m, "mid", false);
  const std::string from = member_text(*m, "from", false);
  if (kind == "send") {
    std::shared_ptr<Agent> to;
    {
      std::lock_guard lock(mutex);
      if (auto it = online.find(mid); it != online.end()) to = it->second;
    }
    if (!to || !m->contains("message") || !(*m)["message"].is_object()) {
      tell(from, Json{{"k", "fail"}, {"id", id}, {"error", "机器不在线"}});
      return;
    }
    Pending p;
    p.mid = mid;
    p.origin = from;
    p.origin_id = id;
    Json message = (*m)["message"];
    message["_msg_id"] = add_pending(std::move(p));
    to->send(message);
  } else if (kind == "reply" || kind == "fail") {
    std::optional<Pending> p = take_pending(id);
    if (!p) return;
    if (kind == "reply") answered(std::move(*p), m->contains("message") ? (*m)["message"] : Json::object());
    else failed(std::move(*p), 504, member_text(*m, "error", false));
  } else if (kind == "drop") {
    std::shared_ptr<Agent> old;
    {
      std::lock_guard lock(mutex);
      if (auto it = online.find(mid); it != online.end()) old = it->second;
    }
    if (old) old->close("replaced by a new connection");
  }
}

void AgentChannel::Impl::on_open(const std::shared_ptr<Agent>& agent) {
  // The session lookup and the presence update wait on the store: not on an I/O thread.
  in_pool([self = shared_from_this(), agent] { self->register_agent(agent); });
}

void AgentChannel::Impl::register_agent(const std::shared_ptr<Agent>& agent) {
  if (stopping) return agent->close("service stopping");
  agent->user = session_user(agent->token_hash);
  std::shared_ptr<Agent> current;
  {
    std::lock_guard lock(mutex);
    if (auto it = online.find(agent->mid); it != online.end()) current = it->second;
  }
  std::optional<MachineLocation> elsewhere;
  if (store.shared()) {
    elsewhere = store.machine_location(agent->mid, alive_since());
    if (elsewhere && elsewhere->instance == instance) elsewhere.reset();
  }
  // A connection without a good session never takes the place of a signed-in one.
  if (!agent->user) {
    const bool held = (current && session_user(current->token_hash)) ||
                      (elsewhere && session_user(elsewhere->token_hash));
    if (held) {
      log_line("拒绝连接 " + agent->mid + " " + agent->remote + ": 该机器已有登录的连接");
      return agent->close("machine is signed in on another connection", websocket::close_code::policy_error);
    }
  }
  {
    std::lock_guard presence(presence_mutex);
    {
      std::lock_guard lock(mutex);
      if (!agent->is_open()) return;  // gone while its session was looked up
      auto& slot = online[agent->mid];
      current = slot;
      slot = agent;
    }
    store.machine_connected(agent->mid, agent->name, agent->user, instance, agent->user ? agent->token_hash : "",
                            utc_now_iso());
  }
  if (current && current != agent) current->close("replaced by a new connection");
  if (elsewhere) tell(elsewhere->instance, Json{{"k", "drop"}, {"mid", agent->mid}});
  std::string who = agent->user ? "用户 " + agent->user->username + " (" + agent->user->tenant_name + ")" : "未登录";
  if (!agent->token_hash.empty() && !agent->user) who += "，令牌无效";
  log_line("机器上线: " + agent->mid + " [" + agent->name + "] " + agent->remote + " " + who);
}

void AgentChannel::Impl::on_close(const Agent* agent) {
  std::vector<Pending> broken;
  {
    std::lock_guard lock(mutex);
    auto it = online.find(agent->mid);
    if (it == online.end() || it->second.get() != agent) return;  // already replaced
    online.erase(it);
    for (auto p = pending.begin(); p != pending.end();) {
      if (p->second.mid == agent->mid && (p->second.responder || !p->second.origin.empty())) {
        broken.push_back(std::move(p->second));
        p = pending.erase(p);
      } else {
        ++p;
      }
    }
  }
  for (auto& b : broken) failed(std::move(b), 504, "机器已断开");
  if (!stopping) {
    in_pool([self = shared_from_this(), mid = agent->mid] {
      std::lock_guard presence(self->presence_mutex);
      {
        std::lock_guard lock(self->mutex);
        if (self->online.count(mid)) return;  // connected again meanwhile
      }
      self->store.machine_disconnected(mid, self->instance, utc_now_iso());
    });
  }
  log_line("机器下线: " + agent->mid);
}

void AgentChannel::Impl::answered(Pending p, Json reply) {
  if (p.responder) {
    if (p.timer) p.timer->cancel();
    p.responder->answer(Reply::json(200, Json{{"reply", std::move(reply)}}));
  } else if (!p.origin.empty()) {
    const std::string origin = p.origin;
    Json m{{"k", "reply"}, {"id", p.origin_id}, {"message", std::move(reply)}};
    in_pool([self = shared_from_this(), origin, m = std::move(m)] { self->tell(origin, m); });
  } else if (auto sender = p.relay_sender.lock()) {
    sender->send(reply);
  }
}

void AgentChannel::Impl::failed(Pending p, int status, const std::string& error) {
  if (p.responder) {
    if (p.timer) p.timer->cancel();
    p.responder->answer(Reply::message(status, error));
  } else if (!p.origin.empty()) {
    const std::string origin = p.origin;
    Json m{{"k", "fail"}, {"id", p.origin_id}, {"error", error}};
    in_pool([self = shared_from_this(), origin, m = std::move(m)] { self->tell(origin, m); });
  } else if (auto sender = p.relay_sender.lock()) {
    sender->send(Json{{"type", "relay_refused"}, {"target", p.mid}, {"error", error}});
  }
}

void AgentChannel::Impl::on_message(const std::shared_ptr<Agent>& agent, Json message) {
  const std::string type = message.contains("type") && message["type"].is_string() ? message["type"].get<std::string>() : "";
  if (type == "relay") {
    in_pool([self = shared_from_this(), agent, message = std::move(message)] { self->relay(agent, message); });
    return;
  }
  if (type == "run_summary") {
    // Kept for the sender's tenant as its session says; a machine without one is ignored.
    in_pool([self = shared_from_this(), agent, message = std::move(message)] {
      if (auto user = self->session_user(agent->token_hash))
        if (!store_run_summary(self->store, *user, agent->mid, message))
          log_line("来自 " + agent->mid + " 的运行摘要无效，已忽略");
    });
    return;
  }
  if (type == "status") {
    // What the machine is doing ("" while idle), shown in the online list.
    const Json& s = message.contains("status") ? message["status"] : Json();
    std::string text = s.is_string() ? cut(text::trim(s.get<std::string>()), kMaxStatusChars) : std::string();
    std::lock_guard lock(mutex);
    agent->status = std::move(text);
    return;
  }
  if (message.contains("_msg_id") && message["_msg_id"].is_string()) {
    std::optional<Pending> hit = take_pending(message["_msg_id"].get<std::string>(), &agent->mid);
    if (hit) {
      message.erase("_msg_id");
      answered(std::move(*hit), std::move(message));
      return;
    }
  }
  log_line("来自 " + agent->mid + " 的消息 " + type + ": " + cut(dump_compact(message), 500));
}

void AgentChannel::Impl::relay(const std::shared_ptr<Agent>& sender, const Json& message) {
  const std::string target = message.contains("target") && message["target"].is_string()
                                 ? text::trim(message["target"].get<std::string>())
                                 : std::string();
  std::string refusal;
  std::shared_ptr<Agent> to;
  std::optional<MachineLocation> remote;
  const std::optional<User> from_user = session_user(sender->token_hash);
  if (!from_user) {
    refusal = "发送方未登录";
  } else if (!from_user->is_admin) {
    refusal = "发送方不是企业管理员";
  } else if (!message.contains("cmd") || !message["cmd"].is_object()) {
    refusal = "cmd 必须是对象";
  } else {
    std::string to_token;
    {
      std::lock_guard lock(mutex);
      if (auto it = online.find(target); it != online.end()) to = it->second;
    }
    if (to) {
      to_token = to->token_hash;
    } else if (store.shared()) {
      remote = store.machine_location(target, alive_since());
      if (remote && remote->instance == instance) remote.reset();
      if (remote) to_token = remote->token_hash;
    }
    if (!to && !remote) {
      refusal = "目标机器不在线";
    } else {
      const std::optional<User> to_user = session_user(to_token);
      if (!to_user || to_user->tenant_id != from_user->tenant_id) refusal = "目标机器不属于本企业";
    }
  }
  if (!refusal.empty()) {
    log_line("拒绝转发 " + sender->mid + " → " + (target.empty() ? "(无目标)" : target) + ": " + refusal);
    sender->send(Json{{"type", "relay_refused"}, {"target", target}, {"error", refusal}});
    return;
  }
  Pending p;
  p.mid = target;
  p.relay_sender = sender;
  const std::string id = add_pending(std::move(p));
  log_line("转发 " + sender->mid + " (" + from_user->username + ") → " + target + ": " +
           cut(dump_compact(message["cmd"]), 200));
  Json cmd{{"type", "relay_cmd"}, {"from", sender->mid}, {"fromName", from_user->username}, {"cmd", message["cmd"]}};
  if (to) {
    cmd["_msg_id"] = id;
    to->send(cmd);
    return;
  }
  if (!store.notify(remote->instance, dump_compact(Json{{"k", "send"}, {"id", id}, {"from", instance},
                                                        {"mid", target}, {"message", cmd}}))) {
    if (auto p2 = take_pending(id)) failed(std::move(*p2), 502, "无法转发到目标机器所在的服务实例");
  }
}

// Every machine gets a close frame (so it reconnects at once to another instance or to this
// one restarted), every waiting operator call an answer, and the machines count as offline.
void AgentChannel::Impl::shut_down() {
  stopping = true;
  stop_heartbeat();
  std::vector<std::shared_ptr<Agent>> agents;
  std::vector<Pending> waiting;
  {
    std::lock_guard lock(mutex);
    for (auto& [mid, a] : online) agents.push_back(a);
    for (auto& [id, p] : pending)
      if (p.responder || !p.origin.empty()) waiting.push_back(std::move(p));
    pending.clear();
  }
  for (auto& p : waiting) failed(std::move(p), 503, "服务正在停止");
  for (auto& a : agents) a->close("service stopping");
  try {
    store.remove_instance(instance, utc_now_iso());
  } catch (const std::exception& e) {
    log_line(std::string("无法记录机器下线: ") + e.what());
  }
  log_line("服务停止，已通知 " + std::to_string(agents.size()) + " 台机器");
}

AgentChannel::AgentChannel(Store& store, AgentChannelOptions options)
    : impl_(std::make_shared<Impl>(store, options)) {
  store.touch_instance(impl_->instance, now_seconds());
  impl_->start_heartbeat();
  if (store.shared()) {
    store.listen(impl_->instance, [weak = std::weak_ptr<Impl>(impl_)](const std::string& text) {
      if (auto self = weak.lock()) self->on_bus(text);
    });
  }
}

AgentChannel::~AgentChannel() {
  impl_->stopping = true;
  impl_->stop_heartbeat();
  impl_->pool.join();
}

void AgentChannel::drop_agents() {
  std::map<std::string, std::shared_ptr<Agent>> online;
  {
    std::lock_guard lock(impl_->mutex);
    online.swap(impl_->online);
  }
  // The agents end here, outside the lock.
}

void AgentChannel::accept(std::unique_ptr<UpgradeRequest> upgrade) {
  std::make_shared<Agent>(impl_, std::move(upgrade))->start();
}

UpgradeHandler AgentChannel::upgrade_handler() {
  return [this](std::unique_ptr<UpgradeRequest> up) { accept(std::move(up)); };
}

ShutdownHook AgentChannel::shutdown_hook() {
  return ShutdownHook{[impl = impl_] { impl->shut_down(); },
                      [impl = impl_] { return impl->open_connections.load() == 0; }};
}

namespace {

// A JSON string literal; plain ASCII is copied as is (the common case for machine names),
// anything else goes through the JSON library, invalid UTF-8 replaced.
void append_json_string(std::string& out, const std::string& v) {
  bool plain = true;
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  if (plain) {
    out += '"';
    out += v;
    out += '"';
  } else {
    out += Json(v).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

// Written as text directly: building 10,000 JSON objects first took most of the time.
std::string AgentChannel::machines(long long tenant_id) {
  const std::vector<MachineRow> rows = impl_->store.tenant_machines(
      tenant_id, now_seconds(), impl_->options.session_max_age_seconds, impl_->alive_since());
  // Statuses are known for the machines connected to this instance.
  std::map<std::string, std::string> statuses;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [mid, agent] : impl_->online)
      if (!agent->status.empty()) statuses.emplace(mid, agent->status);
  }
  // The outcome of each machine's last run.
  std::map<std::string, std::string> last_run;
  for (const RunRow& r : impl_->store.last_runs(tenant_id)) last_run[r.mid] = dump_compact(run_json(r));
  std::string out = "[";
  out.reserve(rows.size() * 120 + 2);
  for (int pass = 0; pass < 2; ++pass) {  // online ones first
    for (const MachineRow& r : rows) {
      const bool on = r.connected && !r.online_user.empty();
      if (on != (pass == 0)) continue;
      if (out.size() > 1) out += ',';
      out += "{\"id\":";
      append_json_string(out, r.mid);
      out += ",\"name\":";
      append_json_string(out, r.name.empty() ? r.mid : r.name);
      if (on) {
        const auto st = statuses.find(r.mid);
        out += ",\"online\":true,\"status\":";
        append_json_string(out, st == statuses.end() ? std::string() : st->second);
      } else {
        out += r.connected ? ",\"online\":false,\"status\":\"未登录\"" : ",\"online\":false,\"status\":\"离线\"";
      }
      out += ",\"user\":";
      append_json_string(out, on ? r.online_user : r.username);
      out += ",\"lastSeen\":";
      append_json_string(out, r.last_seen);
      const auto run = last_run.find(r.mid);
      out += ",\"lastRun\":";
      out += run == last_run.end() ? std::string("null") : run->second;
      out += '}';
    }
  }
  out += ']';
  return out;
}

Reply AgentChannel::operator_send(const User& admin, const Json& body, std::shared_ptr<Responder> responder) {
  const std::string mid = member_text(body, "mid", true);
  if (mid.empty()) return Reply::message(400, "缺少 mid");
  if (!body.contains("message") || !body["message"].is_object()) return Reply::message(400, "message 必须是 JSON 对象");
  Json message = body["message"];
  if (!message.contains("type") || !message["type"].is_string()) return Reply::message(400, "message 缺少 type");
  if (impl_->stopping) return Reply::message(503, "服务正在停止");

  std::shared_ptr<Agent> to;
  {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->online.find(mid); it != impl_->online.end()) to = it->second;
  }
  std::optional<MachineLocation> remote;
  std::string to_token;
  if (to) {
    to_token = to->token_hash;
  } else if (impl_->store.shared()) {
    remote = impl_->store.machine_location(mid, impl_->alive_since());
    if (remote && remote->instance == impl_->instance) remote.reset();
    if (remote) to_token = remote->token_hash;
  }
  if (!to && !remote) return Reply::message(404, "机器不在线");
  const std::optional<User> to_user = impl_->session_user(to_token);
  if (!to_user || to_user->tenant_id != admin.tenant_id) return Reply::message(403, "该机器未登录到本企业");

  if (message["type"] == "relay_cmd") {
    // The sender of a relayed command is the administrator making this call.
    message["from"] = "";
    message["fromName"] = admin.username;
  }
  // The call is answered when the reply, the time-out, a disconnect or the shutdown comes;
  // no thread waits for it meanwhile.
  Impl::Pending p;
  p.mid = mid;
  p.responder = responder;
  p.timer = std::make_shared<net::steady_timer>(impl_->pool, impl_->options.reply_timeout);
  auto timer = p.timer;
  const std::string id = impl_->add_pending(std::move(p));
  timer->async_wait([weak = std::weak_ptr<Impl>(impl_), id](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    if (std::optional<Impl::Pending> late = self->take_pending(id))
      late->responder->answer(Reply::message(504, "机器在 " + std::to_string(self->options.reply_timeout.count() / 1000) +
                                                      " 秒内没有回复"));
  });
  log_line("管理员 " + admin.username + " 发送到 " + mid + ": " + cut(dump_compact(body["message"]), 200));
  if (to) {
    message["_msg_id"] = id;
    to->send(message);
  } else if (!impl_->store.notify(remote->instance, dump_compact(Json{{"k", "send"}, {"id", id},
                                                                       {"from", impl_->instance}, {"mid", mid},
                                                                       {"message", message}}))) {
    if (auto p2 = impl_->take_pending(id)) {
      p2->timer->cancel();
      return Reply::message(502, "无法转发到目标机器所在的服务实例（消息过大或数据库不可用）");
    }
  }
  return Reply::later();
}

}  // namespace zelvo::service
