// The agent channel end to end: the real zelvo-service on a free port, zelvo-cli agent
// processes as the employees' machines, and in-process channel clients as the
// administrator's machine.
#include "agent_fixture.hpp"
#include "webapi/ws_client.hpp"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

namespace zelvo::agent_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// An in-process channel client that keeps every message it receives.
class Peer {
 public:
  // The token is set before start(), so it goes out with the first upgrade request and the peer
  // begins with one connection; set later, it would close that one and open a second.
  Peer(const Service& service, const std::string& mid, const std::string& token) {
    webapi::WSClient::Options o;
    // Called on the channel thread and, for a failed send, on the caller's thread, hence the lock.
    o.console = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      console_.push_back(line);
    };
    client_ = std::make_unique<webapi::WSClient>(
        webapi::channel_url(service.url(), mid, "peer-" + mid),
        [this](const std::string&, const Json& message) -> std::optional<Json> {
          std::lock_guard lock(mutex_);
          received_.push_back(message);
          cv_.notify_all();
          return std::nullopt;
        },
        o);
    client_->set_token(token);
    client_->start();
    EXPECT_TRUE(client_->wait_connected(10s));
    // The client sees the upgrade answered slightly before the service records it.
    EXPECT_TRUE(service.wait_console("机器上线: " + mid + " ", 5s));
  }
  webapi::WSClient& client() { return *client_; }
  // The first received message of this type (waits for it).
  std::optional<Json> wait_message(const std::string& type, std::chrono::milliseconds timeout) {
    // Looks through the messages received so far and removes none, so a second call for the same
    // type returns the same first message. On time-out `found` stays empty.
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const Json& m : received_)
        if (m.value("type", "") == type) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  void relay(const std::string& target, const Json& cmd) {
    ASSERT_TRUE(client_->send(Json{{"type", "relay"}, {"target", target}, {"cmd", cmd}}));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> received_;
  std::vector<std::string> console_;
  // Declared last and so destroyed first: the client's destructor joins the channel thread before
  // the mutex, condition variable and lists its callbacks use are gone.
  std::unique_ptr<webapi::WSClient> client_;
};

// Takes the machine's answer out of the HTTP envelope. A failed call is reported as a test failure
// without stopping here, and data without a reply gives null.
Json reply_of(const Json& envelope) {
  EXPECT_EQ(envelope["ok"], true) << envelope.dump();
  return envelope["data"].is_object() ? envelope["data"].value("reply", Json()) : Json();
}

// The answer to get_tasks comes as a task result named "__list__" whose output is itself JSON
// text, hence the second parse.
Json task_list(const Service& s, const std::string& mid, const std::string& token) {
  const Json reply = reply_of(s.send_to(mid, Json{{"type", "get_tasks"}}, token));
  EXPECT_EQ(reply.value("task_name", ""), "__list__");
  return parse_json(reply.value("output", "{}"));
}

TEST(AgentChannel, GetTasksAndRunTaskWithQuotedAndBlankNames) {
  Service s;
  const Team team = make_team(s, "a", "星河贸易");
  AgentProcess agent(s, {team.employee, Json::array({task("甲"), task("乙"), task("丙")}), {}});

  const Json list = task_list(s, agent.mid(), team.admin);
  EXPECT_EQ(list["all"], Json::array({"甲", "乙", "丙"}));
  EXPECT_EQ(list["checked"], Json::array());

  // Quotes and surrounding blanks are expected to be stripped and the empty third entry dropped,
  // so the three entries come back as "甲,丙".
  const Json reply = reply_of(s.send_to(
      agent.mid(), Json{{"type", "run_task"}, {"task_names", Json::array({"\"甲\"", "  丙  ", ""})}}, team.admin));
  EXPECT_EQ(reply, (Json{{"type", "task_result"}, {"task_name", "甲,丙"}, {"status", "ok"}, {"output", "单次执行已启动"}}));
  // 丙 is awaited first because it is the last to run. 甲 then needs little time, and a wrongly
  // started 乙 between them would have printed its line by now.
  EXPECT_TRUE(agent.wait_for("▶️ 执行任务: [丙]", 10s)) << agent.output();
  EXPECT_TRUE(agent.wait_for("▶️ 执行任务: [甲]", 1s));
  EXPECT_EQ(agent.output().find("▶️ 执行任务: [乙]"), std::string::npos);

  struct Case {
    Json message;
  };
  // Three ways of naming no task: a list of blanks, a blank single name and no name member at all.
  // Each must give the same error reply.
  for (const Json& m : {Json{{"type", "run_task"}, {"task_names", Json::array({"", "   "})}},
                        Json{{"type", "run_loop"}, {"task_name", "  "}}, Json{{"type", "run_task"}}}) {
    EXPECT_EQ(reply_of(s.send_to(agent.mid(), m, team.admin)),
              (Json{{"type", "task_result"}, {"task_name", ""}, {"status", "error"}, {"output", "未指定任务"}}))
        << m.dump();
  }
}

