// Run summaries end to end: a zelvo-cli agent runs tasks on the administrator's command,
// each run's summary reaches the real zelvo-service over the agent channel, and
// GET /api/runs shows them to the tenant's administrators only.
#include "agent_fixture.hpp"
#include "webapi/ws_client.hpp"

#include <utility>  // Boost 1.74 asio needs it in C++20

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <libpq-fe.h>

#include <random>

namespace zelvo::agent_test {
namespace {

using namespace std::chrono_literals;

struct Got {
  int status = 0;
  Json body;
};

Got get(const Service& s, const std::string& target, const std::string& token) {
  namespace http = boost::beast::http;
  boost::asio::io_context ioc;
  boost::beast::tcp_stream stream(ioc);
  boost::asio::ip::tcp::resolver resolver(ioc);
  stream.connect(resolver.resolve("127.0.0.1", std::to_string(s.port())));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {static_cast<int>(res.result_int()), parse_json(res.body())};
}

Json runs_of(const Service& s, const std::string& query, const std::string& token) {
  const Got g = get(s, "/api/runs" + query, token);
  EXPECT_EQ(g.status, 200) << g.body.dump();
  return g.body;
}

// The same with the service on SQLite and on PostgreSQL (ZELVO_TEST_POSTGRES, a fresh
// database of the test cluster; skipped without one).
class RunSummary : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "sqlite") return;
    const char* base = std::getenv("ZELVO_TEST_POSTGRES");
    if (!base || !*base) GTEST_SKIP() << "ZELVO_TEST_POSTGRES is not set: no PostgreSQL cluster to test against";
    std::random_device rd;
    const std::string name = "zelvo_runs_" + std::to_string(rd()) + std::to_string(rd());
    PGconn* c = PQconnectdb(base);
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PQclear(PQexec(c, ("CREATE DATABASE " + name).c_str()));
    PQfinish(c);
    database_ = std::string(base) + " dbname=" + name;
  }
  std::string database_;
};

TEST_P(RunSummary, ReachesTheServiceAndIsShownToTheTenantsAdministratorsOnly) {
  Service s(database_);
  const Team ours = make_team(s, "r", "星河贸易");
  const Team theirs = make_team(s, "t", "别家公司");
  const Json failing = {{"name", "日报"},
                        {"steps", Json::array({Json{{"type", "mouse"}, {"action", "click"}, {"selector", "#go"},
                                                    {"wait", 0}}})}};
  const Json backup = {{"name", "备份"}, {"steps", Json::array({Json{{"type", "system"}, {"command", "sleep"}, {"wait", 0}}})}};
  AgentProcess agent(s, {ours.employee, Json::array({failing, backup}), {}});

  EXPECT_EQ(s.send_to(agent.mid(), Json{{"type", "run_task"}, {"task_name", "日报"}}, ours.admin)["ok"], true);
  ASSERT_TRUE(agent.wait_for("▶️ 执行任务: [日报]", 10s)) << agent.output();
  Json runs;
  for (int i = 0; i < 200 && runs.size() < 1; ++i) {
    std::this_thread::sleep_for(25ms);
    runs = runs_of(s, "?machine=" + agent.mid(), ours.admin);
  }
  EXPECT_EQ(s.send_to(agent.mid(), Json{{"type", "run_task"}, {"task_name", "备份"}}, ours.admin)["ok"], true);
  for (int i = 0; i < 200 && runs.size() < 2; ++i) {
    std::this_thread::sleep_for(25ms);
    runs = runs_of(s, "?machine=" + agent.mid(), ours.admin);
  }
  ASSERT_EQ(runs.size(), 2u) << runs.dump() << s.console();
  EXPECT_EQ(runs[0]["task"], "备份");  // newest first
  EXPECT_EQ(runs[0]["outcome"], "finished");
  EXPECT_EQ(runs[0]["failedStep"], nullptr);
  const Json& failed = runs[1];
  EXPECT_EQ(failed["task"], "日报");
  EXPECT_EQ(failed["machine"], agent.mid());
  EXPECT_EQ(failed["user"], "rstaff");
  EXPECT_EQ(failed["trigger"], "remote");
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["stepsTotal"], 1);
  EXPECT_EQ(failed["stepsFailed"], 1);
  EXPECT_EQ(failed["failedStep"], (Json{{"number", 1}, {"type", "mouse"}, {"error", "❌ Web引擎未就绪，跳过步骤 1。"}, {"url", ""}}));
  EXPECT_FALSE(failed.value("started", "").empty());

  EXPECT_EQ(runs_of(s, "?failed=1", ours.admin).size(), 1u);
  EXPECT_EQ(runs_of(s, "?task=" + std::string("%E5%A4%87%E4%BB%BD"), ours.admin).size(), 1u);  // 备份
  EXPECT_EQ(runs_of(s, "?limit=1", ours.admin)[0]["task"], "备份");

  // The online list carries each machine's last outcome.
  const Json online = s.post("/api/client/online", Json::object(), ours.admin)["data"];
  ASSERT_TRUE(online.is_array() && !online.empty()) << online.dump();
  EXPECT_EQ(online[0]["lastRun"]["outcome"], "finished");
  EXPECT_EQ(online[0]["lastRun"]["task"], "备份");

  // Refused: no sign-in, an employee, another tenant's administrator asking for our machine;
  // that administrator's own list holds none of our runs.
  EXPECT_EQ(get(s, "/api/runs", "").status, 401);
  EXPECT_EQ(get(s, "/api/runs", theirs.employee).status, 403);
  EXPECT_EQ(get(s, "/api/runs?machine=" + agent.mid(), theirs.admin).status, 404);
  EXPECT_EQ(runs_of(s, "", theirs.admin), Json::array());
  EXPECT_EQ(get(s, "/api/runs?limit=abc", ours.admin).status, 400);

  // A summary from a connection that is not signed in is ignored, as is one that claims
  // nothing usable; only the two real runs stay listed.
  {
    webapi::WSClient forger(webapi::channel_url(s.url(), agent.mid() + "x", "forger"),
                            [](const std::string&, const Json&) -> std::optional<Json> { return std::nullopt; });
    forger.start();
    ASSERT_TRUE(forger.wait_connected(10s));
    forger.send(Json{{"type", "run_summary"}, {"task", "伪造"}, {"outcome", "finished"}, {"steps_total", 1}});
    std::this_thread::sleep_for(300ms);
    forger.stop();
  }
  EXPECT_EQ(runs_of(s, "", ours.admin).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RunSummary, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace zelvo::agent_test
