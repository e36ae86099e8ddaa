// The service search skill against the real zelvo-service; a local peer stands in for the
// outside search engine the service asks (no public host is reached).
#include "core/settings.hpp"
#include "skills/builtin_skills.hpp"
#include "account_helpers.hpp"
#include "asking_app.hpp"
#include "webapi/ai_client.hpp"
#include "local_peer.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using zelvo::testing::LocalPeer;
using zelvo::testing::ServiceProcess;

class WsSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<LocalPeer>([this](const LocalPeer::Seen& s) { return answer_(s); });
    ServiceProcess::Options o;
    o.env = {"ZELVO_SEARCH_URL=" + engine_->url() + "/s?q={q}"};
    service_ = std::make_unique<ServiceProcess>(o);
    zelvo::testing::use_service(*service_);
    ASSERT_EQ(zelvo::webapi::register_account("finder", "pass-finder", "f@example.com", "")["ok"], true);
    // The skill searches as the signed-in user of the program.
    zelvo::webapi::set_ai_token(zelvo::testing::sign_in_token(*service_, "finder", "pass-finder"));
    registry_ = zelvo::skills::make_builtin_skill_registry();
  }
  void TearDown() override {
    zelvo::webapi::set_ai_token("");
    unsetenv("ZELVO_WEBAPI_URL");
    zelvo::reload_settings();
  }

  std::string run(const zelvo::Json& data, bool yes = true) {
    asking_.answer(yes);
    return registry_->run("ws_search", data, asking_.env());
  }

  std::function<LocalPeer::Answer(const LocalPeer::Seen&)> answer_ = [](const LocalPeer::Seen&) {
    return LocalPeer::Answer{200, "结果一\n结果二", "text/plain; charset=utf-8", 0};
  };
  std::unique_ptr<LocalPeer> engine_;
  std::unique_ptr<ServiceProcess> service_;
  std::shared_ptr<const zelvo::skills::SkillRegistry> registry_;
  zelvo::testing::AskingApp asking_;
};

TEST_F(WsSearchTest, ConfirmedQueryReachesTheEngineAndTheAnswerComesBack) {
  const std::string status = run({{"keyword", "  上海 天气/a b  "}});
  EXPECT_EQ(status, "结果一\n结果二");
  const auto asked = asking_.questions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "确认远程搜索");
  EXPECT_EQ(asked[0].text, "通过服务端搜索引擎搜索:\n上海 天气/a b\n\n是否允许？");
  EXPECT_EQ(asked[0].timeout, std::chrono::seconds(60));  // the program's time-out
  ASSERT_EQ(engine_->requests().size(), 1u);
  // The query arrives whole at the engine, after the service decoded and re-encoded it.
  EXPECT_EQ(engine_->last().target, "/s?q=%E4%B8%8A%E6%B5%B7%20%E5%A4%A9%E6%B0%94%2Fa%20b");
}

TEST_F(WsSearchTest, QueryKeysAreTakenInOrderAndTheQuestionShowsAtMost200Characters) {
  const std::string long_query(300, 'x');
  run({{"query", "  "}, {"keyword", ""}, {"q", long_query}, {"instruction", "later"}});
  EXPECT_EQ(asking_.questions().back().text, "通过服务端搜索引擎搜索:\n" + std::string(200, 'x') + "\n\n是否允许？");
  EXPECT_NE(engine_->last().target.find(long_query), std::string::npos);
}

TEST_F(WsSearchTest, DecliningNoAnswerOrAMissingQuerySendsNothing) {
  EXPECT_EQ(run({{"query", "abc"}}, false), "用户取消了搜索");
  EXPECT_EQ(run({{"query", " "}, {"other", "abc"}}), "缺少搜索关键词");
  EXPECT_EQ(asking_.questions().size(), 1u);
  // Nobody answers within the time-out: declined as well.
  asking_.never_answer();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(registry_->run("ws_search", {{"query", "abc"}}, asking_.env(std::chrono::milliseconds(200))),
            "用户取消了搜索");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(asking_.questions().size(), 2u);
  // Without anybody to ask the answer is no.
  EXPECT_EQ(registry_->run("ws_search", {{"query", "abc"}}, zelvo::skills::SkillEnv{}), "用户取消了搜索");
  EXPECT_TRUE(engine_->requests().empty());
}

TEST_F(WsSearchTest, AnswersOfTheServiceBecomeStatusTexts) {
  struct Case {
    int engine_status;
    std::string engine_body;
    std::string expected;  // the whole status, or its start for an error status
  };
  const std::string long_body(6000, 'a');
  const std::vector<Case> cases = {
      {200, R"({"error":"quota exceeded"})", "搜索失败: quota exceeded"},
      {200, long_body, std::string(4000, 'a')},
      // The engine fails: the service answers with an error status, the skill says so.
      {500, "boom", "搜索请求失败: HTTP 502"},
  };
  for (const auto& c : cases) {
    answer_ = [&c](const LocalPeer::Seen&) { return LocalPeer::Answer{c.engine_status, c.engine_body, "text/plain", 0}; };
    const std::string status = run({{"query", "abc"}});
    EXPECT_EQ(status.substr(0, c.expected.size()), c.expected) << c.engine_body.substr(0, 40);
    if (c.engine_status == 200) {
      EXPECT_EQ(status, c.expected);
    }
  }
}

TEST_F(WsSearchTest, WithoutASessionTheServiceRefuses) {
  zelvo::webapi::set_ai_token("");
  EXPECT_EQ(run({{"query", "abc"}}).rfind("搜索请求失败: HTTP 401", 0), 0u);
  EXPECT_TRUE(engine_->requests().empty());
}

TEST_F(WsSearchTest, AServiceThatIsNotThereIsAFailedRequest) {
  service_->stop();
  const std::string status = run({{"query", "abc"}});
  EXPECT_EQ(status.rfind("搜索请求失败: ", 0), 0u) << status;
  EXPECT_GT(status.size(), std::string("搜索请求失败: ").size());
}

}  // namespace
