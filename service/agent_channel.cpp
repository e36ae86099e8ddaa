#include "agent_channel.hpp"

#include "api_common.hpp"
#include "core/text.hpp"
#include "crypto.hpp"
#include "server_upgrade.hpp"

#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <future>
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

std::string cut(const std::string& s, std::size_t n) {
  return text::length(s) > n ? text::prefix(s, n) + "…" : s;
}

class Agent;

}  // namespace

struct AgentChannel::Impl : std::enable_shared_from_this<AgentChannel::Impl> {
  Store& store;
  AgentChannelOptions options;

  struct Known {
    std::string name;
    long long tenant_id = 0;
    std::string username;
    std::string last_seen;
  };
  struct Pending {
    std::string mid;                            // the machine expected to answer
    std::shared_ptr<std::promise<Json>> reply;  // an operator call waiting for it
    std::weak_ptr<Agent> relay_sender;          // or the machine that relayed the command
    std::chrono::steady_clock::time_point since;
  };

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Agent>> online;  // by machine identifier
  std::map<std::string, Known> known;
  std::map<std::string, Pending> pending;  // by _msg_id

  Impl(Store& s, AgentChannelOptions o) : store(s), options(o) {}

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
      if (!it->second.reply && now - it->second.since > std::chrono::minutes(1))
        it = pending.erase(it);
      else
        ++it;
    }
    p.since = now;
    pending.emplace(id, std::move(p));
    return id;
  }

  void on_open(const std::shared_ptr<Agent>& agent);
  void on_close(const Agent* agent);
  void on_message(const std::shared_ptr<Agent>& agent, Json message);
  void relay(const std::shared_ptr<Agent>& sender, const Json& message);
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

  void close(const std::string& reason) {
    net::post(ws_.get_executor(), [self = shared_from_this(), reason] {
      if (!self->open_ || self->closing_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_reason(websocket::close_code::going_away, reason),
                            [self](beast::error_code) {});
    });
  }

  std::string mid, name, token_hash, remote;
  std::optional<User> user;  // as of the upgrade

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open_ = false;
        self->channel_->on_close(self.get());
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
  bool open_ = false;
  bool closing_ = false;
};

}  // namespace

void AgentChannel::Impl::on_open(const std::shared_ptr<Agent>& agent) {
  agent->user = session_user(agent->token_hash);
  std::shared_ptr<Agent> replaced;
  {
    std::lock_guard lock(mutex);
    auto& slot = online[agent->mid];
    replaced = slot;
    slot = agent;
    if (agent->user) {
      Known& k = known[agent->mid];
      k.name = agent->name;
      k.tenant_id = agent->user->tenant_id;
      k.username = agent->user->username;
      k.last_seen = utc_now_iso();
    } else if (auto it = known.find(agent->mid); it != known.end()) {
      it->second.name = agent->name;
      it->second.last_seen = utc_now_iso();
    }
  }
  if (replaced) replaced->close("replaced by a new connection");
  std::string who = agent->user ? "用户 " + agent->user->username + " (" + agent->user->tenant_name + ")" : "未登录";
  if (!agent->token_hash.empty() && !agent->user) who += "，令牌无效";
  log_line("机器上线: " + agent->mid + " [" + agent->name + "] " + agent->remote + " " + who);
}

void AgentChannel::Impl::on_close(const Agent* agent) {
  std::vector<std::shared_ptr<std::promise<Json>>> broken;
  {
    std::lock_guard lock(mutex);
    auto it = online.find(agent->mid);
    if (it == online.end() || it->second.get() != agent) return;  // already replaced
    online.erase(it);
    if (auto k = known.find(agent->mid); k != known.end()) k->second.last_seen = utc_now_iso();
    for (auto p = pending.begin(); p != pending.end();) {
      if (p->second.mid == agent->mid && p->second.reply) {
        broken.push_back(p->second.reply);
        p = pending.erase(p);
      } else {
        ++p;
      }
    }
  }
  for (auto& b : broken) b->set_exception(std::make_exception_ptr(std::runtime_error("机器已断开")));
  log_line("机器下线: " + agent->mid);
}

