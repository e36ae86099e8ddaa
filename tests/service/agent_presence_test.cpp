// The agent channel of the real zelvo-service under the conditions a busy tenant brings:
// machines that never answer, a stop with calls waiting, a restart, two connections claiming
// one machine, and several instances on one PostgreSQL database.
#include "account_helpers.hpp"
#include "sim_agent.hpp"
#include "webapi/webapi_auth.hpp"

#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace zelvo;
using namespace std::chrono_literals;
using zelvo::testing::ServiceProcess;
using zelvo::testing::SimAgent;

namespace {

struct Team {
  std::string admin;     // the administrator's session token
  std::string employee;  // the employee's session token
};

// An administrator (user) and an employee (user + "-pc") of a new tenant on that service.
Team make_team(const ServiceProcess& s, const std::string& user) {
  zelvo::testing::use_service(s);
  Team t;
  EXPECT_EQ(webapi::register_account(user, "pass-" + user, user + "@example.com", "星河贸易")["ok"], true);
  t.admin = zelvo::testing::sign_in_token(s, user, "pass-" + user);
  const std::string emp = user + "-pc";
  EXPECT_EQ(webapi::add_employee(emp, "pass-" + emp, emp + "@example.com", t.admin)["ok"], true);
  t.employee = zelvo::testing::sign_in_token(s, emp, "pass-" + emp);
  return t;
}

std::string sign_in_on(const ServiceProcess& s, const std::string& user, const std::string& password) {
  zelvo::testing::use_service(s);
  return zelvo::testing::sign_in_token(s, user, password);
}

Json call(const ServiceProcess& s, const std::string& path, const Json& body, const std::string& token) {
  return webapi::post_json_token(s.url() + path, body, token, 30);
}

Json send_to(const ServiceProcess& s, const std::string& mid, const Json& message, const std::string& token) {
  return call(s, "/api/agent/send", Json{{"mid", mid}, {"message", message}}, token);
}

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

Json online_entry(const ServiceProcess& s, const std::string& token, const std::string& mid) {
  const Json list = call(s, "/api/client/online", Json::object(), token)["data"];
  if (list.is_array())
    for (const Json& m : list)
      if (m.value("id", "") == mid) return m;
  return Json::object();  // not listed (yet)
}

// GET on the service: the status.
int http_get(int port, const std::string& path) {
  namespace http = boost::beast::http;
  boost::asio::io_context ioc;
  boost::beast::tcp_stream stream(ioc);
  boost::asio::ip::tcp::resolver resolver(ioc);
  stream.connect(resolver.resolve("127.0.0.1", std::to_string(port)));
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return static_cast<int>(res.result_int());
}

// More operator calls to a silent machine than the service has workers.
constexpr int WAITING_CALLS = 24;

TEST(AgentPresence, CallsToASilentMachineHoldNoWorker) {
  ServiceProcess s;
  const Team t = make_team(s, "quiet");
  SimAgent machine(s.port(), "silent-pc", t.employee, SimAgent::Mode::hold);
  ASSERT_TRUE(wait_until([&] { return online_entry(s, t.admin, "silent-pc").value("online", false); }, 5s));

  std::vector<std::future<Json>> calls;
  for (int i = 0; i < WAITING_CALLS; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return send_to(s, "silent-pc", Json{{"type", "get_tasks"}, {"n", i}}, t.admin);
    }));
  ASSERT_TRUE(wait_until([&] { return machine.held_count() == WAITING_CALLS; }, 10s)) << s.console();

  // With every call waiting, the rest of the API still answers: health, a code mail, the list.
  zelvo::testing::use_service(s);
  EXPECT_EQ(http_get(s.port(), "/api/health"), 200);
  EXPECT_EQ(webapi::send_login_code("quiet", "pass-quiet")["ok"], true);
  EXPECT_EQ(online_entry(s, t.admin, "silent-pc")["online"], true);
  for (auto& c : calls) EXPECT_EQ(c.wait_for(0ms), std::future_status::timeout);

  // Each reply reaches the call it answers.
  machine.release();
  for (int i = 0; i < WAITING_CALLS; ++i) {
    const Json r = calls[static_cast<std::size_t>(i)].get();
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["data"]["reply"]["n"], i);
    EXPECT_EQ(r["data"]["reply"]["answered"], true);
    EXPECT_FALSE(r["data"]["reply"].contains("_msg_id"));
  }
}