TEST(AgentChannel, RunLoopWhileTheLoopRunsTicksAndLeavesItRunning) {
  Service s;
  const Team team = make_team(s, "b", "星河贸易");
  AgentProcess agent(s, {team.employee, Json::array({task("甲"), task("乙")}), {}});

  const Json r = reply_of(s.send_to(agent.mid(), Json{{"type", "run_loop"}, {"task_names", "甲"}}, team.admin));
  EXPECT_EQ(r.value("output", ""), "循环执行已启动");
  ASSERT_TRUE(agent.wait_for("🤖 模式: 🚀 正常工作", 10s)) << agent.output();
  // Waiting for the end of the round puts the loop into its pause, so the second run_loop meets a
  // loop that is running but idle.
  EXPECT_TRUE(agent.wait_for("✅ 本轮执行结束。进入休眠等待期...", 10s));
  EXPECT_EQ(task_list(s, agent.mid(), team.admin)["checked"], Json::array({"甲"}));

  reply_of(s.send_to(agent.mid(), Json{{"type", "run_loop"}, {"task_name", "乙"}}, team.admin));
  // The checks below look for lines that must not appear, so there is nothing to wait for; half a
  // second lets an unwanted second start show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(task_list(s, agent.mid(), team.admin)["checked"], Json::array({"甲", "乙"}));
  // A single mode line shows that the loop was not started again; 乙 is ticked but not run during
  // the pause.
  EXPECT_EQ(count_of(agent.output(), "🤖 模式:"), 1u) << agent.output();
  EXPECT_EQ(agent.output().find("▶️ 执行任务: [乙]"), std::string::npos);
}

TEST(AgentChannel, RelayedPushTaskAddUpdateDeleteAndSchedule) {
  Service s;
  const Team team = make_team(s, "c", "星河贸易");
  AgentProcess agent(s, {team.employee, Json::array({task("甲")}), {}});
  Peer boss(s, "boss-pc", team.admin);

  const Json added = {{"name", "新任务"}, {"steps", Json::array({Json{{"type", "mouse"}, {"x", 1}}})}, {"keep_alive", false}};
  boss.relay(agent.mid(), Json{{"type", "push_task"}, {"action", "add"}, {"task", added}});
  ASSERT_TRUE(agent.wait_for("📋 管理员下发任务: 新任务 (add)", 10s)) << agent.output();
  // The result goes back to the sender and names the machine and the command type. Since
  // wait_message returns the first match, the later relays are checked through the agent's log and
  // config instead.
  const std::optional<Json> result = boss.wait_message("relay_result", 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("from", ""), agent.mid());
  EXPECT_EQ(result->value("cmd", ""), "push_task");
  ASSERT_EQ(agent.config()["Tasks"].size(), 2u);
  EXPECT_EQ(agent.config()["Tasks"][1], added);

  // add of an existing name changes nothing; update replaces; delete removes.
  boss.relay(agent.mid(), Json{{"type", "push_task"}, {"task", Json{{"name", "新任务"}, {"steps", Json::array()}}}});
  // Count 2 is needed because the earlier add printed the same line. This relay left out `action`,
  // and "(add)" in the line shows that add is the default.
  ASSERT_TRUE(agent.wait_for("📋 管理员下发任务: 新任务 (add)", 10s, 2));
  // The relayed task had empty steps, so an overwrite would show here.
  EXPECT_EQ(agent.config()["Tasks"][1], added);
  const Json updated = {{"name", "新任务"}, {"steps", Json::array()}, {"keep_alive", true}};
  boss.relay(agent.mid(), Json{{"type", "push_task"}, {"action", "update"}, {"task", updated}});
  ASSERT_TRUE(agent.wait_for("📋 管理员下发任务: 新任务 (update)", 10s));
  EXPECT_EQ(agent.config()["Tasks"][1], updated);
  boss.relay(agent.mid(), Json{{"type", "push_task"}, {"action", "delete"}, {"task", Json{{"name", "新任务"}}}});
  ASSERT_TRUE(agent.wait_for("📋 管理员下发任务: 新任务 (delete)", 10s));
  // The delete carried only a name, which is enough to find the task; the list is back to what the
  // agent started with.
  EXPECT_EQ(agent.config()["Tasks"], Json::array({task("甲")}));

  const Json schedules = Json::array({Json{{"start_time", "07:00"}, {"end_time", "23:00"}, {"interval_minutes", 10}}});
  boss.relay(agent.mid(), Json{{"type", "set_schedule"}, {"schedules", schedules}});
  ASSERT_TRUE(agent.wait_for("🕐 管理员更新排班 (1条)", 10s)) << agent.output();
  EXPECT_EQ(agent.config()["WorkSchedules"], schedules);
  // Without a schedules member the list is emptied, not left as it was.
  boss.relay(agent.mid(), Json{{"type", "set_schedule"}});
  ASSERT_TRUE(agent.wait_for("🕐 管理员更新排班 (0条)", 10s));
  EXPECT_EQ(agent.config()["WorkSchedules"], Json::array());
}

