// The service against strangers: floods of code requests, password and code guessing,
// probing for account names, a slow AI backend and oversized chat turns.
#include "account_helpers.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "webapi/webapi_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zelvo;
using namespace zelvo::webapi;
using zelvo::testing::ServiceProcess;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

class AbuseLimits : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env = {}) {
    ServiceProcess::Options o;
    o.env = std::move(env);
    service_ = std::make_unique<ServiceProcess>(o);
    zelvo::testing::use_service(*service_);
    ASSERT_EQ(register_account("alice", "s3cret-pw", "alice@example.com", "星河贸易")["ok"], true);
    ASSERT_EQ(register_account("bob", "b0b-secret", "bob@example.com", "东方物流")["ok"], true);
  }
  std::unique_ptr<ServiceProcess> service_;
};

// The Chinese 429 answer with the minutes to wait.
void expect_too_many(const Json& envelope) {
  EXPECT_EQ(envelope["status"], 429) << envelope.dump();
  EXPECT_THAT(_extract_error_message(envelope), MatchesRegex(".*请 [0-9]+ 分钟后再试"));
}

TEST_F(AbuseLimits, AResetCodeFloodMailsOnlyAFew) {
  start();
  int sent = 0, refused = 0;
  Json last;
  for (int i = 0; i < 300; ++i) {
    last = send_reset_code("alice");
    if (last["ok"] == true) ++sent;
    else if (last["status"] == 429) ++refused;
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(refused, 290);
  expect_too_many(last);
  EXPECT_EQ(service_->mails("reset", "alice").size(), 10u);
  // Sign-in codes of the account count toward the same cap, and the address that asked 300
  // times gets no more codes for any account.
  expect_too_many(send_login_code("alice", "s3cret-pw"));
  expect_too_many(send_login_code("bob", "b0b-secret"));
  EXPECT_TRUE(service_->mails("login", "bob").empty());
}

TEST_F(AbuseLimits, CodeRequestsAreCappedPerAddress) {
  start({"ZELVO_SERVICE_CODE_REQUESTS_PER_ADDRESS=3"});
  EXPECT_EQ(send_reset_code("alice")["ok"], true);
  EXPECT_EQ(send_reset_code("nobody")["ok"], true);
  EXPECT_EQ(send_login_code("bob", "b0b-secret")["ok"], true);
  expect_too_many(send_reset_code("bob"));
}

TEST_F(AbuseLimits, UnknownAccountsAreAnsweredLikeKnownOnes) {
  start();
  const Json known = send_reset_code("alice");
  const Json unknown = send_reset_code("nobody");
  EXPECT_EQ(known["ok"], true);
  EXPECT_EQ(unknown["ok"], true);
  EXPECT_EQ(known["data"], unknown["data"]) << "the answer tells which account exists";
  EXPECT_FALSE(known["data"].contains("email"));
  EXPECT_TRUE(service_->mails("reset", "nobody").empty());
  const Json wrong_known = reset_password("alice", "000000", "fresh-pass");
  const Json wrong_unknown = reset_password("nobody", "000000", "fresh-pass");
  EXPECT_EQ(wrong_known["status"], wrong_unknown["status"]);
  EXPECT_EQ(_extract_error_message(wrong_known), _extract_error_message(wrong_unknown));
  // Signing in never told them apart either.
  EXPECT_EQ(_extract_error_message(send_login_code("alice", "wrong-pw")),
            _extract_error_message(send_login_code("nobody", "wrong-pw")));
}

TEST_F(AbuseLimits, PasswordGuessesLockTheAccount) {
  start();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send_login_code("alice", "guess-" + std::to_string(i))["status"], 401);
  // Locked: the right password does not help now, at either step.
  expect_too_many(send_login_code("alice", "s3cret-pw"));
  expect_too_many(login("alice", "s3cret-pw", "123456"));
  EXPECT_TRUE(service_->mails("login", "alice").empty());
  // Another account from the same address still signs in.
  EXPECT_EQ(zelvo::testing::sign_in(*service_, "bob", "b0b-secret")["ok"], true);
}