TEST(AgentPresence, SigtermSendsCloseFramesAndAnswersWaitingCalls) {
  ServiceProcess s;
  const Team t = make_team(s, "stopper");
  SimAgent machine(s.port(), "stop-pc", t.employee, SimAgent::Mode::hold);
  ASSERT_TRUE(wait_until([&] { return online_entry(s, t.admin, "stop-pc").value("online", false); }, 5s));
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return send_to(s, "stop-pc", Json{{"type", "ping"}}, t.admin); }));
  ASSERT_TRUE(wait_until([&] { return machine.held_count() == 3; }, 5s));

  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(machine.wait_closed(2s), 1001);  // going away: the machine reconnects at once
  for (auto& c : calls) {
    const Json r = c.get();
    EXPECT_EQ(r["status"], 503) << r.dump();
  }
}

TEST(AgentPresence, KnownMachinesSurviveARestart) {
  std::filesystem::path data;
  Team t;
  {
    ServiceProcess s;
    t = make_team(s, "keeper");
    SimAgent machine(s.port(), "kept-pc", t.employee);
    ASSERT_TRUE(wait_until([&] { return online_entry(s, t.admin, "kept-pc").value("online", false); }, 5s));
    data = zelvo::testing::make_temp_dir("kept");
    s.stop();
    std::filesystem::copy(s.data_dir(), data, std::filesystem::copy_options::recursive);
  }
  ServiceProcess::Options o;
  o.data_dir = data;
  ServiceProcess again(o);
  // The machine was connected when the service stopped; after the restart it is known, offline.
  const Json entry = online_entry(again, t.admin, "kept-pc");
  ASSERT_TRUE(entry.contains("id")) << again.console();
  EXPECT_EQ(entry["online"], false);
  EXPECT_EQ(entry["status"], "离线");
  EXPECT_EQ(entry["user"], "keeper-pc");
  EXPECT_EQ(entry["name"], "sim-kept-pc");
  EXPECT_FALSE(entry.value("lastSeen", "").empty());
  {
    SimAgent back(again.port(), "kept-pc", t.employee);
    EXPECT_TRUE(wait_until([&] { return online_entry(again, t.admin, "kept-pc").value("online", false); }, 5s));
    EXPECT_EQ(send_to(again, "kept-pc", Json{{"type", "get_tasks"}}, t.admin)["data"]["reply"]["answered"], true);
  }
  EXPECT_TRUE(wait_until([&] { return online_entry(again, t.admin, "kept-pc")["status"] == "离线"; }, 5s));
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}

TEST(AgentPresence, ConnectionWithoutSessionDoesNotTakeOverASignedInMachine) {
  ServiceProcess s;
  const Team t = make_team(s, "owner");
  SimAgent real(s.port(), "claimed-pc", t.employee);
  ASSERT_TRUE(wait_until([&] { return online_entry(s, t.admin, "claimed-pc").value("online", false); }, 5s));
  SimAgent intruder(s.port(), "claimed-pc", "");
  EXPECT_EQ(intruder.wait_closed(5s), 1008);
  EXPECT_EQ(real.wait_closed(0ms), 0);
  EXPECT_EQ(send_to(s, "claimed-pc", Json{{"type", "get_tasks"}}, t.admin)["data"]["reply"]["answered"], true);
  // A new signed-in connection does replace the old one.
  SimAgent again(s.port(), "claimed-pc", t.employee);
  EXPECT_EQ(real.wait_closed(5s), 1001);
}

