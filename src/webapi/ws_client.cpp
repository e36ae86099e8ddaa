/*
 * Keeps one WebSocket channel alive on a background thread and turns its text frames into command
 * calls and replies. Each round of the loop takes the token, publishes a socket as `current`,
 * connects, runs it until the close and then pauses. stop() and set_token() work from other
 * threads by setting flags under the mutex, waking the condition variable and closing `current`,
 * which ends either the pause or the running connection. The thread holds its own reference to
 * Impl, so the state outlives a client destroyed on the channel thread.
 */
#include "webapi/ws_client.hpp"

#include "core/text.hpp"
#include "net/websocket.hpp"
#include "webapi/address_policy.hpp"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

namespace zelvo::webapi {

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
    // Throwing ends the parse at once, while returning false would only drop the value and go on.
    // The outermost object starts at depth 0 and its members are at 1, so with max_depth 1 {"a":1}
    // passes and {"a":{"b":1}} fails at "b".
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

struct WSClient::Impl {
  std::string url;
  CommandHandler on_command;
  Options options;

  // Guards running, reconnect_now, token, current and opened. url, on_command and options are set
  // before the thread starts and only read afterwards, so they need no lock.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool running = false;
  bool reconnect_now = false;
  std::string token;
  std::shared_ptr<net::WebSocket> current;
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

  net::WebSocketOptions socket_options(const std::string& bearer) const {
    net::WebSocketOptions o;
    o.connect_timeout = options.connect_timeout;
    o.max_message_bytes = options.max_frame_bytes;
    o.user_agent = "ZelvoPro";
    if (!bearer.empty()) o.headers.push_back("Authorization: Bearer " + bearer);
    o.ping_interval = options.ping_interval;
    o.pong_timeout = options.pong_timeout;
    o.close_timeout = std::chrono::seconds(2);  // a peer that never answers the close does not hold the loop
    o.extra_ca_file = options.extra_ca_file;
    return o;
  }

  void on_opened(const std::shared_ptr<net::WebSocket>& c) {
    {
      std::lock_guard lock(mutex);
      ++opened;
      current = c;
    }
    cv.notify_all();
    console("[WS] 已连接到 " + url);
  }

  // A received frame: parsed, dispatched, answered on the same connection.
  void on_frame(net::Transport& c, const std::string& frame) {
    // A parse error or a throwing handler costs only this message; the exception does not reach
    // the code that runs the connection.
    try {
      std::string error;
      std::optional<Json> message = parse_message(frame, options.max_json_depth, &error);
      if (!message) throw std::runtime_error(error);
      // A missing or null type reaches the handler as an empty string, another non-string value as
      // its text form.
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
      if (!c.send(dump_compact(*reply))) console("[WS] 发送失败: 连接已关闭");
    } catch (const std::exception& e) {
      console(std::string("[WS] 处理消息异常: ") + e.what());
    } catch (...) {
      console("[WS] 处理消息异常: 未知错误");
    }
  }

  void on_closed(const net::CloseInfo& info) {
    for (std::size_t i = 0; i < info.unsent; ++i) console("[WS] 发送失败: 连接已关闭");
    if (info.clean) {
      console("[WS] 连接关闭: " + std::to_string(info.code) + " " + info.reason);
    } else {
      console("[WS] 错误: " + info.error);
      console("[WS] 连接关闭: 1006 ");
    }
  }

