#include "agent_channel.hpp"
#include "run_summaries.hpp"

#include "api_common.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "crypto.hpp"
#include "server_upgrade.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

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
// NOTIFY carries at most 8000 bytes; messages between instances are packed into arrays below that.
constexpr std::size_t kMaxBusBytes = 7900;

std::string cut(const std::string& s, std::size_t n) {
  return text::length(s) > n ? text::prefix(s, n) + "…" : s;
}

bool has_control_chars(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A message between instances: one object, or an array of them.
std::vector<Json> parse_bus(const std::string& text, int max_depth, std::string* error) {
  Json value;
  try {
    value = Json::parse(text, [max_depth](int depth, Json::parse_event_t, Json&) {
      if (depth > max_depth + 1) throw std::length_error("JSON 嵌套过深");
      return true;
    });
  } catch (const std::exception& e) {
    *error = e.what();
    return {};
  }
  std::vector<Json> out;
  if (value.is_object()) out.push_back(std::move(value));
  else if (value.is_array())
    for (Json& m : value)
      if (m.is_object()) out.push_back(std::move(m));
  if (out.empty()) *error = "不是 JSON 对象";
  return out;
}

class Agent;

}  // namespace

struct AgentChannel::Impl : std::enable_shared_from_this<AgentChannel::Impl> {
  Store& store;
  AgentChannelOptions options;
  const std::string instance = random_hex(8);  // this process among those sharing the store
  // Store work, messages to other instances and timers run here, never on the I/O threads.
  net::thread_pool pool{8};
  std::mutex heartbeat_mutex;  // the timer is re-armed and cancelled from pool threads
  std::optional<net::steady_timer> heartbeat;

  // A command sent to a machine and what to do with its answer.
  struct Pending {
    std::string mid;                               // the machine expected to answer
    std::shared_ptr<Responder> responder;          // an operator call waiting for it
    std::weak_ptr<Agent> relay_sender;             // or the machine that relayed the command
    std::string origin, origin_id;                 // or another instance that forwarded it
  };

  // A machine connected to another instance, as that instance announced it.
  struct RemoteMachine {
    std::string instance;
    long long tenant_id = 0;  // 0: connected without a session
    std::string username, token_hash;
  };

  // Where a command for a machine goes: a connection here, or the instance holding it.
  struct Location {
    std::shared_ptr<Agent> local;
    std::string instance;
    std::string token_hash;
  };

  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Agent>> online;  // by machine identifier, this instance
  std::unordered_map<std::string, RemoteMachine> remote;           // by machine identifier, other instances
  std::map<std::string, std::chrono::steady_clock::time_point> instances_heard;  // last message of each
  std::unordered_map<std::string, long long> owners;         // machine -> tenant, as claimed
  std::map<std::string, Pending> pending;                    // by _msg_id
  // When each pending command runs out: an operator call after the reply time-out (answered
  // 504), anything else after a minute (forgotten). One timer on the pool serves them all,
  // so a call that is answered leaves nothing to cancel; an entry whose command was
  // answered meanwhile is skipped.
  std::mutex expiry_mutex;
  std::multimap<std::chrono::steady_clock::time_point, std::string> expiry;  // under expiry_mutex
  std::optional<net::steady_timer> expiry_timer;                            // under expiry_mutex
  std::optional<std::chrono::steady_clock::time_point> expiry_armed;        // under expiry_mutex
  // The known machines of each tenant for the online list, kept in memory: loaded from the
  // store at a tenant's first list, then kept up to date by this instance's own presence
  // changes and the other instances' announcements (the store's writes may lag).
  struct Known {
    std::string name, username, last_seen;
    // A connection the store had at another instance when loaded, while that instance is
    // not heard from yet.
    std::string stored_instance, stored_token;
  };
  // The last list written, reused while nothing it was made of has changed.
  struct ListSnapshot {
    std::uint64_t generation = 0;
    bool store_fresh = false;
    std::vector<std::string> heard;                        // instances heard from recently
    std::unordered_map<std::string, std::string> good;     // good sessions: token hash -> user
    std::map<std::string, std::string> last_run;           // machine -> its last run as JSON
    std::shared_ptr<const std::string> text;
  };
  struct TenantMachines {
    bool loaded = false;
    std::chrono::steady_clock::time_point loaded_at;
    std::map<std::string, Known> machines;  // by machine identifier
    ListSnapshot snapshot;
  };
  std::unordered_map<long long, TenantMachines> known;  // by tenant, under `mutex`
  // Counts the changes of what the online list shows (connections, announcements, status).
  std::uint64_t list_generation = 1;  // under `mutex`
  std::atomic<int> open_connections{0};
  std::atomic<bool> stopping{false};

  // Presence writes to the store, latest state per machine, written by one drain at a time
  // so that a reconnect's "connected" is never overwritten by an older "disconnected".
  struct PresenceChange {
    bool connected = false;
    std::string name, token_hash;
    std::optional<User> user;
  };
  // Connections waiting for admission, taken in batches by one drain at a time: a burst of
  // connects shares its session lookups and records its new machines in one transaction.
  std::mutex admit_mutex;
  std::vector<std::shared_ptr<Agent>> admit_queue;
  bool admit_draining = false;

  std::mutex presence_mutex;
  std::map<std::string, PresenceChange> presence_queue;
  bool presence_draining = false;