TEST(AgentPresence, StatusFollowsWhatTheMachineReports) {
  ServiceProcess s;
  const Team t = make_team(s, "status");
  auto status_of = [&] { return online_entry(s, t.admin, "busy-pc").value("status", std::string("(absent)")); };
  {
    SimAgent machine(s.port(), "busy-pc", t.employee);
    ASSERT_TRUE(wait_until([&] { return online_entry(s, t.admin, "busy-pc").value("online", false); }, 5s));
    EXPECT_EQ(status_of(), "");  // idle until it says otherwise
    machine.send(Json{{"type", "status"}, {"status", "运行中: 日报"}});
    EXPECT_TRUE(wait_until([&] { return status_of() == "运行中: 日报"; }, 5s)) << status_of();
    std::string long_status;
    for (int i = 0; i < 250; ++i) long_status += "忙";
    machine.send(Json{{"type", "status"}, {"status", long_status}});
    EXPECT_TRUE(wait_until([&] { return status_of().size() > 200; }, 5s));
    EXPECT_EQ(status_of(), long_status.substr(0, 200 * 3) + "…");  // bounded, cut between characters
    machine.send(Json{{"type", "status"}, {"status", 42}});  // not a text: idle
    EXPECT_TRUE(wait_until([&] { return status_of() == ""; }, 5s)) << status_of();
    machine.send(Json{{"type", "status"}, {"status", "运行中: 对账"}});
    EXPECT_TRUE(wait_until([&] { return status_of() == "运行中: 对账"; }, 5s));
  }
  EXPECT_TRUE(wait_until([&] { return status_of() == "离线"; }, 5s)) << status_of();
  // A new connection starts idle: the old connection's report is gone with it.
  SimAgent again(s.port(), "busy-pc", t.employee);
  ASSERT_TRUE(wait_until([&] { return online_entry(s, t.admin, "busy-pc").value("online", false); }, 5s));
  EXPECT_EQ(status_of(), "");
}

// Two tenants on one service; the other tenant's employee claims a machine id that is not his.
TEST(AgentPresence, AnotherTenantsSessionCannotTakeAMachine) {
  ServiceProcess s;
  const Team a = make_team(s, "owner-a");
  const Team b = make_team(s, "rival-b");
  {
    SimAgent real(s.port(), "desk-7", a.employee);
    ASSERT_TRUE(wait_until([&] { return online_entry(s, a.admin, "desk-7").value("online", false); }, 5s));
    SimAgent impostor(s.port(), "desk-7", b.employee);
    EXPECT_EQ(impostor.wait_closed(5s), 1008);
    EXPECT_EQ(real.wait_closed(200ms), 0);  // the owner's connection stays
    // The owner's administrator still reaches his own machine, and only it.
    const Json r = send_to(s, "desk-7", Json{{"type", "relay_cmd"}, {"cmd", {{"type", "push_task"}}}}, a.admin);
    EXPECT_EQ(r["data"]["reply"]["answered"], true) << r.dump();
    EXPECT_EQ(online_entry(s, a.admin, "desk-7")["user"], "owner-a-pc");
    EXPECT_FALSE(online_entry(s, b.admin, "desk-7").contains("id"));
    EXPECT_EQ(send_to(s, "desk-7", Json{{"type", "get_tasks"}}, b.admin)["status"], 403);
  }
  // Offline, the machine still belongs to its tenant.
  ASSERT_TRUE(wait_until([&] { return online_entry(s, a.admin, "desk-7")["status"] == "离线"; }, 5s));
  SimAgent later(s.port(), "desk-7", b.admin);
  EXPECT_EQ(later.wait_closed(5s), 1008);
  EXPECT_FALSE(online_entry(s, b.admin, "desk-7").contains("id"));
  EXPECT_NE(s.console().find("拒绝连接 desk-7"), std::string::npos);
  // Within the tenant a new sign-in on the machine replaces the connection as before.
  SimAgent mine(s.port(), "desk-7", a.admin);
  EXPECT_TRUE(wait_until([&] { return online_entry(s, a.admin, "desk-7")["user"] == "owner-a"; }, 5s));
}

TEST(AgentPresence, MachineIdsAndNamesAreBounded) {
  ServiceProcess s;
  const Team t = make_team(s, "bounds");
  SimAgent too_long(s.port(), std::string(129, 'x'), t.employee);
  EXPECT_EQ(too_long.wait_closed(5s), 1008);
  SimAgent control(s.port(), "pc%0Aforged", t.employee);
  EXPECT_EQ(control.wait_closed(5s), 1008);
  const std::string longest(128, 'y');
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "名";
  SimAgent fits(s.port(), longest, t.employee, SimAgent::Mode::answer, long_name);
  ASSERT_TRUE(wait_until([&] { return online_entry(s, t.admin, longest).value("online", false); }, 5s));
  EXPECT_EQ(online_entry(s, t.admin, longest)["name"], long_name.substr(0, 100 * 3));
}

