// The transport's result envelope, kicked-out rule, headers and error log, against the real
// service and, for answers the service never gives, a local HTTP peer.
#include "core/settings.hpp"
#include "local_peer.hpp"
#include "service_process.hpp"
#include "webapi/webapi_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace zelvo;
using namespace zelvo::webapi;
using zelvo::testing::LocalPeer;
using zelvo::testing::ServiceProcess;
using ::testing::HasSubstr;

namespace {

// Sends JSON through the transport's post functions and checks the envelope that comes back, in
// which ok, status and data describe the answer. A LocalPeer plays the server with the status,
// body and delay a test picks, and also keeps the request it received, so headers and body can be
// checked from the other side. One test uses a running ServiceProcess instead. The fixture gives
// each test a fresh data folder, so the error log read back holds that test's failures alone.
// Settings come from environment variables and take effect through reload_settings(), which
// therefore follows each change.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zelvo::testing::make_temp_dir("transport");
    // the error log lives in the data folder
    (setenv("ZELVO_DATA_DIR", dir_.c_str(), 1), zelvo::reload_settings());
    (unsetenv("ZELVO_WEBAPI_ERROR_LOG"), zelvo::reload_settings());
  }
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Reads the file at the moment of the call, so it has to come after the request whose failure is
  // expected in it.
  std::string error_log() const { return zelvo::testing::read_text(dir_ / "webapi_errors.log"); }

  std::filesystem::path dir_;
};

// One answer of the peer (status, body, content_type) and the envelope it must lead to (ok, data).
struct ShapeCase {
  const char* name;
  int status;
  std::string body;
  const char* content_type;
  bool ok;
  Json data;
};

// The status alone decides ok: 200 and 201 give true, 400 to 502 give false, whatever the body
// says. The body decides data: JSON is passed on parsed, an empty body becomes {}, and text that
// is not JSON is wrapped as {"raw": text}.
TEST_F(TransportTest, EnvelopeShapesFollowTheAnswer) {
  const std::string html = "<!DOCTYPE html><html><body>维护中</body></html>";
  const ShapeCase cases[] = {
      {"json success", 200, R"({"a": 1, "名": "值"})", "application/json", true, Json{{"a", 1}, {"名", "值"}}},
      {"other 2xx", 201, R"([1, 2])", "application/json", true, Json::array({1, 2})},
      {"empty body", 200, "", "application/json", true, Json::object()},
      {"html body", 200, html, "text/html", true, Json{{"raw", html}}},
      {"error with detail", 500, R"({"detail": "busy"})", "application/json", false, Json{{"detail", "busy"}}},
      {"error with html", 502, html, "text/html", false, Json{{"raw", html}}},
      {"error with list", 400, "[1]", "application/json", false, Json::array({1})},
      {"kickedOut in a success body", 200, R"({"kickedOut": true})", "application/json", true,
       Json{{"kickedOut", true}}},
      {"kickedOut false", 401, R"({"kickedOut": false, "error": "X"})", "application/json", false,
       Json{{"kickedOut", false}, {"error", "X"}}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to c, so the peer is built inside the loop and ends with the iteration
    // that owns the case.
    LocalPeer peer([&](const LocalPeer::Seen&) { return LocalPeer::Answer{c.status, c.body, c.content_type}; });
    const Json env = post_json(peer.url() + "/api/x", Json{{"q", 1}});
    EXPECT_EQ(env["ok"], c.ok);
    EXPECT_EQ(env["status"], c.status);
    EXPECT_EQ(env["data"], c.data);
    // The "error" key belongs to requests that got no answer at all; an HTTP error status does not
    // add it.
    EXPECT_FALSE(env.contains("error"));
  }
}

// The 24 Chinese characters take 3 bytes each in UTF-8, so the body has 2014 code points but 2062
// bytes. A cut at 2000 bytes would keep only 10 bytes of them, three characters and a broken
// fourth.
TEST_F(TransportTest, ErrorStatusIsLoggedWithTheFirst2000CharactersOfTheBody) {
  const std::string body = std::string(1990, 'a') + std::string("汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字");
  LocalPeer peer([&](const LocalPeer::Seen&) { return LocalPeer::Answer{503, body, "text/plain"}; });
  const std::string url = peer.url() + "/api/auth/login";
  const Json env = post_json(url, nullptr);
  // The limit is for the log only; the caller still gets the whole body.
  EXPECT_EQ(env["data"]["raw"], body);
  const std::string log = error_log();
  // 1990 letters and 10 of the 24 Chinese characters: code points, not bytes
  EXPECT_THAT(log, HasSubstr("] HTTP 503 " + url + "\nResponse: " + std::string(1990, 'a') +
                             "汉字汉字汉字汉字汉字\n"));
  EXPECT_TRUE(log.starts_with("[20"));
}

// It takes both an error status and a truthy kickedOut to raise, and the number 1 counts as true.
// The server's "error" text becomes the message, with a fixed sentence in its place when there is
// none.
TEST_F(TransportTest, KickedOutErrorStatusRaises) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"kickedOut": true})", "账号在其他地方登录，已被踢出"},
      {R"({"kickedOut": true, "error": "X"})", "X"},
      {R"({"kickedOut": 1, "error": "另一台电脑登录了"})", "另一台电脑登录了"},
  };
  for (const Case& c : cases) {
    LocalPeer peer([&](const LocalPeer::Seen&) { return LocalPeer::Answer{401, c.body}; });
    try {
      post_json_token(peer.url() + "/api/ai/chat", Json::object(), "t");
      // ADD_FAILURE records the miss and lets the remaining cases run, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no KickedOutError for " << c.body;
    } catch (const KickedOutError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The binding itself is the check: it compiles only while KickedOutError derives publicly
      // from WebApiCallError.
      const WebApiCallError& base = e;  // caught by kind as a configuration-family error too
      (void)base;
    }
  }
}

