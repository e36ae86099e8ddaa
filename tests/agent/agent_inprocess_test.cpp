// The remote commands in process: the window's handler with a RobotController, talking to
// the real zelvo-service over the channel client.
#include "agent_fixture.hpp"
#include "platform/files.hpp"
#include "core/config_store.hpp"
#include "app/headless_app.hpp"
#include "rpa_engine/remote/remote_commands.hpp"
#include "webapi/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>

namespace zelvo::agent_test {
namespace {

using namespace std::chrono_literals;

// Follows one query through the whole chain: HTTP call, service, channel, command handler, engine
// steps, and the result back to the service's console.
TEST(AgentInProcess, BuiltInSearchTaskGetsItsQueryFromWsParams) {
  Service s;
  const std::string admin = s.admin("sboss", "星河贸易");
  const std::string staff = s.employee("sstaff", admin);

  const fs::path dir = temp_dir("agent-inproc");
  ConfigStore store(Paths::make(dir, dir), platform::atomic_write_file);
  HeadlessApp app(store, HeadlessApp::Options{false, true});

  // The browser and deep-search steps are other units' work and cannot run here without
  // Chrome and the web: these stand-ins record what the steps receive and send the result
  // the way the deep-search step does.
  std::mutex seen_mutex;
  // The executors write these and the test body reads them, so both sides take seen_mutex.
  std::vector<Json> seen_steps;
  Json seen_vars;
  auto engine = std::make_shared<rpa_engine::Engine>();
  engine->executors.add("system", [&](rpa_engine::StepContext& ctx) {
    std::lock_guard lock(seen_mutex);
    seen_steps.push_back(ctx.step);
    return rpa_engine::StepResult{true, std::nullopt};
  });
  // Takes the query from ctx.vars and the task name and request id from ctx.remote, so the result
  // shows that all three survived the trip. The inner block releases the mutex before anything is
  // sent.
  engine->executors.add("deep_search", [&](rpa_engine::StepContext& ctx) {
    {
      std::lock_guard lock(seen_mutex);
      seen_steps.push_back(ctx.step);
      seen_vars = ctx.vars;
    }
    ctx.app.ws_send_result(Json{{"type", "task_result"},
                                {"task_name", ctx.remote.ws_task_name},
                                {"status", "ok"},
                                {"output", "搜索完成: " + ctx.vars.value("query", "")},
                                {"_req_id", ctx.remote.ws_req_id}});
    return rpa_engine::StepResult{true, std::nullopt};
  });
  rpa_engine::RobotController robot(app, engine);
  rpa_engine::RemoteCommands commands(app, robot, "search-pc");
  webapi::WSClient::Options o;
  o.console = [](const std::string&) {};
  webapi::WSClient client(
      webapi::channel_url(s.url(), "search-pc", "搜索机"),
      [&commands](const std::string& type, const Json& m) { return commands._on_ws_command(type, m); }, o);
  // Completes the way back: what a step passes to ws_send_result leaves through this client. The
  // lambda holds the client by reference, which is why the sender is cleared at the end of the
  // test.
  app.set_result_sender([&client](const Json& d) { return client.send(d); });
  // Set before start(), so the first connection attempt already has it.
  client.set_token(staff);
  client.start();
  ASSERT_TRUE(client.wait_connected(10s));
  ASSERT_TRUE(s.wait_console("机器上线: search-pc [搜索机] ", 5s)) << s.console();  // name sent percent-encoded

  // ws_params is a JSON object dumped to a string, keyed by task name: {"搜索网络":{"query":"数字员工"}}.
  // The steps should see only the inner object as their variables.
  const Json env = s.send_to("search-pc",
                             Json{{"type", "run_task"},
                                  {"task_name", "搜索网络"},
                                  {"ws_params", dump_compact(Json{{"搜索网络", Json{{"query", "数字员工"}}}})},
                                  {"_req_id", "req-42"}},
                             admin);
  ASSERT_EQ(env["ok"], true) << env.dump();
  // This reply returns with the HTTP call itself; the task's result comes separately over the
  // channel, so the next check has to wait for it.
  EXPECT_EQ(env["data"]["reply"]["task_name"], "搜索网络");
  ASSERT_TRUE(s.wait_console("搜索完成: 数字员工", 10s)) << s.console();
  const std::string console = s.console();
  EXPECT_NE(console.find("\"_req_id\":\"req-42\""), std::string::npos) << console;
  EXPECT_NE(console.find("\"task_name\":\"搜索网络\""), std::string::npos);
  // The run must be over before the recorded steps are counted, and the lock is taken only
  // afterwards so that it cannot hold up an executor.
  ASSERT_TRUE(robot.wait_idle(10s));
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen_vars, (Json{{"query", "数字员工"}}));
  ASSERT_EQ(seen_steps.size(), 2u);
  // The defaults "" and 0 turn a missing key into a failed comparison instead of an exception.
  EXPECT_EQ(seen_steps[0].value("action", ""), "launch_chrome");
  EXPECT_EQ(seen_steps[1].value("max_links", 0), 5);
  EXPECT_EQ(store.tasks().size(), 0u);  // the built-in task is not stored
  // The client stops before the sender is cleared. It is declared after app and so destroyed
  // first; without the reset, app would keep a lambda that refers to a dead client.
  client.stop();
  app.set_result_sender(nullptr);
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// The service never sends a broken frame, so this test plays the service with a minimal
// WebSocket peer of its own to send one.
TEST(AgentInProcess, FramesThatAreNotJsonAreIgnoredAndTheConnectionKept) {
  boost::asio::io_context ioc;
  // This constructor opens, binds and listens, so the client can connect from here on, even before
  // accept() is called below.
  tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();

  std::mutex m;
  std::vector<std::string> console;
  std::vector<std::string> types;
  webapi::WSClient::Options o;
  o.console = [&](const std::string& line) {
    std::lock_guard lock(m);
    console.push_back(line);
  };
  // Low enough that the frame of 20 nested arrays, which is valid JSON, exceeds it.
  o.max_json_depth = 8;
  webapi::WSClient client("ws://127.0.0.1:" + std::to_string(port) + "/ws/agent?mid=x&name=y",
                          [&](const std::string& type, const Json&) -> std::optional<Json> {
                            std::lock_guard lock(m);
                            types.push_back(type);
                            // Only this type gets an answer; nullopt for the others means nothing
                            // is sent back.
                            if (type == "ping_me") return Json{{"type", "pong_you"}};
                            return std::nullopt;
                          },
                          o);
  client.start();

  tcp::socket socket(ioc);
  acceptor.accept(socket);
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept();
  // Text that is no JSON, an array where an object is expected, and nesting beyond the limit
  // should each fail before the handler. The last two frames reach it, which gives three failure
  // lines and two recorded types.
  for (const std::string& frame : {std::string("not json"), std::string("[1,2]"), std::string(20, '[') + std::string(20, ']'),
                                  std::string("{\"type\":\"unknown\"}"), std::string("{\"type\":\"ping_me\"}")}) {
    ws.text(true);
    ws.write(boost::asio::buffer(frame));
  }
  beast::flat_buffer buffer;
  // The frames arrive in order, so once this reply is here the four before it have been dealt
  // with, and the checks below need no further waiting.
  ws.read(buffer);  // only the last message is answered
  EXPECT_EQ(parse_json(beast::buffers_to_string(buffer.data())), (Json{{"type", "pong_you"}}));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(types, (std::vector<std::string>{"unknown", "ping_me"}));
    int failures = 0;
    // rfind with position 0 tests for a prefix, and each match adds 1.
    for (const auto& line : console) failures += line.rfind("[WS] 处理消息异常: ", 0) == 0;
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(console.front(), "[WS] 已连接到 ws://127.0.0.1:" + std::to_string(port) + "/ws/agent?mid=x&name=y");
  }
  EXPECT_TRUE(client.connected());
  // Only a code is sent, without a reason, so the line expected below ends with a space after
  // 1000.
  ws.close(websocket::close_code::normal);
  // Stopping comes before locking m, because the console callback needs the same mutex.
  client.stop();
  std::lock_guard lock(m);
  EXPECT_NE(std::find(console.begin(), console.end(), "[WS] 连接关闭: 1000 "), console.end());
}

// start() is not called, so the address is never dialled. The console vector needs no mutex, as
// send() reports on the calling thread.
TEST(AgentInProcess, SendWithoutAConnectionIsDroppedWithAConsoleLine) {
  std::vector<std::string> console;
  webapi::WSClient::Options o;
  o.console = [&](const std::string& line) { console.push_back(line); };
  webapi::WSClient client("ws://127.0.0.1:1/ws/agent", nullptr, o);
  EXPECT_FALSE(client.send(Json{{"type", "task_result"}}));
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0], "[WS] 发送失败: 未连接");
}

// A stop while the upgrade is still unanswered ends the attempt at once, without an error line.
TEST(AgentInProcess, StopWhileConnectingToAPeerThatNeverUpgradesReturnsAtOnce) {
  boost::asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  std::mutex m;
  std::vector<std::string> console;
  webapi::WSClient::Options o;
  o.console = [&](const std::string& line) {
    std::lock_guard lock(m);
    console.push_back(line);
  };
  // Far above the 3 s allowed for stop() below, so the test cannot pass merely because the attempt
  // timed out.
  o.connect_timeout = 10s;
  webapi::WSClient client("ws://127.0.0.1:" + std::to_string(port) + "/ws/agent?mid=x&name=y", nullptr, o);
  client.start();
  tcp::socket socket(ioc);
  acceptor.accept(socket);  // the TCP connection is up; the upgrade request goes unanswered
  // Gives the client time to get past the TCP connect and into the wait for the upgrade answer.
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  client.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(client.connected());
  std::lock_guard lock(m);
  // The streamed part is evaluated only when the check fails, and then the vector has a first
  // element, so front() is valid.
  EXPECT_EQ(console, std::vector<std::string>{}) << console.front();
}

}  // namespace
}  // namespace zelvo::agent_test