  // Messages to other instances ("*": all of them), packed per destination into one
  // notification while the previous one is on its way.
  struct BusMessage {
    std::string text;
    std::function<void(bool)> sent;  // told whether it went out
  };
  std::mutex bus_mutex;
  std::map<std::string, std::deque<BusMessage>> bus_queue;
  std::set<std::string> bus_draining;
  std::map<std::string, std::function<void()>> bus_syncs;  // under bus_mutex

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
    const auto deadline = std::chrono::steady_clock::now() +
                          (p.responder ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             options.reply_timeout)
                                       : std::chrono::steady_clock::duration(std::chrono::minutes(1)));
    {
      std::lock_guard lock(mutex);
      pending.emplace(id, std::move(p));
    }
    std::lock_guard lock(expiry_mutex);
    expiry.emplace(deadline, id);
    if (!expiry_armed || deadline < *expiry_armed) arm_expiry(deadline);
    return id;
  }
  void arm_expiry(std::chrono::steady_clock::time_point at);  // under expiry_mutex
  void expire();
  void stop_expiry() {
    std::lock_guard lock(expiry_mutex);
    if (expiry_timer) expiry_timer->cancel();
    expiry_armed.reset();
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

  // Under `mutex`: whether an instance was heard from recently enough to count as alive.
  bool heard_recently(const std::string& other) const {
    const auto it = instances_heard.find(other);
    return it != instances_heard.end() &&
           std::chrono::steady_clock::now() - it->second < std::chrono::seconds(options.instance_stale_seconds);
  }

  void start_heartbeat();
  void stop_heartbeat() {
    std::lock_guard lock(heartbeat_mutex);
    if (heartbeat) heartbeat->cancel();
  }
  void post_bus(const std::string& to, const Json& message, std::function<void(bool)> sent = {});
  void drain_bus(const std::string& to);
  void tell(const std::string& to_instance, const Json& message) { post_bus(to_instance, message); }
  void after_bus_caught_up(std::function<void()> then);
  void on_bus(const std::string& text);
  void on_bus_message(const Json& m);
  void admit(const std::shared_ptr<Agent>& agent);
  void drain_admissions();
  void admit_batch(const std::vector<std::shared_ptr<Agent>>& batch);
  void admit_now(const std::shared_ptr<Agent>& agent, long long owner);
  void refuse(Agent& agent, const std::string& why, const char* reason);
  long long tenant_of(const std::string& mid) const;
  void note_seen(long long tenant, const std::string& mid, const std::string* name, const std::string* username);
  bool signed_in_elsewhere(const std::string& mid);
  Json announcement(const Agent& agent) const;
  void queue_presence(const std::string& mid, PresenceChange change);
  void drain_presence();
  std::vector<Pending> detach(const std::string& mid, const Agent* agent);
  void on_close(const Agent* agent);
  void on_message(const std::shared_ptr<Agent>& agent, Json message);
  std::optional<Location> locate(const std::string& mid);
  void answered(Pending p, Json reply);
  void failed(Pending p, int status, const std::string& error);
  void relay(const std::shared_ptr<Agent>& sender, const Json& message, bool caught_up = false);
  Reply send_command(const User& admin, const std::string& mid, Json message, std::shared_ptr<Responder> responder,
                     bool caught_up);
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
      if (!token.empty()) token_hash = digest::sha256_hex(token);
    }
    beast::error_code ec;
    const auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string();
  }

  // The upgrade is answered only after the channel has admitted (or refused) the machine.
  void start() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(channel_->options.max_message_bytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "zelvo-service"); }));
    channel_->admit(shared_from_this());
  }

  // Answers the upgrade; a close asked for before is carried out right after it.
  void accept() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.async_accept(self->request_, [self](beast::error_code ec) {
        if (ec) {
          log_line("升级失败 " + self->remote + ": " + ec.message());
          self->gone_ = true;
          self->channel_->on_close(self.get());
          return;
        }
        if (self->close_after_accept_) {
          self->closing_ = true;
          self->ws_.async_close(*self->close_after_accept_, [self](beast::error_code) { self->gone_ = true; });
          return;
        }
        self->open_ = true;
        ++self->channel_->open_connections;
        if (!self->outbox_.empty()) self->write_next();
        self->read();
      });
    });
  }

  // Any thread: queued onto the connection's strand; sent once the upgrade is answered.
  void send(const Json& message) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = dump_compact(message)]() mutable {
      if (self->gone_ || self->closing_) return;
      self->outbox_.push_back(std::move(text));
      if (self->open_ && self->outbox_.size() == 1) self->write_next();
    });
  }

  void close(const std::string& reason, websocket::close_code code = websocket::close_code::going_away) {
    net::post(ws_.get_executor(), [self = shared_from_this(), reason, code] {
      if (self->gone_ || self->closing_) return;
      if (!self->open_) {
        if (!self->close_after_accept_) self->close_after_accept_ = websocket::close_reason(code, reason);
        return;
      }
      self->closing_ = true;
      self->ws_.async_close(websocket::close_reason(code, reason), [self](beast::error_code) {});
    });
  }

  std::string mid, name, token_hash, remote;
  std::optional<User> user;  // as of the upgrade
  std::string status;        // what the client last reported; under the channel's mutex

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open_ = false;
        self->gone_ = true;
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
  // On the strand: open_ once the upgrade is answered, gone_ once the connection ended.
  bool open_ = false;
  bool gone_ = false;
  bool closing_ = false;
  std::optional<websocket::close_reason> close_after_accept_;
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
    if (self->store.shared()) self->post_bus("*", Json{{"k", "beat"}, {"from", self->instance}});
    self->start_heartbeat();
  });
}