TEST_F(TransportTest, RefusedConnectionGivesTheNoAnswerShape) {
  // a port that was free a moment ago
  std::string url;
  {
    // The peer ends with this block, which leaves its port without a listener, while url lives on
    // for the request below.
    LocalPeer peer([](const LocalPeer::Seen&) { return LocalPeer::Answer{}; });
    url = peer.url() + "/api/auth/login";
  }
  const Json env = post_json(url, Json{{"username", "a"}});
  EXPECT_EQ(env["ok"], false);
  // A null status tells a caller that no HTTP answer arrived, as opposed to an answer with an
  // error status.
  EXPECT_TRUE(env["status"].is_null());
  EXPECT_EQ(env["data"], Json::object());
  ASSERT_TRUE(env["error"].is_string());
  EXPECT_FALSE(env["error"].get<std::string>().empty());
  EXPECT_THAT(error_log(), HasSubstr("] Exception " + url + "\nCURLE_COULDNT_CONNECT: "));
}

TEST_F(TransportTest, TimeoutZeroMeansTheDefaultNotZero) {
  // The peer holds its answer back for 2500 ms. Were a time-out of 0 taken literally, the first
  // request would fail; with the default it has time to succeed.
  LocalPeer peer([](const LocalPeer::Seen&) { return LocalPeer::Answer{200, R"({"late": true})", "application/json", 2500}; });
  const Json slow_ok = post_json(peer.url() + "/slow", Json::object(), 0);
  EXPECT_EQ(slow_ok["ok"], true) << slow_ok.dump();
  EXPECT_EQ(slow_ok["data"]["late"], true);

  // One second runs out before the 2.5 seconds of the peer, so this has the same shape as a
  // refused connection.
  const Json timed_out = post_json(peer.url() + "/slow", Json::object(), 1);
  EXPECT_EQ(timed_out["ok"], false);
  EXPECT_TRUE(timed_out["status"].is_null());
  EXPECT_THAT(error_log(), HasSubstr("CURLE_OPERATION_TIMEDOUT"));
}