void AgentChannel::Impl::on_message(const std::shared_ptr<Agent>& agent, Json message) {
  const std::string type = message.contains("type") && message["type"].is_string() ? message["type"].get<std::string>() : "";
  if (type == "relay") return relay(agent, message);
  if (message.contains("_msg_id") && message["_msg_id"].is_string()) {
    const std::string id = message["_msg_id"].get<std::string>();
    std::optional<Pending> hit;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(id);
      if (it != pending.end() && it->second.mid == agent->mid) {
        hit = std::move(it->second);
        pending.erase(it);
      }
    }
    if (hit) {
      message.erase("_msg_id");
      if (hit->reply) {
        hit->reply->set_value(std::move(message));
      } else if (auto sender = hit->relay_sender.lock()) {
        sender->send(message);
      }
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
  const std::optional<User> from_user = session_user(sender->token_hash);
  if (!from_user) {
    refusal = "发送方未登录";
  } else if (!from_user->is_admin) {
    refusal = "发送方不是企业管理员";
  } else if (!message.contains("cmd") || !message["cmd"].is_object()) {
    refusal = "cmd 必须是对象";
  } else {
    {
      std::lock_guard lock(mutex);
      if (auto it = online.find(target); it != online.end()) to = it->second;
    }
    if (!to) {
      refusal = "目标机器不在线";
    } else {
      const std::optional<User> to_user = session_user(to->token_hash);
      if (!to_user || to_user->tenant_id != from_user->tenant_id) refusal = "目标机器不属于本企业";
    }
  }
  if (!refusal.empty()) {
    log_line("拒绝转发 " + sender->mid + " → " + (target.empty() ? "(无目标)" : target) + ": " + refusal);
    sender->send(Json{{"type", "relay_refused"}, {"target", target}, {"error", refusal}});
    return;
  }
  Pending p;
  p.mid = to->mid;
  p.relay_sender = sender;
  const std::string id = add_pending(std::move(p));
  log_line("转发 " + sender->mid + " (" + from_user->username + ") → " + to->mid + ": " +
           cut(dump_compact(message["cmd"]), 200));
  to->send(Json{{"type", "relay_cmd"},
                {"from", sender->mid},
                {"fromName", from_user->username},
                {"cmd", message["cmd"]},
                {"_msg_id", id}});
}

AgentChannel::AgentChannel(Store& store, AgentChannelOptions options)
    : impl_(std::make_shared<Impl>(store, options)) {}

AgentChannel::~AgentChannel() = default;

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

Json AgentChannel::machines(long long tenant_id) {
  struct Row {
    std::string id;
    Impl::Known k;
    std::string token_hash;
    bool connected = false;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [mid, k] : impl_->known) {
      if (k.tenant_id != tenant_id) continue;
      Row r{mid, k, {}, false};
      if (auto it = impl_->online.find(mid); it != impl_->online.end()) {
        r.connected = true;
        r.token_hash = it->second->token_hash;
      }
      rows.push_back(std::move(r));
    }
  }
  Json online = Json::array(), offline = Json::array();
  for (const Row& r : rows) {
    const std::optional<User> u = r.connected ? impl_->session_user(r.token_hash) : std::nullopt;
    const bool on = u && u->tenant_id == tenant_id;
    Json m{{"id", r.id},
           {"name", r.k.name.empty() ? r.id : r.k.name},
           {"online", on},
           {"status", on ? "" : r.connected ? "未登录" : "离线"},
           {"user", on ? u->username : r.k.username},
           {"lastSeen", r.k.last_seen}};
    (on ? online : offline).push_back(std::move(m));
  }
  for (auto& m : offline) online.push_back(std::move(m));
  return online;
}

Reply AgentChannel::operator_send(const User& admin, const Json& body) {
  const std::string mid = member_text(body, "mid", true);
  if (mid.empty()) return Reply::message(400, "缺少 mid");
  if (!body.contains("message") || !body["message"].is_object()) return Reply::message(400, "message 必须是 JSON 对象");
  Json message = body["message"];
  if (!message.contains("type") || !message["type"].is_string()) return Reply::message(400, "message 缺少 type");

  std::shared_ptr<Agent> to;
  {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->online.find(mid); it != impl_->online.end()) to = it->second;
  }
  if (!to) return Reply::message(404, "机器不在线");
  const std::optional<User> to_user = impl_->session_user(to->token_hash);
  if (!to_user || to_user->tenant_id != admin.tenant_id) return Reply::message(403, "该机器未登录到本企业");

  if (message["type"] == "relay_cmd") {
    // The sender of a relayed command is the administrator making this call.
    message["from"] = "";
    message["fromName"] = admin.username;
  }
  Impl::Pending p;
  p.mid = mid;
  p.reply = std::make_shared<std::promise<Json>>();
  std::future<Json> reply = p.reply->get_future();
  const std::string id = impl_->add_pending(std::move(p));
  message["_msg_id"] = id;
  log_line("管理员 " + admin.username + " 发送到 " + mid + ": " + cut(dump_compact(body["message"]), 200));
  to->send(message);
  if (reply.wait_for(impl_->options.reply_timeout) != std::future_status::ready) {
    std::lock_guard lock(impl_->mutex);
    impl_->pending.erase(id);
    return Reply::message(504, "机器在 " + std::to_string(impl_->options.reply_timeout.count() / 1000) +
                                   " 秒内没有回复");
  }
  try {
    return Reply::json(200, Json{{"reply", reply.get()}});
  } catch (const std::exception& e) {
    return Reply::message(504, e.what());
  }
}

}  // namespace zelvo::service
