// Who may hold a machine's place on the channel, and which channel addresses the client
// refuses before connecting, against the real zelvo-service.
#include "agent_fixture.hpp"
#include "webapi/ws_client.hpp"

#include <mutex>

#include <netdb.h>
#include <sys/socket.h>

namespace zelvo::agent_test {
namespace {

using namespace std::chrono_literals;

// A channel client whose console lines are kept.
struct Channel {
  std::mutex m;
  std::vector<std::string> lines;
  // Declared last so that it is destroyed first: its console callback writes to lines under m, and
  // both must outlive the client.
  std::unique_ptr<webapi::WSClient> client;

  // The default reconnect delay of 60 s is longer than any single wait in these tests, so a client
  // that was turned away does not quickly come back and disturb the counts of console lines.
  Channel(const std::string& url, const std::string& token, std::chrono::milliseconds reconnect = 60s) {
    webapi::WSClient::Options o;
    o.reconnect_delay = reconnect;
    o.console = [this](const std::string& line) {
      std::lock_guard lock(m);
      lines.push_back(line);
    };
    client = std::make_unique<webapi::WSClient>(url, nullptr, o);
    // The token has to be in place before start(), so that the first connection attempt already
    // carries it.
    client->set_token(token);
    client->start();
  }
  bool saw(const std::string& part) {
    std::lock_guard lock(m);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all() {
    std::lock_guard lock(m);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Looks the machine up in the administrator's online list. An id that is not listed gives a null
// value, on which value() throws, so a missing machine fails the caller instead of reading as a
// default.
Json machine(Service& s, const std::string& admin, const std::string& mid) {
  const Json list = s.post("/api/client/online", Json::object(), admin)["data"];
  for (const auto& m : list)
    if (m.value("id", "") == mid) return m;
  return Json();
}

TEST(AgentTrust, AConnectionWithoutAValidTokenNeverTakesASignedInMachinesPlace) {
  Service s;
  const std::string admin = s.admin("tboss", "星河贸易");
  const std::string staff = s.employee("tstaff", admin);
  const std::string url = webapi::channel_url(s.url(), "pc-1", "前台电脑");

  Channel owner(url, staff);
  ASSERT_TRUE(owner.client->wait_connected(10s));
  ASSERT_TRUE(s.wait_console("机器上线: pc-1", 20s)) << s.console();

  for (const std::string& token : {std::string(), std::string("not-a-session-token")}) {
    SCOPED_TRACE("token '" + token + "'");
    Channel intruder(url, token);
    // The console text accumulates over both passes, so the second token has to wait for the
    // second refusal line; waiting for one would match the first intruder's line at once.
    ASSERT_TRUE(s.wait_console("拒绝连接 ", 10s, token.empty() ? 1 : 2)) << s.console();
    // Leaves time for a wrong takeover to reach the owner; checking at once could pass before its
    // connection was closed.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(owner.client->connected()) << owner.all();
    // A count of 1 also rules out that the owner was dropped and had connected again by the time
    // of the check.
    EXPECT_EQ(owner.client->connection_count(), 1u);
    const Json m = machine(s, admin, "pc-1");
    EXPECT_EQ(m.value("online", false), true) << m.dump();
    EXPECT_EQ(m.value("user", ""), "tstaff") << m.dump();
    intruder.client->stop();
  }
  EXPECT_EQ(agent_test::count_of(s.console(), "机器上线: pc-1"), 1u) << s.console();

  // Once the owner has left, an anonymous connection may use the id again, and a signed-in
  // one still takes the place from an anonymous one.
  owner.client->stop();
  // The service must have seen the owner leave first. Until then the id belongs to a signed-in
  // connection and the anonymous one would be refused.
  ASSERT_TRUE(s.wait_console("机器下线: pc-1", 20s));
  Channel anonymous(url, "");
  ASSERT_TRUE(anonymous.client->wait_connected(10s)) << anonymous.all();
  Channel again(url, staff);
  ASSERT_TRUE(again.client->wait_connected(10s));
  // The third online line for pc-1: owner, anonymous, then the signed-in client again.
  ASSERT_TRUE(s.wait_console("机器上线: pc-1", 20s, 3)) << s.console();
  // The displaced client learns of its closing a little later, so this polls for up to 50 x 100 ms
  // = 5 s.
  for (int i = 0; i < 50 && anonymous.client->connected(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(anonymous.client->connected());
  EXPECT_EQ(machine(s, admin, "pc-1").value("user", ""), "tstaff");
}

// A host name that is not written as a loopback address but resolves only to one on this
// machine. The client must refuse it from the written address alone; if it did not, the
// attempt still stays on this machine.
std::string loopback_alias() {
  char name[256] = {0};
  // One byte is held back so the zeroed buffer stays terminated even if the name is cut.
  // "localhost" is excluded because it is itself a loopback spelling and would not exercise the
  // refusal.
  if (gethostname(name, sizeof name - 1) != 0 || std::string(name).empty() || std::string(name) == "localhost")
    return {};
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return {};
  bool all_loopback = true;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    all_loopback = all_loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  freeaddrinfo(found);
  return all_loopback ? std::string(name) : std::string();
}

class InsecureAddress : public ::testing::Test {
 protected:
  // Runs after a failed or skipped test too. The reload is needed as well as the unset, or later
  // tests in this process would keep the permission.
  void TearDown() override {
    unsetenv("ZELVO_ALLOW_INSECURE_HTTP");
    zelvo::reload_settings();
  }
};

TEST_F(InsecureAddress, PlainChannelToAnotherHostIsRefusedBeforeConnecting) {
  const std::string alias = loopback_alias();
  if (alias.empty()) GTEST_SKIP() << "this machine's host name does not resolve to loopback only";
  Service s;
  const std::string url = "ws://" + alias + ":" + std::to_string(s.port()) + "/ws/agent?mid=pc-2&name=x";
  {
    Channel refused(url, "");
    // A refusal ends the client for good instead of leaving it to retry, so running() turns false.
    for (int i = 0; i < 50 && refused.client->running(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(refused.client->running());
    EXPECT_EQ(refused.client->connection_count(), 0u);
    EXPECT_TRUE(refused.saw("[WS] 拒绝连接: ")) << refused.all();
    EXPECT_TRUE(refused.saw("ZELVO_ALLOW_INSECURE_HTTP")) << refused.all();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.console().find("pc-2"), std::string::npos) << s.console();

  // The same URL then connects, which shows that the refusal came from the address rule and not
  // from an unreachable service.
  setenv("ZELVO_ALLOW_INSECURE_HTTP", "1", 1);
  zelvo::reload_settings();
  Channel allowed(url, "");
  EXPECT_TRUE(allowed.client->wait_connected(10s)) << allowed.all();
}

TEST_F(InsecureAddress, PlainAccountCallToAnotherHostComesBackAsAFailedEnvelope) {
  const std::string alias = loopback_alias();
  if (alias.empty()) GTEST_SKIP() << "this machine's host name does not resolve to loopback only";
  Service s;
  const std::string url = "http://" + alias + ":" + std::to_string(s.port()) + "/api/auth/send-code";
  const Json payload{{"username", "nobody"}, {"password", "secret-pw"}};
  const Json refused = webapi::post_json(url, payload, 5);
  EXPECT_EQ(refused["ok"], false);
  // A null status means that no HTTP answer was received; the reason is in the error text.
  EXPECT_TRUE(refused["status"].is_null());
  EXPECT_NE(refused.value("error", "").find("ZELVO_ALLOW_INSECURE_HTTP"), std::string::npos) << refused.dump();
  std::this_thread::sleep_for(200ms);
  // Neither the path nor the user name may show up at the service, so the request was stopped
  // before any of it was sent.
  EXPECT_EQ(s.console().find("send-code"), std::string::npos) << s.console();
  EXPECT_EQ(s.console().find("nobody"), std::string::npos) << s.console();

  setenv("ZELVO_ALLOW_INSECURE_HTTP", "1", 1);
  zelvo::reload_settings();
  const Json answered = webapi::post_json(url, payload, 10);
  EXPECT_TRUE(answered["status"].is_number()) << answered.dump();  // the service answered
}

}  // namespace
}  // namespace zelvo::agent_test