// Many agents connecting at once, each called the moment its upgrade was answered: the
// service must route to it although its presence may not be written yet.
void connect_and_call_at_once(const ServiceProcess& connect_to, const ServiceProcess& call_on,
                              const std::string& machine_token, const std::string& admin_token, int machines) {
  constexpr int kThreads = 16;
  std::atomic<int> failed{0}, answered{0};
  std::mutex sample_mutex;
  std::string sample;
  std::vector<std::unique_ptr<SimAgent>> agents(static_cast<std::size_t>(machines));
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      for (int i = k; i < machines; i += kThreads) {
        const std::string mid = "burst-" + std::to_string(i);
        agents[static_cast<std::size_t>(i)] = std::make_unique<SimAgent>(connect_to.port(), mid, machine_token);
        const Json r = send_to(call_on, mid, Json{{"type", "get_tasks"}, {"i", i}}, admin_token);
        if (r.value("ok", false) && r["data"]["reply"]["i"] == i) {
          ++answered;
        } else {
          ++failed;
          std::lock_guard lock(sample_mutex);
          if (sample.empty()) sample = mid + ": " + r.dump();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << sample;
  EXPECT_EQ(answered.load(), machines);
  // And the list shows every one of them right away.
  const Json list = call(call_on, "/api/client/online", Json::object(), admin_token)["data"];
  std::size_t online = 0;
  for (const Json& m : list)
    if (m.value("online", false)) ++online;
  EXPECT_EQ(online, static_cast<std::size_t>(machines));
}

// Machine ids and names with the characters that quoting gets wrong (quotes, backslashes,
// braces, commas, "NULL", Chinese), connected one after the other: each one is recorded
// for the tenant, reachable, and listed under its own name.
void awkward_names_are_kept(const ServiceProcess& connect_to, const ServiceProcess& call_on,
                            const std::string& machine_token, const std::string& admin_token) {
  struct Case {
    std::string in_url, mid, name;
  };
  const std::vector<Case> cases = {
      {"desk%20%227%22", "desk \"7\"", "前台 \"A\""},
      {"a%5Cb%7Bc%7D%2Cd", "a\\b{c},d", "back\\slash {x},y"},
      {"NULL", "NULL", "NULL"},
      {"%E6%9C%BA%E5%99%A8-%E4%B8%80", "机器-一", "财务 '一号'"},
  };
  std::vector<std::unique_ptr<SimAgent>> agents;
  for (const Case& c : cases)
    agents.push_back(std::make_unique<SimAgent>(connect_to.port(), c.in_url, machine_token, SimAgent::Mode::answer, c.name));
  for (const Case& c : cases) {
    const Json r = send_to(call_on, c.mid, Json{{"type", "get_tasks"}}, admin_token);
    EXPECT_EQ(r["data"]["reply"]["answered"], true) << c.mid << ": " << r.dump() << connect_to.console();
    const Json e = online_entry(call_on, admin_token, c.mid);
    EXPECT_EQ(e.value("online", false), true) << c.mid << ": " << e.dump();
    EXPECT_EQ(e.value("name", ""), c.name) << c.mid;
  }
}

TEST(AgentPresence, EveryConfirmedConnectionIsReachableAtOnce) {
  ServiceProcess s;
  const Team t = make_team(s, "burst");
  connect_and_call_at_once(s, s, t.employee, t.admin, 300);
}

TEST(AgentPresence, AwkwardMachineIdsAndNamesAreKept) {
  ServiceProcess s;
  const Team t = make_team(s, "awkward");
  awkward_names_are_kept(s, s, t.employee, t.admin);
}

// The list asks for the tenant's good sessions each time: a machine whose session ended
// shows as not signed in at once, though its connection and its stored presence remain.
TEST(AgentPresence, AnEndedSessionShowsInTheListAtOnce) {
  ServiceProcess s;
  const Team t = make_team(s, "kicked");
  SimAgent machine(s.port(), "kick-pc", t.employee);
  ASSERT_TRUE(wait_until([&] { return online_entry(s, t.admin, "kick-pc").value("online", false); }, 5s));
  // The employee signs in elsewhere, which ends the machine's session.
  const std::string renewed = sign_in_on(s, "kicked-pc", "pass-kicked-pc");
  Json e = online_entry(s, t.admin, "kick-pc");
  EXPECT_EQ(e["online"], false) << e.dump();
  EXPECT_EQ(e["status"], "未登录");
  EXPECT_EQ(e["user"], "kicked-pc");
  EXPECT_EQ(send_to(s, "kick-pc", Json{{"type", "ping"}}, t.admin)["status"], 403);
  EXPECT_EQ(machine.wait_closed(0ms), 0);
  // Connected again with the new session, it is online at once.
  SimAgent again(s.port(), "kick-pc", renewed);
  e = online_entry(s, t.admin, "kick-pc");
  EXPECT_EQ(e["online"], true) << e.dump();
  EXPECT_EQ(e["status"], "");
}

// ---- several instances on one PostgreSQL database ----

// A fresh database on the test cluster (ZELVO_TEST_POSTGRES, set by scripts/test).
class SharedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("ZELVO_TEST_POSTGRES");
    if (!base || !*base) GTEST_SKIP() << "ZELVO_TEST_POSTGRES is not set: no PostgreSQL cluster to test against";
    std::random_device rd;
    name_ = "zelvo_test_" + std::to_string(rd()) + std::to_string(rd());
    base_ = base;
    PGconn* c = PQconnectdb(base_.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name_).c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    conninfo_ = base_ + " dbname=" + name_;
  }
  void TearDown() override {
    if (name_.empty()) return;
    PGconn* c = PQconnectdb(base_.c_str());
    PQclear(PQexec(c, ("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str()));
    PQfinish(c);
  }
  ServiceProcess::Options options() const {
    ServiceProcess::Options o;
    o.env = {"ZELVO_SERVICE_DATABASE=" + conninfo_};
    return o;
  }
  std::string base_, name_, conninfo_;
};

TEST_F(SharedDatabase, InstancesShareAccountsPresenceAndCommands) {
  ServiceProcess a(options()), b(options());
  EXPECT_NE(a.console().find("数据库: PostgreSQL"), std::string::npos) << a.console();
  const Team t = make_team(a, "shared");
  // The administrator signs in again on the other instance (mails land in its outbox).
  const std::string admin_b = sign_in_on(b, "shared", "pass-shared");
  SimAgent machine(a.port(), "far-pc", t.employee);
  ASSERT_TRUE(wait_until([&] { return online_entry(b, admin_b, "far-pc").value("online", false); }, 5s))
      << b.console();

  // An operator call on b reaches the machine connected to a, and its reply comes back.
  const Json r = send_to(b, "far-pc", Json{{"type", "get_tasks"}, {"n", 7}}, admin_b);
  ASSERT_EQ(r["ok"], true) << r.dump() << b.console() << a.console();
  EXPECT_EQ(r["data"]["reply"]["n"], 7);
  EXPECT_EQ(r["data"]["reply"]["answered"], true);

  // A relay from the administrator's machine on b to the machine on a.
  SimAgent console(b.port(), "admin-pc", admin_b);
  ASSERT_TRUE(wait_until([&] { return count_of(b.console(), "机器上线: admin-pc") == 1; }, 5s));
  console.send(Json{{"type", "relay"}, {"target", "far-pc"}, {"cmd", {{"type", "get_tasks"}, {"k", "v"}}}});
  const std::optional<Json> relayed = console.next_other(5s);
  ASSERT_TRUE(relayed) << a.console() << b.console();
  EXPECT_EQ((*relayed)["type"], "relay_cmd") << relayed->dump();
  EXPECT_EQ((*relayed)["cmd"]["k"], "v");
  EXPECT_EQ((*relayed)["fromName"], "shared");
  EXPECT_EQ((*relayed)["answered"], true);

  // The first session signed in on a was ended by the second one on b.
  // (the client reports a kicked-out session as an exception with the service's text)
  try {
    const Json old = call(a, "/api/client/online", Json::object(), t.admin);
    ADD_FAILURE() << "the old session still works: " << old.dump();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "账号在其他地方登录，已被踢出");
  }

  // The machine reconnecting to b takes its place there, and a lets go of it.
  SimAgent moved(b.port(), "far-pc", t.employee);
  EXPECT_EQ(machine.wait_closed(5s), 1001);
  EXPECT_EQ(send_to(a, "far-pc", Json{{"type", "ping"}}, sign_in_on(a, "shared", "pass-shared"))
                ["data"]["reply"]["answered"],
            true);
}

TEST_F(SharedDatabase, CallToAMachineOnAStoppedInstanceIsRefused) {
  ServiceProcess a(options()), b(options());
  const Team t = make_team(a, "gone");
  SimAgent machine(a.port(), "gone-pc", t.employee);
  ASSERT_TRUE(wait_until([&] { return count_of(a.console(), "机器上线: gone-pc") == 1; }, 5s));
  a.stop();
  EXPECT_EQ(machine.wait_closed(2s), 1001);
  const std::string admin_b = sign_in_on(b, "gone", "pass-gone");
  EXPECT_EQ(send_to(b, "gone-pc", Json{{"type", "ping"}}, admin_b)["status"], 404);
  EXPECT_EQ(online_entry(b, admin_b, "gone-pc")["status"], "离线");
}

TEST_F(SharedDatabase, AnotherTenantCannotTakeAMachineThroughAnotherInstance) {
  ServiceProcess a(options()), b(options());
  const Team owner = make_team(a, "pg-owner");
  const Team rival = make_team(a, "pg-rival");
  const std::string rival_b = sign_in_on(b, "pg-rival-pc", "pass-pg-rival-pc");
  SimAgent real(a.port(), "shared-desk", owner.employee);
  ASSERT_TRUE(wait_until([&] { return online_entry(a, owner.admin, "shared-desk").value("online", false); }, 5s));
  SimAgent impostor(b.port(), "shared-desk", rival_b);
  EXPECT_EQ(impostor.wait_closed(5s), 1008) << b.console();
  EXPECT_EQ(real.wait_closed(300ms), 0);
  EXPECT_EQ(send_to(a, "shared-desk", Json{{"type", "get_tasks"}}, owner.admin)["data"]["reply"]["answered"], true);
  EXPECT_EQ(online_entry(a, owner.admin, "shared-desk")["user"], "pg-owner-pc");
  EXPECT_FALSE(online_entry(a, rival.admin, "shared-desk").contains("id"));
}

TEST_F(SharedDatabase, EveryConfirmedConnectionIsReachableFromTheOtherInstance) {
  ServiceProcess a(options()), b(options());
  const Team t = make_team(a, "pg-burst");
  const std::string admin_b = sign_in_on(b, "pg-burst", "pass-pg-burst");
  connect_and_call_at_once(a, b, t.employee, admin_b, 300);
}

TEST_F(SharedDatabase, AwkwardMachineIdsAndNamesAreKeptAcrossInstances) {
  ServiceProcess a(options()), b(options());
  const Team t = make_team(a, "pg-awkward");
  awkward_names_are_kept(a, b, t.employee, sign_in_on(b, "pg-awkward", "pass-pg-awkward"));
  // An instance started now reads them from the database.
  ServiceProcess c(options());
  const std::string admin_c = sign_in_on(c, "pg-awkward", "pass-pg-awkward");
  EXPECT_EQ(online_entry(c, admin_c, "a\\b{c},d").value("name", ""), "back\\slash {x},y");
}

// What the instances wrote to the database: name and whether it counts as connected, by machine.
std::map<std::string, std::pair<std::string, bool>> stored_machines(const std::string& conninfo) {
  std::map<std::string, std::pair<std::string, bool>> out;
  PGconn* c = PQconnectdb(conninfo.c_str());
  PGresult* r = PQexec(c, "SELECT mid, name, instance IS NOT NULL FROM machines");
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    for (int i = 0; i < PQntuples(r); ++i)
      out[PQgetvalue(r, i, 0)] = {PQgetvalue(r, i, 1), std::string(PQgetvalue(r, i, 2)) == "t"};
  PQclear(r);
  PQfinish(c);
  return out;
}

// Connects, disconnects and renames of many machines at once reach the database (written
// in batches), each machine's last state winning.
TEST_F(SharedDatabase, PresenceReachesTheDatabase) {
  ServiceProcess a(options());
  const Team t = make_team(a, "pg-written");
  constexpr int kMachines = 60;
  auto all = [&](const std::function<bool(int, const std::pair<std::string, bool>&)>& ok) {
    const auto rows = stored_machines(conninfo_);
    for (int i = 0; i < kMachines; ++i) {
      const auto it = rows.find("w-" + std::to_string(i));
      if (it == rows.end() || !ok(i, it->second)) return false;
    }
    return true;
  };
  {
    std::vector<std::unique_ptr<SimAgent>> agents;
    for (int i = 0; i < kMachines; ++i)
      agents.push_back(std::make_unique<SimAgent>(a.port(), "w-" + std::to_string(i), t.employee,
                                                  SimAgent::Mode::answer, "第一 " + std::to_string(i)));
    EXPECT_TRUE(wait_until([&] { return all([](int, const auto& r) { return r.second; }); }, 10s));
  }
  EXPECT_TRUE(wait_until([&] { return all([](int, const auto& r) { return !r.second; }); }, 10s));
  {
    // Again under new names, the even ones signed in and the odd ones without a session.
    std::vector<std::unique_ptr<SimAgent>> agents;
    for (int i = 0; i < kMachines; ++i)
      agents.push_back(std::make_unique<SimAgent>(a.port(), "w-" + std::to_string(i), i % 2 ? "" : t.employee,
                                                  SimAgent::Mode::answer, "第二 \"" + std::to_string(i) + "\" {,}"));
    EXPECT_TRUE(wait_until([&] {
      return all([](int i, const auto& r) { return r.second && r.first == "第二 \"" + std::to_string(i) + "\" {,}"; });
    }, 10s)) << a.console();
    EXPECT_EQ(online_entry(a, t.admin, "w-2")["online"], true);
    EXPECT_EQ(online_entry(a, t.admin, "w-3")["status"], "未登录");
  }
  EXPECT_TRUE(wait_until([&] { return all([](int, const auto& r) { return !r.second; }); }, 10s));
  // An instance started now knows them only from the database: offline, under the new names.
  ServiceProcess b(options());
  const Json e = online_entry(b, sign_in_on(b, "pg-written", "pass-pg-written"), "w-7");
  EXPECT_EQ(e["status"], "离线") << e.dump();
  EXPECT_EQ(e["name"], "第二 \"7\" {,}");
}

TEST_F(SharedDatabase, AnInstanceStartedLaterKnowsTheMachinesOfTheOthers) {
  ServiceProcess a(options());
  const Team t = make_team(a, "pg-late");
  std::vector<std::unique_ptr<SimAgent>> machines;
  for (int i = 0; i < 20; ++i) machines.push_back(std::make_unique<SimAgent>(a.port(), "early-" + std::to_string(i), t.employee));
  ServiceProcess b(options());
  const std::string admin_b = sign_in_on(b, "pg-late", "pass-pg-late");
  for (int i = 0; i < 20; ++i) {
    const Json r = send_to(b, "early-" + std::to_string(i), Json{{"type", "get_tasks"}, {"i", i}}, admin_b);
    EXPECT_EQ(r["data"]["reply"]["i"], i) << r.dump();
  }
  EXPECT_TRUE(online_entry(b, admin_b, "early-7").value("online", false));
  // Its answer to the newcomer does not displace a connection the newcomer has itself.
  SimAgent moved(b.port(), "early-3", t.employee);
  EXPECT_EQ(machines[3]->wait_closed(5s), 1001);
  EXPECT_EQ(moved.wait_closed(500ms), 0);
  EXPECT_EQ(send_to(a, "early-3", Json{{"type", "ping"}, {"n", 1}}, sign_in_on(a, "pg-late", "pass-pg-late"))["data"]["reply"]["n"], 1);
}

}  // namespace
