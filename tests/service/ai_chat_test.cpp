// The AI chat proxy: the scripted responder of the real service through ai_client, the
// OpenAI-compatible backend path, and the exact payload the client posts.
#include "core/settings.hpp"
#include "account_helpers.hpp"
#include "local_peer.hpp"
#include "webapi/ai_client.hpp"
#include "webapi/webapi_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::webapi;
using zelvo::testing::LocalPeer;
using zelvo::testing::ServiceProcess;
using ::testing::HasSubstr;

namespace {

// Rule file handed to the service as its ai_script; the replies expected in the first test have to
// match what it holds.
const std::filesystem::path SCRIPT = std::filesystem::path(ZELVO_TEST_FIXTURES) / "service" / "ai_script.json";

// Builds the smallest useful request: the system message, when given, comes before the user
// message, the order the backend test expects to see forwarded.
CompletionRequest ask(const std::string& user, std::optional<std::string> system = std::nullopt) {
  CompletionRequest r;
  r.model = "any-model";
  if (system) r.messages.push_back({{"role", "system"}, {"content", *system}});
  r.messages.push_back({{"role", "user"}, {"content", user}});
  return r;
}

// The client has to be pointed at the service first, because register_account takes no address.
// Call this once per service: it registers alice, and a later sign-in goes straight to
// sign_in_token.
std::string signed_in_token(const ServiceProcess& service) {
  zelvo::testing::use_service(service);
  EXPECT_EQ(webapi::register_account("alice", "s3cret-pw", "alice@example.com", "公司")["ok"], true);
  return zelvo::testing::sign_in_token(service, "alice", "s3cret-pw");
}

TEST(AiChat, ScriptedResponderThroughTheClient) {
  ServiceProcess::Options o;
  o.ai_script = SCRIPT;
  ServiceProcess service(o);
  // get_ai_client() takes no token, so the session has to be set before the first client is made.
  set_ai_token(signed_in_token(service));

  struct Case {
    std::string message;
    std::string reply;
  } cases[] = {
      {"Hello there", "Hi! I am the scripted responder."},
      {"明天天气怎么样", "今天晴，气温 20 度。"},  // first match wins: 天气 before anything later
      {"生成步骤：等一秒", R"({"type": "steps", "steps": [{"type": "wait", "seconds": 1}]})"},
  };
  // Each case gets its own client, so no conversation carries over from one message to the next.
  // Replies are compared as raw text: the steps reply must match to the space, not just as equal
  // JSON.
  for (const Case& c : cases) {
    AIClientProxy client = get_ai_client();
    const CompletionResult r = client.chat.completions.create(ask(c.message, "你是助手"));
    ASSERT_EQ(r.choices.size(), 1u);
    EXPECT_EQ(r.choices[0].message.content, c.reply);
    EXPECT_TRUE(client._conv_id.has_value());
  }
  // no rule matches and no backend: the reply says so
  AIClientProxy client = get_ai_client();
  const std::string none = client.chat.completions.create(ask("say something else")).choices[0].message.content;
  EXPECT_THAT(none, HasSubstr("没有配置 AI 后端"));

  // one client keeps its conversation; a fresh client starts a new one
  const auto first = client._conv_id;
  client.chat.completions.create(ask("hello again"));
  EXPECT_EQ(client._conv_id, first);
  AIClientProxy fresh = get_ai_client();
  fresh.chat.completions.create(ask("hello"));
  EXPECT_NE(fresh._conv_id, first);
}

TEST(AiChat, RefusalsBecomeErrorsWithTheServiceText) {
  ServiceProcess::Options o;
  o.ai_script = SCRIPT;
  ServiceProcess service(o);
  // Kept from the first sign-in, because the second half of the test needs exactly this token
  // after a newer one has replaced it.
  const std::string token = signed_in_token(service);

  AIClientProxy anonymous = create_ai_client("");
  try {
    // Handlers are tried in order, so a kicked-out error is caught by its own branch before the
    // general one that checks the text.
    anonymous.chat.completions.create(ask("hello"));
    FAIL();
  } catch (const webapi::KickedOutError&) {
    FAIL() << "an empty token is not a kicked-out session";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "未登录，请先登录");
  }