void AgentChannel::Impl::arm_expiry(std::chrono::steady_clock::time_point at) {
  if (stopping) return;
  if (!expiry_timer) expiry_timer.emplace(pool);
  expiry_armed = at;
  expiry_timer->expires_at(at);  // cancels an earlier wait, which then does nothing
  expiry_timer->async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->expire();
  });
}

void AgentChannel::Impl::expire() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> due;
  {
    std::lock_guard lock(expiry_mutex);
    expiry_armed.reset();
    const auto end = expiry.upper_bound(now);
    for (auto it = expiry.begin(); it != end; ++it) due.push_back(std::move(it->second));
    expiry.erase(expiry.begin(), end);
    // Entries close together are taken in one turn rather than one wake each.
    if (!expiry.empty()) arm_expiry(std::max(expiry.begin()->first, now + std::chrono::milliseconds(20)));
  }
  const std::string late = "机器在 " + std::to_string(options.reply_timeout.count() / 1000) + " 秒内没有回复";
  for (const std::string& id : due)
    if (std::optional<Pending> p = take_pending(id); p && p->responder) p->responder->answer(Reply::message(504, late));
}

void AgentChannel::Impl::post_bus(const std::string& to, const Json& message, std::function<void(bool)> sent) {
  BusMessage m{dump_compact(message), std::move(sent)};
  if (m.text.size() > kMaxBusBytes) {
    log_line("实例消息过大，无法发送到 " + to);
    if (m.sent) m.sent(false);
    return;
  }
  {
    std::lock_guard lock(bus_mutex);
    bus_queue[to].push_back(std::move(m));
    if (!bus_draining.insert(to).second) return;  // the running drain takes it along
  }
  in_pool([self = shared_from_this(), to] { self->drain_bus(to); });
}

void AgentChannel::Impl::drain_bus(const std::string& to) {
  for (;;) {
    std::vector<BusMessage> batch;
    std::string text = "[";
    {
      std::lock_guard lock(bus_mutex);
      auto& q = bus_queue[to];
      while (!q.empty() && text.size() + q.front().text.size() + 2 <= kMaxBusBytes) {
        if (text.size() > 1) text += ',';
        text += q.front().text;
        batch.push_back(std::move(q.front()));
        q.pop_front();
      }
      if (batch.empty()) {
        bus_queue.erase(to);
        bus_draining.erase(to);
        return;
      }
    }
    text += ']';
    bool ok = false;
    try {
      ok = to == "*" ? store.broadcast(text) : store.notify(to, text);
    } catch (const std::exception& e) {
      log_line(std::string("实例消息发送出错: ") + e.what());
    }
    if (!ok) log_line("无法通知实例 " + (to == "*" ? std::string("（全部）") : to));
    for (auto& m : batch) {
      if (!m.sent) continue;
      try {
        m.sent(ok);
      } catch (const std::exception& e) {
        log_line(std::string("后台处理出错: ") + e.what());
      }
    }
  }
}

// Runs `then` once every message that other instances committed before now has arrived:
// the database delivers notifications in commit order, so a note to ourselves comes back
// after them. A machine that connected elsewhere and was told so is known by then.
void AgentChannel::Impl::after_bus_caught_up(std::function<void()> then) {
  const std::string id = random_hex(8);
  {
    std::lock_guard lock(bus_mutex);
    bus_syncs.emplace(id, std::move(then));
  }
  post_bus(instance, Json{{"k", "sync"}, {"id", id}}, [self = shared_from_this(), id](bool ok) {
    if (ok) return;
    std::function<void()> now;
    {
      std::lock_guard lock(self->bus_mutex);
      if (auto it = self->bus_syncs.find(id); it != self->bus_syncs.end()) {
        now = std::move(it->second);
        self->bus_syncs.erase(it);
      }
    }
    if (now) now();
  });
}

void AgentChannel::Impl::on_bus(const std::string& text) {
  std::string error;
  const std::vector<Json> messages = parse_bus(text, options.max_json_depth, &error);
  if (messages.empty()) return log_line("忽略无效的实例消息: " + error);
  for (const Json& m : messages) {
    try {
      on_bus_message(m);
    } catch (const std::exception& e) {
      log_line(std::string("处理实例消息出错: ") + e.what());
    }
  }
}