TEST_F(TransportTest, HeadersAndBodyOfTheThreeVariants) {
  LocalPeer peer([](const LocalPeer::Seen&) { return LocalPeer::Answer{200, "{}"}; });
  Json payload{{"username", "张三"}, {"note", "emoji 😀"}};
  // A copy to compare with afterwards, since posting must leave the caller's object as it was.
  const Json before = payload;
  post_json(peer.url() + "/p", payload);
  LocalPeer::Seen s = peer.last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.headers["content-type"], "application/json");
  EXPECT_EQ(s.headers["accept"], "application/json");
  EXPECT_FALSE(s.has("authorization"));
  EXPECT_THAT(s.body, HasSubstr("\"username\":\"张三\""));  // non-ASCII written as itself
  EXPECT_EQ(payload, before);

  post_json(peer.url() + "/p", nullptr);
  EXPECT_EQ(peer.last().body, "{}");

  post_json_token(peer.url() + "/p", Json::object(), "");
  s = peer.last();
  ASSERT_TRUE(s.has("authorization"));  // sent also for an empty token
  EXPECT_EQ(s.headers["authorization"], "Bearer");  // "Bearer " on the wire; the parser drops the trailing blank
  post_json_token(peer.url() + "/p", Json::object(), "tok123");
  EXPECT_EQ(peer.last().headers["authorization"], "Bearer tok123");

  // key variant: without settings exactly like post_json
  post_json_auth(peer.url() + "/p", Json{{"a", 1}});
  s = peer.last();
  EXPECT_FALSE(s.has("x-public-key"));
  EXPECT_EQ(parse_json(s.body), (Json{{"a", 1}}));

  // The changed settings are passed as an argument, so the environment and the other calls are not
  // affected.
  WebApiSettings keyed = WebApiSettings::current();
  keyed.public_key = "PK";
  keyed.user_name = "svc-user";
  Json mine{{"userName", "caller"}};
  post_json_auth(keyed, peer.url() + "/p", mine);
  s = peer.last();
  EXPECT_EQ(s.headers["x-public-key"], "PK");
  EXPECT_EQ(s.headers["x-user-name"], "svc-user");
  EXPECT_FALSE(s.has("x-secret-key"));
  // The caller's own userName stays in the body although the header carries svc-user; only the
  // absent publicKey is filled in, and that in a copy, as the next check shows.
  EXPECT_EQ(parse_json(s.body), (Json{{"userName", "caller"}, {"publicKey", "PK"}}));
  EXPECT_EQ(mine, (Json{{"userName", "caller"}}));
}

TEST_F(TransportTest, RealServiceAnswersInTheEnvelope) {
  ServiceProcess service;
  (setenv("ZELVO_WEBAPI_URL", (service.url() + "/").c_str(), 1), zelvo::reload_settings());
  // The setting ends in a slash, yet the built address has just one between host and path.
  const std::string url = *_build_interface_url("register");
  EXPECT_EQ(url, service.url() + "/api/auth/register");

  // The password is absent, so the service itself refuses: the status is a number and data carries
  // its message, unlike a request that found no server.
  const Json bad = post_json(url, Json{{"username", "x"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["status"], 400);
  EXPECT_TRUE(bad["data"]["message"].is_string());

  const Json good = post_json(url, Json{{"username", "owner"}, {"password", "secret-1"},
                                        {"email", "owner@example.com"}, {"tenantName", ""}});
  EXPECT_EQ(good["ok"], true) << good.dump();
  EXPECT_EQ(good["status"], 200);

  const Json unknown = post_json(service.url() + "/api/nothing-here", Json::object());
  EXPECT_EQ(unknown["status"], 404);
  EXPECT_EQ(service.stop(), 0);  // SIGTERM ends it cleanly
  (unsetenv("ZELVO_WEBAPI_URL"), zelvo::reload_settings());
}

}  // namespace