  // a newer sign-in ends this one: the kicked-out error reaches the caller unchanged
  zelvo::testing::sign_in_token(service, "alice", "s3cret-pw");
  AIClientProxy old = create_ai_client(token);
  EXPECT_THROW(old.chat.completions.create(ask("hello")), webapi::KickedOutError);
}

TEST(AiChat, PayloadHoldsOnlyTheLastSystemAndUserMessage) {
  // A local peer in place of the service: it records exactly what the client posts.
  Json answer = Json{{"reply", "done"}, {"conversationId", 42}};
  // The handler holds answer by reference and dumps it on every request, so assigning to answer
  // later changes the next reply without a new peer.
  LocalPeer peer([&](const LocalPeer::Seen&) { return LocalPeer::Answer{200, answer.dump()}; });
  (setenv("ZELVO_WEBAPI_URL", peer.url().c_str(), 1), zelvo::reload_settings());
  const auto scratch = zelvo::testing::make_temp_dir("aichat");
  (setenv("ZELVO_WEBAPI_ERROR_LOG", (scratch / "webapi_errors.log").c_str(), 1), zelvo::reload_settings());

  AIClientProxy client = create_ai_client("tok");
  CompletionRequest r;
  r.model = "gpt-x";
  // Two user turns around an assistant turn: U2 must be posted as the message, while U1 and A1
  // must not appear at all.
  r.messages = Json::array({{{"role", "system"}, {"content", "S1"}},
                            {{"role", "user"}, {"content", "U1"}},
                            {{"role", "assistant"}, {"content", "A1"}},
                            {{"role", "user"}, {"content", "U2"}}});
  // An extra that must not be forwarded: the comparison below covers the whole body, so a
  // response_format key in it would fail the test.
  r.extras = Json{{"response_format", {{"type", "json_object"}}}};
  EXPECT_EQ(client.chat.completions.create(r).choices[0].message.content, "done");
  LocalPeer::Seen s = peer.last();
  EXPECT_EQ(s.target, "/api/ai/chat");
  EXPECT_EQ(s.headers["authorization"], "Bearer tok");
  // On a first request the absent values are still sent, conversationId as null and images as an
  // empty array.
  EXPECT_EQ(parse_json(s.body),
            (Json{{"message", "U2"}, {"systemPrompt", "S1"}, {"conversationId", nullptr}, {"images", Json::array()}}));
  EXPECT_EQ(client._conv_id, 42);

  // the next request carries the identifier; an answer without one clears it
  answer = Json::object();
  // With neither a system nor a user message, the message becomes an empty string and the system
  // prompt null. The images extra, unlike response_format, is passed on.
  CompletionRequest only_assistant;
  only_assistant.messages = Json::array({{{"role", "assistant"}, {"content", "A"}}});
  only_assistant.extras = Json{{"images", {"data:image/png;base64,AAAA"}}};
  EXPECT_EQ(client.chat.completions.create(only_assistant).choices[0].message.content, "");
  EXPECT_EQ(parse_json(peer.last().body),
            (Json{{"message", ""}, {"systemPrompt", nullptr}, {"conversationId", 42},
                  {"images", {"data:image/png;base64,AAAA"}}}));
  EXPECT_FALSE(client._conv_id.has_value());
  std::filesystem::remove_all(scratch);
}