TEST(AgentChannel, AdminRunStopsTheLoopThenRunsTheTasksOnce) {
  Service s;
  const Team team = make_team(s, "d", "星河贸易");
  AgentProcess agent(s, {team.employee, Json::array({task("甲"), task("乙"), task("丙")}), {}});
  // Starts a loop so that the admin_run below has something to stop.
  reply_of(s.send_to(agent.mid(), Json{{"type", "run_loop"}, {"task_names", Json::array({"甲"})}}, team.admin));
  ASSERT_TRUE(agent.wait_for("✅ 本轮执行结束。进入休眠等待期...", 10s)) << agent.output();

  // Sent through the operator call as a relay_cmd: the service fills in the sender.
  const Json reply = reply_of(s.send_to(
      agent.mid(),
      Json{{"type", "relay_cmd"},
           {"from", "forged"},
           {"cmd", Json{{"type", "admin_run"}, {"action", "stop"},
                        {"tasks", Json::array({Json{{"name", "乙"}, {"keep_alive", false}}, Json{{"name", "丙"}}})}}}},
      team.admin));
  EXPECT_EQ(reply, (Json{{"type", "relay_result"}, {"from", agent.mid()}, {"status", "ok"}, {"cmd", "admin_run"}}));
  ASSERT_TRUE(agent.wait_for("🛑 管理员停止当前任务", 10s)) << agent.output();
  EXPECT_TRUE(agent.wait_for("▶️ 管理员下发执行: ['乙', '丙']", 1s));
  ASSERT_TRUE(agent.wait_for("🤖 模式: 🚀 单次试运行验证", 10s)) << agent.output();
  EXPECT_TRUE(agent.wait_for("▶️ 执行任务: [丙]", 10s));
  // One snapshot, so that the positions compared below refer to the same text. The stop has to
  // come before the single run, and 乙 before 丙 as listed in the command.
  const std::string out = agent.output();
  EXPECT_LT(out.find("🛑 管理员停止当前任务"), out.find("🤖 模式: 🚀 单次试运行验证"));
  EXPECT_LT(out.find("▶️ 执行任务: [乙]"), out.find("▶️ 执行任务: [丙]"));

  // A stop with nothing listed and nothing running is answered and logged.
  reply_of(s.send_to(agent.mid(), Json{{"type", "relay_cmd"}, {"cmd", Json{{"type", "admin_run"}, {"action", "stop"}}}},
                     team.admin));
  EXPECT_TRUE(agent.wait_for("🛑 管理员停止当前任务", 10s, 2));
}