TEST_F(AbuseLimits, CodeGuessesLockAcrossFreshCodes) {
  start();
  // Each code allows 5 tries; a new code would allow 5 more, without end.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(send_login_code("alice", "s3cret-pw")["ok"], true);
    const std::string code = service_->last_code("login", "alice");
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("alice", "s3cret-pw", wrong)["status"], 400);
  }
  // Ten wrong codes: no third code, the guesses count per account, not per code.
  expect_too_many(send_login_code("alice", "s3cret-pw"));
  EXPECT_EQ(service_->mails("login", "alice").size(), 2u);
}

TEST_F(AbuseLimits, GuessesFromOneAddressLockItForEveryAccount) {
  start({"ZELVO_SERVICE_FAILED_SIGNINS_PER_ADDRESS=5"});
  for (const char* user : {"u1", "u2", "u3", "alice", "bob"}) EXPECT_EQ(send_login_code(user, "guess")["status"], 401);
  expect_too_many(send_login_code("bob", "b0b-secret"));
  expect_too_many(send_reset_code("alice"));
}

// A listener that takes connections and never answers: an AI backend or search engine
// that hangs. (No real backend can be made to hang on purpose; the socket stands in.)
class SilentBackend {
 public:
  SilentBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentBackend() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

net::HttpResponse service_get(const std::string& url, const std::string& token = {}) {
  net::HttpRequest r;
  r.url = url;
  if (!token.empty()) r.headers = {"Authorization: Bearer " + token};
  r.timeout_seconds = 30;
  return net::http_request(r);
}

Json chat(const std::string& token, const std::string& message, const Json& system = nullptr) {
  return webapi::post_json_token(webapi::service_url("/api/ai/chat"),
                                 Json{{"message", message}, {"systemPrompt", system}, {"images", Json::array()}},
                                 token, 60);
}

TEST_F(AbuseLimits, ASlowBackendHoldsNoHttpWorker) {
  SilentBackend backend;
  start({"ZELVO_AI_URL=" + backend.url() + "/v1", "ZELVO_AI_MODEL=m", "ZELVO_SEARCH_URL=" + backend.url() + "/s?q={q}",
         "ZELVO_SERVICE_OUTBOUND_CALLS_PER_ACCOUNT=16"});
  const std::string alice = zelvo::testing::sign_in_token(*service_, "alice", "s3cret-pw");
  const std::string bob = zelvo::testing::sign_in_token(*service_, "bob", "b0b-secret");
  // As many hanging chats as the service has HTTP workers, and searches on top.
  std::vector<std::future<Json>> waiting;
  for (int i = 0; i < 16; ++i) waiting.push_back(std::async(std::launch::async, [&] { return chat(alice, "你好"); }));
  for (int i = 0; i < 8; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      const auto r = service_get(service_->url() + "/api/search?q=x", bob);
      return Json{{"status", r.status}};
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(service_get(service_->url() + "/api/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // The account's limit of calls in flight is reached: refused at once, not queued.
  const auto t1 = std::chrono::steady_clock::now();
  const Json refused = chat(alice, "再来一个");
  EXPECT_EQ(refused["status"], 429);
  EXPECT_THAT(_extract_error_message(refused), HasSubstr("请求在进行中"));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(2));
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // A stop does not wait for the backend.
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t2, std::chrono::seconds(4));
}

TEST_F(AbuseLimits, SearchNeedsASession) {
  SilentBackend backend;
  start({"ZELVO_SEARCH_URL=" + backend.url() + "/s?q={q}"});
  const auto r = service_get(service_->url() + "/api/search?q=" + text::percent_encode("天气"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(service_get(service_->url() + "/api/search?q=x", "not-a-token").status, 401);
}

TEST_F(AbuseLimits, OneChatTurnIsBounded) {
  start();
  const std::string token = zelvo::testing::sign_in_token(*service_, "alice", "s3cret-pw");
  const std::string big(300 * 1024, 'x');
  Json r = chat(token, big);
  EXPECT_EQ(r["status"], 413);
  EXPECT_THAT(_extract_error_message(r), HasSubstr("消息过长"));
  r = chat(token, "hi", big);
  EXPECT_EQ(r["status"], 413);
  EXPECT_EQ(chat(token, std::string(200 * 1024, 'y'))["ok"], true);  // long, but within the bound
}

}  // namespace