TEST(AiChat, FailedAnswersRaiseTheExtractedText) {
  // A detail field in the body supplies the error text, so the first case gives "busy"; an empty
  // body falls back to a text built from the status, as in "HTTP 500".
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {{500, R"({"detail": "busy"})", "busy"}, {500, "", "请求失败（HTTP 500）"},
               {401, "", "请求失败（HTTP 401）"}};
  const auto scratch = zelvo::testing::make_temp_dir("aichat");
  (setenv("ZELVO_WEBAPI_ERROR_LOG", (scratch / "webapi_errors.log").c_str(), 1), zelvo::reload_settings());
  for (const Case& c : cases) {
    // Each case needs its own peer and the URL set again; the handler refers to c, which outlives
    // the peer within one pass.
    LocalPeer peer([&](const LocalPeer::Seen&) { return LocalPeer::Answer{c.status, c.body}; });
    (setenv("ZELVO_WEBAPI_URL", peer.url().c_str(), 1), zelvo::reload_settings());
    AIClientProxy client = create_ai_client("");
    try {
      client.chat.completions.create(ask("x"));
      // Does not leave the test, so the remaining cases and the folder removal still run.
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::string refused_url;
  {
    // Exists only to obtain a local URL; the peer is gone when the block ends, before the client
    // connects.
    LocalPeer gone([](const LocalPeer::Seen&) { return LocalPeer::Answer{}; });
    refused_url = gone.url();
  }
  (setenv("ZELVO_WEBAPI_URL", refused_url.c_str(), 1), zelvo::reload_settings());
  AIClientProxy client = create_ai_client("");
  try {
    client.chat.completions.create(ask("x"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("127.0.0.1"));  // the transport's failure message
  }
  std::filesystem::remove_all(scratch);
}

TEST(AiChat, OpenAiCompatibleBackend) {
  // No AI provider can run here: a local peer speaks the chat-completions protocol in its place.
  std::string reply = "backend says hi";
  int status = 200;
  // Both status and reply are read at request time, so the test steers the provider by assigning
  // to them between calls.
  LocalPeer provider([&](const LocalPeer::Seen&) {
    if (status != 200) return LocalPeer::Answer{status, R"({"error": {"message": "quota exceeded"}})"};
    return LocalPeer::Answer{200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", reply}}}}}}}.dump()};
  });
  ServiceProcess::Options o;
  // The configured URL ends in /v1 and the service appends /chat/completions, which gives the
  // target checked below.
  o.env = {"ZELVO_AI_URL=" + provider.url() + "/v1", "ZELVO_AI_KEY=sk-test", "ZELVO_AI_MODEL=test-model"};
  ServiceProcess service(o);
  set_ai_token(signed_in_token(service));

  AIClientProxy client = get_ai_client();
  EXPECT_EQ(client.chat.completions.create(ask("第一句", "你是助手")).choices[0].message.content, "backend says hi");
  LocalPeer::Seen s = provider.last();
  EXPECT_EQ(s.target, "/v1/chat/completions");
  // The provider gets the configured key, not alice's session token.
  EXPECT_EQ(s.headers["authorization"], "Bearer sk-test");
  Json sent = parse_json(s.body);
  // The configured model replaces the "any-model" that ask() puts in the request.
  EXPECT_EQ(sent["model"], "test-model");
  EXPECT_EQ(sent["messages"], Json::parse(R"([{"role":"system","content":"你是助手"},{"role":"user","content":"第一句"}])"));

  // the same client continues the conversation: the backend sees the earlier turn
  reply = "second";
  EXPECT_EQ(client.chat.completions.create(ask("第二句")).choices[0].message.content, "second");
  sent = parse_json(provider.last().body);
  // Three messages: the first question, its answer and the new question. The second request has no
  // system prompt, and the first one's is not repeated. The size is asserted before the elements
  // are indexed.
  ASSERT_EQ(sent["messages"].size(), 3u);
  EXPECT_EQ(sent["messages"][0], (Json{{"role", "user"}, {"content", "第一句"}}));
  EXPECT_EQ(sent["messages"][1], (Json{{"role", "assistant"}, {"content", "backend says hi"}}));

  // From here the provider refuses, and its own error message has to travel through the service to
  // the client's exception.
  status = 429;
  try {
    client.chat.completions.create(ask("第三句"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("quota exceeded"));
  }
}

}  // namespace