// A message from another instance: a command for one of our machines, the answer to one we
// forwarded, or news of the machines connected to it.
void AgentChannel::Impl::on_bus_message(const Json& m) {
  const std::string kind = member_text(m, "k", false);
  const std::string id = member_text(m, "id", false);
  const std::string mid = member_text(m, "mid", false);
  const std::string from = member_text(m, "from", false);
  if (kind == "sync") {
    std::function<void()> then;
    {
      std::lock_guard lock(bus_mutex);
      if (auto it = bus_syncs.find(id); it != bus_syncs.end()) {
        then = std::move(it->second);
        bus_syncs.erase(it);
      }
    }
    if (then) in_pool(std::move(then));
    return;
  }
  if (from == instance) return;  // our own broadcast
  if (!from.empty()) {
    std::lock_guard lock(mutex);
    if (kind == "bye") instances_heard.erase(from);
    else instances_heard[from] = std::chrono::steady_clock::now();
  }
  if (kind == "send") {
    std::shared_ptr<Agent> to;
    {
      std::lock_guard lock(mutex);
      if (auto it = online.find(mid); it != online.end()) to = it->second;
    }
    if (!to || !m.contains("message") || !m["message"].is_object()) {
      tell(from, Json{{"k", "fail"}, {"id", id}, {"status", 404}, {"error", "机器不在线"}});
      return;
    }
    Pending p;
    p.mid = mid;
    p.origin = from;
    p.origin_id = id;
    Json message = m["message"];
    message["_msg_id"] = add_pending(std::move(p));
    to->send(message);
  } else if (kind == "reply" || kind == "fail") {
    std::optional<Pending> p = take_pending(id);
    if (!p) return;
    if (kind == "reply") {
      answered(std::move(*p), m.contains("message") ? m["message"] : Json::object());
    } else {
      const std::optional<long long> status = member_int(m, "status");
      failed(std::move(*p), status && *status >= 400 && *status < 600 ? static_cast<int>(*status) : 504,
             member_text(m, "error", false));
    }
  } else if (kind == "here" || kind == "held") {
    // A machine connected to that instance ("here": just now, so a connection of it here is
    // an older one; "held": a connection it already had when this instance asked).
    RemoteMachine r;
    r.instance = from;
    r.tenant_id = member_int(m, "t").value_or(0);
    r.username = member_text(m, "u", false);
    r.token_hash = member_text(m, "h", false);
    std::shared_ptr<Agent> old;
    std::vector<Pending> broken;
    {
      std::lock_guard lock(mutex);
      const auto it = online.find(mid);
      if (kind == "held" && it != online.end()) return;
      const auto n = m.find("n");
      const std::string name = n != m.end() && n->is_string() ? n->get<std::string>() : std::string();
      note_seen(r.tenant_id ? r.tenant_id : tenant_of(mid), mid, n != m.end() ? &name : nullptr,
                r.tenant_id ? &r.username : nullptr);
      remote[mid] = std::move(r);
      if (it != online.end()) old = it->second;
    }
    if (old) {
      broken = detach(mid, old.get());
      old->close("replaced by a new connection");
      log_line("机器 " + mid + " 已在实例 " + from + " 重新连接，关闭本实例上的旧连接");
    }
    for (auto& b : broken) failed(std::move(b), 504, "机器已断开");
  } else if (kind == "gone") {
    std::lock_guard lock(mutex);
    if (auto it = remote.find(mid); it != remote.end() && it->second.instance == from) {
      note_seen(it->second.tenant_id ? it->second.tenant_id : tenant_of(mid), mid, nullptr, nullptr);
      remote.erase(it);
    }
  } else if (kind == "bye") {
    std::lock_guard lock(mutex);
    for (auto it = remote.begin(); it != remote.end();) {
      if (it->second.instance != from) {
        ++it;
        continue;
      }
      note_seen(it->second.tenant_id ? it->second.tenant_id : tenant_of(it->first), it->first, nullptr, nullptr);
      it = remote.erase(it);
    }
  } else if (kind == "who") {
    // A new instance asks which machines we hold.
    std::vector<Json> here;
    {
      std::lock_guard lock(mutex);
      for (const auto& [m_id, agent] : online) here.push_back(announcement(*agent));
    }
    for (Json& h : here) {
      h["k"] = "held";
      tell(from, h);
    }
  }
}

Json AgentChannel::Impl::announcement(const Agent& agent) const {
  return Json{{"k", "here"},
              {"from", instance},
              {"mid", agent.mid},
              {"n", agent.name},
              {"t", agent.user ? agent.user->tenant_id : 0},
              {"u", agent.user ? agent.user->username : std::string()},
              {"h", agent.user ? agent.token_hash : std::string()}};
}

void AgentChannel::Impl::admit(const std::shared_ptr<Agent>& agent) {
  // The session lookup and the ownership check wait on the store: not on an I/O thread.
  {
    std::lock_guard lock(admit_mutex);
    admit_queue.push_back(agent);
    if (admit_draining) return;  // the running drain takes it along
    admit_draining = true;
  }
  in_pool([self = shared_from_this()] { self->drain_admissions(); });
}

void AgentChannel::Impl::drain_admissions() {
  for (;;) {
    std::vector<std::shared_ptr<Agent>> batch;
    {
      std::lock_guard lock(admit_mutex);
      if (admit_queue.empty()) {
        admit_draining = false;
        return;
      }
      batch.swap(admit_queue);
    }
    // In batches of up to 200, so that the first machines of a burst are not kept waiting.
    for (std::size_t from = 0; from < batch.size(); from += 200) {
      const std::size_t to = std::min(batch.size(), from + 200);
      admit_batch(std::vector<std::shared_ptr<Agent>>(batch.begin() + static_cast<std::ptrdiff_t>(from),
                                                      batch.begin() + static_cast<std::ptrdiff_t>(to)));
    }
  }
}

// The connection is closed with 1008 right after its upgrade is answered.
void AgentChannel::Impl::refuse(Agent& agent, const std::string& why, const char* reason) {
  log_line("拒绝连接 " + cut(agent.mid, 64) + " " + agent.remote + ": " + why);
  agent.close(reason, websocket::close_code::policy_error);
  agent.accept();
}