TEST(AgentChannel, RelaysOnlyFromAnAdministratorToAMachineOfTheSameTenant) {
  Service s;
  const Team ours = make_team(s, "e", "星河贸易");
  const Team theirs = make_team(s, "f", "别家公司");
  AgentProcess agent(s, {ours.employee, Json::array({task("甲")}), {}});

  struct Case {
    const char* what;
    std::string mid, token;
    const char* error;
  };
  // Each row is a different sender, and the expected text gives the reason for its refusal; an
  // invalid token gets the same text as no token. The sign_in in the first row also replaces the
  // session the agent uses, which matters after the loop.
  const std::vector<Case> cases = {
      {"an employee", "staff-pc", s.sign_in("estaff"), "发送方不是企业管理员"},
      {"another tenant's administrator", "other-pc", theirs.admin, "目标机器不属于本企业"},
      {"a machine not signed in", "anon-pc", "", "发送方未登录"},
      {"an invalid token", "bad-pc", "not-a-token", "发送方未登录"},
  };
  for (const Case& c : cases) {
    Peer sender(s, c.mid, c.token);
    // set_schedule would leave a line in the agent's log if it got through, which the last check
    // of this test relies on.
    sender.relay(agent.mid(), Json{{"type", "set_schedule"}, {"schedules", Json::array()}});
    const std::optional<Json> refused = sender.wait_message("relay_refused", 5s);
    ASSERT_TRUE(refused) << c.what;
    EXPECT_EQ(refused->value("error", ""), c.error) << c.what;
    EXPECT_TRUE(s.wait_console("拒绝转发 " + c.mid, 5s)) << c.what;
  }
  // The employee's session was replaced by the sign-in above: the agent no longer counts
  // as signed in, so even the right administrator is refused now.
  Peer boss(s, "boss-pc", ours.admin);
  boss.relay(agent.mid(), Json{{"type", "set_schedule"}});
  const std::optional<Json> refused = boss.wait_message("relay_refused", 5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("error", ""), "目标机器不属于本企业");
  // Gives a wrongly forwarded command time to reach the agent's log; the check that follows covers
  // the relays of the loop as well as the last one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.output().find("管理员更新排班"), std::string::npos) << agent.output();
}

TEST(AgentChannel, OperatorCallRefusals) {
  Service s;
  const Team ours = make_team(s, "g", "星河贸易");
  const Team theirs = make_team(s, "h", "别家公司");
  AgentProcess agent(s, {ours.employee, Json::array({task("甲")}), {}});
  AgentProcess anonymous(s, {"", Json::array(), {}});
  const Json get = {{"type", "get_tasks"}};

  struct Case {
    const char* what;
    std::string mid, token;
    int status;
  };
  // An unknown machine gives 404 and a missing token 401, while 403 stands for a known token or
  // machine that does not qualify. The third row uses the right administrator, so its refusal
  // comes from the machine not being signed in.
  for (const Case& c : std::vector<Case>{
           {"unknown machine", "no-such-pc", ours.admin, 404},
           {"another tenant's administrator", agent.mid(), theirs.admin, 403},
           {"a machine not signed in", anonymous.mid(), ours.admin, 403},
           {"an employee's token", agent.mid(), ours.employee, 403},
           {"no token", agent.mid(), "", 401},
       }) {
    const Json env = s.send_to(c.mid, get, c.token);
    EXPECT_EQ(env["status"], c.status) << c.what << " " << env.dump();
  }
  // The message is a text instead of an object, so the request is rejected although the machine
  // and the token are right.
  EXPECT_EQ(s.post("/api/agent/send", Json{{"mid", agent.mid()}, {"message", "get_tasks"}}, ours.admin)["status"], 400);

  // A message the machine does not answer: 504 after 10 s.
  const auto started = std::chrono::steady_clock::now();
  const Json env = s.send_to(agent.mid(), Json{{"type", "no_such_command"}}, ours.admin);
  EXPECT_EQ(env["status"], 504) << env.dump();
  // The bound is one second below the 10 s wait to leave room for timing differences; a 504
  // returned at once would fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
}