  void loop();
  void run_once(const std::string& bearer);
};

void WSClient::Impl::run_once(const std::string& bearer) {
  auto ws = net::WebSocket::create(url, socket_options(bearer));
  {
    // Publishing the socket and testing the flags under one lock leaves no gap: a stop() that came
    // earlier found no socket of this round, so its flag is seen here, and a later one finds
    // `current` and closes it.
    std::lock_guard lock(mutex);
    current = ws;  // a stop or token change from now on closes this attempt
    if (!running || reconnect_now) ws->close(1000, {});
  }
  try {
    ws->connect();
  } catch (const net::ConnectError& e) {
    if (!e.cancelled) console(std::string("[WS] 连接异常: ") + e.what());
    return;
  }
  on_opened(ws);
  // The connection runs on this thread, so commands are handled on the channel thread.
  net::Transport* raw = ws.get();
  // run blocks until the connection ends, and the local ws keeps the socket alive that long, so
  // the raw pointer stays valid for each frame.
  ws->run([this, raw](std::string frame) { on_frame(*raw, frame); },
          [this](const net::CloseInfo& info) { on_closed(info); });
}

void WSClient::Impl::loop() {
  try {
    net::WebSocket::create(url, socket_options({}));  // checks the address and the trust file
    if (const std::string refusal = insecure_address_refusal(url); !refusal.empty()) {
      // Checked before any connection: the channel's token would travel in clear text.
      console("[WS] 拒绝连接: " + refusal);
      std::lock_guard lock(mutex);
      // Cleared so that a later start() can join this thread and try again.
      running = false;
      return;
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
      // The flag is cleared and the token copied under the same lock, so a token set after this
      // point raises the flag again and is not lost.
      reconnect_now = false;
      bearer = token;
    }
    try {
      run_once(bearer);
    } catch (const std::exception& e) {
      console(std::string("[WS] 连接异常: ") + e.what());
    } catch (...) {
      console("[WS] 连接异常: 未知错误");
    }
    std::unique_lock lock(mutex);
    // Dropped so that send() and connected() report no connection during the pause.
    current.reset();
    if (!running) break;
    // A token change skips the pause. If it comes during the pause instead, the predicate below
    // ends the wait early.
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
  // Destroying a joinable std::thread would terminate the program, and a thread cannot join
  // itself.
  if (impl_->thread.joinable()) impl_->thread.detach();  // only when destroyed on its own thread
}

const std::string& WSClient::url() const { return impl_->url; }

void WSClient::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->running) return;
  if (impl_->thread.joinable()) {
    // A previous loop has been told to stop; let it end first.
    if (impl_->thread.get_id() == std::this_thread::get_id()) return;
    // Unlocked for the join, because the ending loop still takes this mutex. running is tested
    // again afterwards, as another start() may have come first.
    impl_->mutex.unlock();
    impl_->thread.join();
    impl_->mutex.lock();
    if (impl_->running) return;
  }
  impl_->running = true;
  impl_->thread = std::thread([impl = impl_] { impl->loop(); });
}

// The flag is set before the close, so the loop finds it when the connection ends. The join runs
// without the mutex, which the loop needs in order to leave. The copied pointer keeps the socket
// alive even if the loop resets `current` meanwhile.
void WSClient::stop() {
  std::shared_ptr<net::WebSocket> c;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->running = false;
    c = impl_->current;
  }
  impl_->cv.notify_all();
  if (c) c->close(1000, {});
  c.reset();
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

bool WSClient::running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

bool WSClient::send(const Json& message) {
  std::shared_ptr<net::WebSocket> c;
  {
    std::lock_guard lock(impl_->mutex);
    c = impl_->current;
  }
  if (!c || !c->send(dump_compact(message))) {
    impl_->console("[WS] 发送失败: 未连接");
    return false;
  }
  return true;
}

// Setting the same token again leaves the connection untouched. Before start() there is no socket
// to close, so the token is only stored and the loop's first round uses it.
void WSClient::set_token(const std::string& token) {
  std::shared_ptr<net::WebSocket> c;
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
    c->close(1000, {});
  }
}

bool WSClient::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->current && impl_->current->is_open();
}

std::uint64_t WSClient::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

// min_count is compared with the total of connections opened, which never goes down: after one
// connection, passing 2 waits for the next one even while the old one is still open.
bool WSClient::wait_connected(std::chrono::milliseconds timeout, std::uint64_t min_count) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return impl_->opened >= min_count && impl_->current && impl_->current->is_open();
  });
}

}  // namespace zelvo::webapi
