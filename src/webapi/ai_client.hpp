#pragma once
// The AI chat proxy: a client with the call shape of a common chat-completion client
// (client.chat.completions.create(...), answer in choices[0].message.content) that forwards
// each request to the service's chat endpoint, and the process-wide token holder.
#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelvo::webapi {

// Named arguments of create(). `model`, `temperature`, `max_tokens` and every extra other
// than "images" are accepted and not sent.
struct CompletionRequest {
  std::string model;
  Json messages = Json::array();  // [{"role": ..., "content": ...}, ...]
  double temperature = 0.7;
  int max_tokens = 2048;
  Json extras = Json::object();   // e.g. {"images": ["data:image/png;base64,..."]}
};

struct CompletionMessage {
  std::string role = "assistant";
  std::string content;
};
struct CompletionChoice {
  CompletionMessage message;
};
struct CompletionResult {
  std::vector<CompletionChoice> choices;  // exactly one
};

class AIClientProxy;

class AICompletionsProxy {
 public:
  explicit AICompletionsProxy(AIClientProxy& client) : client_(client) {}
  // Posts {message, systemPrompt, conversationId, images} to the chat endpoint with the
  // bearer token and a 180 s time-out. Throws std::runtime_error with the extracted text when
  // the answer is not ok; WebApiCallError and KickedOutError pass through.
  CompletionResult create(const CompletionRequest& request);

 private:
  AIClientProxy& client_;
};

struct AIChatProxy {
  AICompletionsProxy completions;
};

class AIClientProxy {
 public:
  explicit AIClientProxy(std::string token, std::optional<long long> conversation_id = std::nullopt)
      : _token(std::move(token)), _conv_id(conversation_id), chat{AICompletionsProxy(*this)} {}
  // The chat member refers back to this object: not copyable or movable.
  AIClientProxy(const AIClientProxy&) = delete;
  AIClientProxy& operator=(const AIClientProxy&) = delete;

  std::string _token;
  std::optional<long long> _conv_id;
  AIChatProxy chat;
};

inline constexpr int AI_CHAT_TIMEOUT_SECONDS = 180;

// A new client (returned by guaranteed copy elision; hold it in place or via make_unique).
AIClientProxy create_ai_client(const std::string& token,
                                std::optional<long long> conversation_id = std::nullopt);

// The process-wide token of the signed-in user (synchronised; starts empty).
void set_ai_token(const std::string& token);
std::string get_ai_token();
// A new client with the current token and no conversation.
AIClientProxy get_ai_client();

// The JSON body create() posts for a request and conversation (exposed for tests).
Json build_chat_payload(const CompletionRequest& request, std::optional<long long> conversation_id);

}  // namespace zelvo::webapi