void AgentChannel::Impl::admit_batch(const std::vector<std::shared_ptr<Agent>>& batch) {
  std::vector<std::shared_ptr<Agent>> admitted;
  std::vector<long long> owner;  // per admitted agent; 0 without a session
  try {
    std::unordered_map<std::string, std::optional<User>> sessions;  // by token hash, once per batch
    std::vector<MachineClaim> claims;
    std::unordered_map<std::string, std::size_t> claimed;  // machine -> index in claims
    for (const auto& agent : batch) {
      if (stopping) {
        agent->close("service stopping");
        agent->accept();
        continue;
      }
      if (agent->mid.empty()) {
        refuse(*agent, "缺少 mid", "missing mid");
        continue;
      }
      if (agent->mid.size() > options.max_mid_bytes || has_control_chars(agent->mid)) {
        refuse(*agent, "mid 无效（最长 " + std::to_string(options.max_mid_bytes) + " 字节，不含控制字符）", "invalid mid");
        continue;
      }
      agent->name = text::prefix(text::make_valid_utf8(agent->name), options.max_name_chars);
      if (has_control_chars(agent->name)) agent->name.clear();
      if (!agent->token_hash.empty()) {
        auto it = sessions.find(agent->token_hash);
        if (it == sessions.end()) it = sessions.emplace(agent->token_hash, session_user(agent->token_hash)).first;
        agent->user = it->second;
      }
      long long o = 0;
      if (agent->user) {
        std::lock_guard lock(mutex);
        if (auto it = owners.find(agent->mid); it != owners.end()) o = it->second;
      }
      if (agent->user && !o && !claimed.count(agent->mid)) {
        claimed.emplace(agent->mid, claims.size());
        claims.push_back(MachineClaim{agent->mid, agent->name, agent->user->tenant_id, agent->user->username});
      }
      admitted.push_back(agent);
      owner.push_back(o);
    }
    if (!claims.empty()) {
      const std::vector<long long> tenants = store.claim_machines(claims, utc_now_iso());
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < claims.size() && i < tenants.size(); ++i) owners[claims[i].mid] = tenants[i];
      for (std::size_t i = 0; i < admitted.size(); ++i)
        if (admitted[i]->user && !owner[i]) owner[i] = owners[admitted[i]->mid];
    }
  } catch (const std::exception& e) {
    for (const auto& agent : admitted) {
      log_line("无法接受 " + agent->remote + " 的连接: " + e.what());
      agent->close("service error", websocket::close_code::internal_error);
      agent->accept();
    }
    return;
  }
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    const auto& agent = admitted[i];
    try {
      admit_now(agent, owner[i]);
    } catch (const std::exception& e) {
      log_line("无法接受 " + agent->remote + " 的连接: " + e.what());
      agent->close("service error", websocket::close_code::internal_error);
      agent->accept();
    }
  }
}

// Under `mutex`: the tenant a machine belongs to as far as this instance knows; 0 if unknown.
long long AgentChannel::Impl::tenant_of(const std::string& mid) const {
  if (auto it = owners.find(mid); it != owners.end()) return it->second;
  for (const auto& [tenant, t] : known)
    if (t.machines.count(mid)) return tenant;
  return 0;
}

// Under `mutex`: a machine connected or left just now, here or elsewhere, as the store will
// have it once the presence is written. With a user (its tenant checked) the machine becomes
// a known one of that tenant; without, only a known machine's name and time change.
void AgentChannel::Impl::note_seen(long long tenant, const std::string& mid, const std::string* name,
                                   const std::string* username) {
  ++list_generation;
  if (!tenant) return;
  auto& machines = known[tenant].machines;
  auto it = machines.find(mid);
  if (it == machines.end()) {
    if (!username) return;
    it = machines.emplace(mid, Known{}).first;
  }
  Known& k = it->second;
  if (name) k.name = *name;
  if (username) k.username = *username;
  k.last_seen = utc_now_iso();
  k.stored_instance.clear();
  k.stored_token.clear();
}

// Whether a machine has a signed-in connection here or on another instance.
bool AgentChannel::Impl::signed_in_elsewhere(const std::string& mid) {
  std::string local_token, remote_token;
  bool known_remote = false;
  {
    std::lock_guard lock(mutex);
    if (auto it = online.find(mid); it != online.end()) local_token = it->second->token_hash;
    if (auto it = remote.find(mid); it != remote.end() && heard_recently(it->second.instance)) {
      remote_token = it->second.token_hash;
      known_remote = true;
    }
  }
  if (session_user(local_token)) return true;
  if (!known_remote && store.shared()) {
    if (auto loc = store.machine_location(mid, alive_since()); loc && loc->instance != instance)
      remote_token = loc->token_hash;
  }
  return static_cast<bool>(session_user(remote_token));
}