TEST(AgentChannel, OnlineListShowsTheTenantsMachines) {
  Service s;
  const Team ours = make_team(s, "i", "星河贸易");
  const Team theirs = make_team(s, "j", "别家公司");
  auto agent = std::make_unique<AgentProcess>(s, AgentProcess::Options{ours.employee, Json::array(), {}});
  AgentProcess other(s, {theirs.employee, Json::array(), {}});
  const std::string mid = agent->mid();

  Json list = s.post("/api/client/online", Json::object(), ours.admin)["data"];
  // Two agents are connected, but only one belongs to the caller's tenant.
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], mid);
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_EQ(list[0]["status"], "");
  EXPECT_EQ(list[0]["user"], "istaff");
  EXPECT_FALSE(list[0].value("name", "").empty());

  agent->stop();
  // The service may record the loss a little after the process ends, so the list is asked for only
  // once its log line is there.
  ASSERT_TRUE(s.wait_console("机器下线: " + mid, 5s));
  list = s.post("/api/client/online", Json::object(), ours.admin)["data"];
  // A stopped machine stays in the list and is only marked offline.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["online"], false);
  EXPECT_EQ(list[0]["status"], "离线");
}

TEST(AgentChannel, SignOutReconnectsWithoutTheToken) {
  Service s;
  const Team ours = make_team(s, "k", "星河贸易");
  Peer machine(s, "kpc", ours.employee);
  Json list = s.post("/api/client/online", Json::object(), ours.admin)["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["online"], true);

  // The empty token differs from the current one, so the client closes the connection and opens
  // the next without an Authorization header.
  machine.client().set_token("");
  ASSERT_TRUE(machine.client().wait_connected(5s, 2));
  ASSERT_TRUE(s.wait_console("机器上线: kpc [peer-kpc] 127.0.0.1 未登录", 5s)) << s.console();
  list = s.post("/api/client/online", Json::object(), ours.admin)["data"];
  ASSERT_EQ(list.size(), 1u);
  // The machine is connected but listed as not online because nobody is signed in on it; the
  // status text tells it apart from a stopped one.
  EXPECT_EQ(list[0]["online"], false);
  EXPECT_EQ(list[0]["status"], "未登录");
  EXPECT_EQ(s.send_to("kpc", Json{{"type", "get_tasks"}}, ours.admin)["status"], 403);
}

TEST(AgentChannel, ReconnectsAfterTheServiceRestarts) {
  Service s;
  AgentProcess agent(s, {"", Json::array(), {}});
  s.restart();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.wait_for("[WS] 已连接到", 9s, 2)) << agent.output();
  // WSClient pauses 5 s between attempts by default, so 7 s allow one pause and 2 s for
  // connecting, while a second pause would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 7s);
  EXPECT_TRUE(agent.output().find("[WS] 连接关闭: ") != std::string::npos) << agent.output();
}

TEST(AgentChannel, SilentPeerIsNoticedByThePingTimeout) {
  Service s;
  // With a ping every 0.4 s and 0.4 s allowed for the pong, silence is noticed after about 0.8 s,
  // well within the 2 s checked below.
  AgentProcess agent(s, {"", Json::array(), {"--ping-interval", "0.4", "--pong-timeout", "0.4"}});
  // Connected first: on a loaded machine the start alone can take longer than the pause.
  ASSERT_TRUE(agent.wait_for("[WS] 已连接到", 10s)) << agent.output();
  // Answered pings keep the connection.
  std::this_thread::sleep_for(1500ms);
  // The pause of 1.5 s spans three ping intervals, so an answered ping taken for a lost one would
  // have shown by now.
  EXPECT_EQ(agent.output().find("ping/pong timed out"), std::string::npos) << agent.output();
  s.freeze();  // the socket stays open but nothing answers
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.wait_for("[WS] 错误: ping/pong timed out", 5s)) << agent.output();
  EXPECT_LT(std::chrono::steady_clock::now() - frozen, 2s);
  s.thaw();
  // The 10 s leave room for the client's reconnect pause, 5 s by default, before the second
  // connection.
  EXPECT_TRUE(agent.wait_for("[WS] 已连接到", 10s, 2)) << agent.output();
}

TEST(AgentChannel, StopsCleanlyOnSigterm) {
  Service s;
  AgentProcess agent(s, {"", Json::array(), {}});
  EXPECT_EQ(agent.stop(), 0);
  // The exit code alone would not show that the service also saw the machine leave.
  EXPECT_TRUE(s.wait_console("机器下线: " + agent.mid(), 5s));
}

}  // namespace
}  // namespace zelvo::agent_test