// The rest of an admission, once the session and the machine's tenant are known.
void AgentChannel::Impl::admit_now(const std::shared_ptr<Agent>& agent, long long owner) {
  if (agent->user) {
    // A machine stays with the tenant it belongs to, whoever else signs in with its id.
    if (owner != agent->user->tenant_id)
      return refuse(*agent, "该机器属于其他企业，拒绝用户 " + agent->user->username + " (" + agent->user->tenant_name + ") 的连接",
                    "machine belongs to another tenant");
  } else if (signed_in_elsewhere(agent->mid)) {
    // A connection without a good session never takes the place of a signed-in one.
    return refuse(*agent, "该机器已有登录的连接", "machine is signed in on another connection");
  }
  std::shared_ptr<Agent> previous;
  {
    std::lock_guard lock(mutex);
    auto& slot = online[agent->mid];
    previous = slot;
    slot = agent;
    remote.erase(agent->mid);
    note_seen(agent->user ? agent->user->tenant_id : tenant_of(agent->mid), agent->mid, &agent->name,
              agent->user ? &agent->user->username : nullptr);
  }
  queue_presence(agent->mid, PresenceChange{true, agent->name, agent->user ? agent->token_hash : "", agent->user});
  if (previous && previous != agent) previous->close("replaced by a new connection");
  std::string who = agent->user ? "用户 " + agent->user->username + " (" + agent->user->tenant_name + ")" : "未登录";
  if (!agent->token_hash.empty() && !agent->user) who += "，令牌无效";
  log_line("机器上线: " + agent->mid + " [" + agent->name + "] " + agent->remote + " " + who);
  if (!store.shared()) return agent->accept();
  // The other instances know the machine before it learns that it is connected.
  post_bus("*", announcement(*agent), [agent](bool) { agent->accept(); });
}

void AgentChannel::Impl::queue_presence(const std::string& mid, PresenceChange change) {
  {
    std::lock_guard lock(presence_mutex);
    presence_queue[mid] = std::move(change);
    if (presence_draining) return;
    presence_draining = true;
  }
  in_pool([self = shared_from_this()] { self->drain_presence(); });
}

void AgentChannel::Impl::drain_presence() {
  for (;;) {
    std::map<std::string, PresenceChange> batch;
    {
      std::lock_guard lock(presence_mutex);
      if (presence_queue.empty()) {
        presence_draining = false;
        return;
      }
      batch.swap(presence_queue);
    }
    // In transactions of up to 1,000 machines: a burst of connects is written in a few commits.
    std::vector<PresenceWrite> writes;
    for (auto it = batch.begin(); it != batch.end();) {
      writes.clear();
      for (; it != batch.end() && writes.size() < 1000; ++it)
        writes.push_back(PresenceWrite{it->first, it->second.connected, it->second.name, it->second.user,
                                       it->second.token_hash});
      try {
        store.write_presence(writes, instance, utc_now_iso());
      } catch (const std::exception& e) {
        log_line("无法记录 " + std::to_string(writes.size()) + " 台机器的在线状态: " + e.what());
      }
    }
  }
}

// Takes a connection out of the online machines (when it still holds the slot) and hands
// back the commands that waited for its answer.
std::vector<AgentChannel::Impl::Pending> AgentChannel::Impl::detach(const std::string& mid, const Agent* agent) {
  std::vector<Pending> broken;
  std::lock_guard lock(mutex);
  auto it = online.find(mid);
  if (it != online.end() && it->second.get() == agent) {
    online.erase(it);
    ++list_generation;
  } else if (it != online.end()) {
    return broken;  // a newer connection holds it: its commands stay
  }
  for (auto p = pending.begin(); p != pending.end();) {
    if (p->second.mid == mid && (p->second.responder || !p->second.origin.empty())) {
      broken.push_back(std::move(p->second));
      p = pending.erase(p);
    } else {
      ++p;
    }
  }
  return broken;
}

void AgentChannel::Impl::on_close(const Agent* agent) {
  {
    std::lock_guard lock(mutex);
    auto it = online.find(agent->mid);
    if (it == online.end() || it->second.get() != agent) return;  // replaced, refused or moved
  }
  for (auto& b : detach(agent->mid, agent)) failed(std::move(b), 504, "机器已断开");
  {
    std::lock_guard lock(mutex);
    note_seen(tenant_of(agent->mid), agent->mid, nullptr, nullptr);
  }
  if (!stopping) {
    queue_presence(agent->mid, PresenceChange{});
    if (store.shared()) post_bus("*", Json{{"k", "gone"}, {"from", instance}, {"mid", agent->mid}});
  }
  log_line("机器下线: " + agent->mid);
}

void AgentChannel::Impl::answered(Pending p, Json reply) {
  if (p.responder) {
    p.responder->answer(Reply::json(200, Json{{"reply", std::move(reply)}}));
  } else if (!p.origin.empty()) {
    tell(p.origin, Json{{"k", "reply"}, {"from", instance}, {"id", p.origin_id}, {"message", std::move(reply)}});
  } else if (auto sender = p.relay_sender.lock()) {
    sender->send(reply);
  }
}

void AgentChannel::Impl::failed(Pending p, int status, const std::string& error) {
  if (p.responder) {
    p.responder->answer(Reply::message(status, error));
  } else if (!p.origin.empty()) {
    tell(p.origin, Json{{"k", "fail"}, {"from", instance}, {"id", p.origin_id}, {"status", status}, {"error", error}});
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
    if (agent->status != text) ++list_generation;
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

// A connection here, else the instance that announced the machine; the store is asked only
// for machines this instance has heard nothing about.
std::optional<AgentChannel::Impl::Location> AgentChannel::Impl::locate(const std::string& mid) {
  {
    std::lock_guard lock(mutex);
    if (auto it = online.find(mid); it != online.end()) return Location{it->second, "", it->second->token_hash};
    if (auto it = remote.find(mid); it != remote.end() && heard_recently(it->second.instance))
      return Location{nullptr, it->second.instance, it->second.token_hash};
  }
  if (!store.shared()) return std::nullopt;
  std::optional<MachineLocation> loc = store.machine_location(mid, alive_since());
  if (!loc || loc->instance == instance) return std::nullopt;
  return Location{nullptr, loc->instance, loc->token_hash};
}

void AgentChannel::Impl::relay(const std::shared_ptr<Agent>& sender, const Json& message, bool caught_up) {
  const std::string target = message.contains("target") && message["target"].is_string()
                                 ? text::trim(message["target"].get<std::string>())
                                 : std::string();
  std::string refusal;
  std::optional<Location> to;
  const std::optional<User> from_user = session_user(sender->token_hash);
  if (!from_user) {
    refusal = "发送方未登录";
  } else if (!from_user->is_admin) {
    refusal = "发送方不是企业管理员";
  } else if (!message.contains("cmd") || !message["cmd"].is_object()) {
    refusal = "cmd 必须是对象";
  } else if (!(to = locate(target))) {
    if (store.shared() && !caught_up) {
      // It may have connected to another instance a moment ago: ask again once we know.
      after_bus_caught_up([self = shared_from_this(), sender, message] { self->relay(sender, message, true); });
      return;
    }
    refusal = "目标机器不在线";
  } else {
    const std::optional<User> to_user = session_user(to->token_hash);
    if (!to_user || to_user->tenant_id != from_user->tenant_id) refusal = "目标机器不属于本企业";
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
  if (to->local) {
    cmd["_msg_id"] = id;
    to->local->send(cmd);
    return;
  }
  post_bus(to->instance, Json{{"k", "send"}, {"id", id}, {"from", instance}, {"mid", target}, {"message", cmd}},
           [self = shared_from_this(), id](bool ok) {
             if (ok) return;
             if (auto p2 = self->take_pending(id)) self->failed(std::move(*p2), 502, "无法转发到目标机器所在的服务实例");
           });
}

// Every machine gets a close frame (so it reconnects at once to another instance or to this
// one restarted), every waiting operator call an answer, and the machines count as offline.
void AgentChannel::Impl::shut_down() {
  stopping = true;
  stop_heartbeat();
  stop_expiry();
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
    if (store.shared()) store.broadcast(dump_compact(Json{{"k", "bye"}, {"from", instance}}));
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
    // The instances already running tell this one which machines they hold.
    impl_->post_bus("*", Json{{"k", "who"}, {"from", impl_->instance}});
  }
}

AgentChannel::~AgentChannel() {
  impl_->stopping = true;
  impl_->stop_heartbeat();
  impl_->stop_expiry();
  impl_->pool.join();
}

void AgentChannel::drop_agents() {
  std::unordered_map<std::string, std::shared_ptr<Agent>> online;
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

// Written as text directly from the in-memory index: building 10,000 JSON objects, or
// reading 10,000 rows from the store, per request took most of the time. Whether a machine
// is connected comes from this instance's memory (its own connections, and those the other
// instances announced); whether it is signed in, from the tenant's good sessions, asked
// once per list, so a session ended (kicked, signed out, expired) shows at once.
std::string AgentChannel::machines(long long tenant_id) {
  Impl& c = *impl_;
  bool loaded = false;
  {
    std::lock_guard lock(c.mutex);
    loaded = c.known[tenant_id].loaded;
  }
  if (!loaded) {
    const std::vector<MachineRow> rows = c.store.tenant_machines(
        tenant_id, now_seconds(), c.options.session_max_age_seconds, c.alive_since());
    std::lock_guard lock(c.mutex);
    Impl::TenantMachines& t = c.known[tenant_id];
    if (!t.loaded) {
      // What this instance learnt since it started is newer than the store's rows.
      for (const MachineRow& r : rows) {
        Impl::Known k{r.name, r.username, r.last_seen, {}, {}};
        if (r.connected && r.instance != c.instance) {
          k.stored_instance = r.instance;
          k.stored_token = r.token_hash;
        }
        t.machines.emplace(r.mid, std::move(k));
      }
      t.loaded = true;
      t.loaded_at = std::chrono::steady_clock::now();
      ++c.list_generation;
    }
  }
  std::unordered_map<std::string, std::string> good;  // token hash -> user
  for (ActiveSession& a : c.store.active_sessions(tenant_id, now_seconds(), c.options.session_max_age_seconds))
    good.emplace(std::move(a.token_hash), std::move(a.username));
  // The outcome of each machine's last run.
  std::map<std::string, std::string> last_run;
  for (const RunRow& r : impl_->store.last_runs(tenant_id)) last_run[r.mid] = dump_compact(run_json(r));
  std::unique_lock lock(c.mutex);
  Impl::TenantMachines& t = c.known[tenant_id];
  const bool store_fresh = std::chrono::steady_clock::now() - t.loaded_at <
                           std::chrono::seconds(c.options.instance_stale_seconds);
  std::vector<std::string> heard_now;
  for (const auto& [other, when] : c.instances_heard)
    if (c.heard_recently(other)) heard_now.push_back(other);
  Impl::ListSnapshot& snap = t.snapshot;
  if (snap.text && snap.generation == c.list_generation && snap.store_fresh == store_fresh && snap.heard == heard_now &&
      snap.good == good && snap.last_run == last_run) {
    const std::shared_ptr<const std::string> text = snap.text;
    lock.unlock();
    return *text;
  }
  auto heard_recently = [&](const std::string& other) {
    return std::binary_search(heard_now.begin(), heard_now.end(), other);
  };
  std::string out = "[";
  std::string offline;  // listed after the online ones
  out.reserve(t.machines.size() * 120 + 2);
  static const std::string no_status;
  for (const auto& [mid, k] : t.machines) {
    bool on = false, connected = false;
    const std::string* user = &k.username;
    const std::string* status = &no_status;
    auto signed_in = [&](const std::string& token) -> const std::string* {
      const auto g = good.find(token);
      return g == good.end() ? nullptr : &g->second;
    };
    if (auto it = c.online.find(mid); it != c.online.end()) {
      const Agent& a = *it->second;
      connected = true;
      if (a.user && a.user->tenant_id == tenant_id)
        if (const std::string* u = signed_in(a.token_hash)) {
          on = true;
          user = u;
          status = &a.status;
        }
    } else if (auto rm = c.remote.find(mid); rm != c.remote.end() && heard_recently(rm->second.instance)) {
      connected = true;
      if (rm->second.tenant_id == tenant_id)
        if (const std::string* u = signed_in(rm->second.token_hash)) {
          on = true;
          user = u;
        }
    } else if (!k.stored_instance.empty() && store_fresh && !heard_recently(k.stored_instance)) {
      // An instance we have not heard from yet: the store is all we know.
      connected = true;
      if (const std::string* u = signed_in(k.stored_token)) {
        on = true;
        user = u;
      }
    }
    std::string& to = on ? out : offline;
    if (on ? out.size() > 1 : !offline.empty()) to += ',';
    to += "{\"id\":";
    append_json_string(to, mid);
    to += ",\"name\":";
    append_json_string(to, k.name.empty() ? mid : k.name);
    if (on) {
      to += ",\"online\":true,\"status\":";
      append_json_string(to, *status);
    } else {
      to += connected ? ",\"online\":false,\"status\":\"未登录\"" : ",\"online\":false,\"status\":\"离线\"";
    }
    to += ",\"user\":";
    append_json_string(to, *user);
    to += ",\"lastSeen\":";
    append_json_string(to, k.last_seen);
    const auto run = last_run.find(mid);
    to += ",\"lastRun\":";
    if (run == last_run.end()) to += "null";
    else to += run->second;
    to += '}';
  }
  if (!offline.empty()) {
    if (out.size() > 1) out += ',';
    out += offline;
  }
  out += ']';
  snap.generation = c.list_generation;
  snap.store_fresh = store_fresh;
  snap.heard = std::move(heard_now);
  snap.good = std::move(good);
  snap.last_run = std::move(last_run);
  snap.text = std::make_shared<const std::string>(out);
  return out;
}

Reply AgentChannel::operator_send(const User& admin, const Json& body, std::shared_ptr<Responder> responder) {
  const std::string mid = member_text(body, "mid", true);
  if (mid.empty()) return Reply::message(400, "缺少 mid");
  if (!body.contains("message") || !body["message"].is_object()) return Reply::message(400, "message 必须是 JSON 对象");
  Json message = body["message"];
  if (!message.contains("type") || !message["type"].is_string()) return Reply::message(400, "message 缺少 type");
  if (impl_->stopping) return Reply::message(503, "服务正在停止");

  return impl_->send_command(admin, mid, std::move(message), std::move(responder), false);
}

// Sends an operator's command to a machine here or on another instance; a refusal is the
// returned reply, else the responder answers later.
Reply AgentChannel::Impl::send_command(const User& admin, const std::string& mid, Json message,
                                       std::shared_ptr<Responder> responder, bool caught_up) {
  const auto self = shared_from_this();
  const std::optional<Location> to = self->locate(mid);
  if (!to && store.shared() && !caught_up) {
    // It may have connected to another instance a moment ago: ask again once we know.
    after_bus_caught_up([self, admin, mid, message, responder] {
      Reply r = self->send_command(admin, mid, message, responder, true);
      if (!r.deferred) responder->answer(std::move(r));
    });
    return Reply::later();
  }
  if (!to) return Reply::message(404, "机器不在线");
  const std::optional<User> to_user = self->session_user(to->token_hash);
  if (!to_user || to_user->tenant_id != admin.tenant_id) return Reply::message(403, "该机器未登录到本企业");

  if (message["type"] == "relay_cmd") {
    // The sender of a relayed command is the administrator making this call.
    message["from"] = "";
    message["fromName"] = admin.username;
  }
  Json forward;
  if (!to->local) {
    forward = Json{{"k", "send"}, {"from", self->instance}, {"mid", mid}, {"message", message}, {"id", ""}};
    if (dump_compact(forward).size() + 24 > kMaxBusBytes)
      return Reply::message(502, "无法转发到目标机器所在的服务实例（消息过大）");
  }
  // The call is answered when the reply, the time-out, a disconnect or the shutdown comes;
  // no thread waits for it meanwhile.
  Pending p;
  p.mid = mid;
  p.responder = responder;
  const std::string id = self->add_pending(std::move(p));
  log_line("管理员 " + admin.username + " 发送到 " + mid + ": " + cut(dump_compact(message), 200));
  if (to->local) {
    message["_msg_id"] = id;
    to->local->send(message);
    return Reply::later();
  }
  forward["id"] = id;
  self->post_bus(to->instance, forward, [weak = weak_from_this(), id](bool ok) {
    auto channel = weak.lock();
    if (ok || !channel) return;
    if (auto p2 = channel->take_pending(id)) {
      p2->responder->answer(Reply::message(502, "无法转发到目标机器所在的服务实例（数据库不可用）"));
    }
  });
  return Reply::later();
}

}  // namespace zelvo::service
