/*
 * Sends chat requests to the service and keeps the AI token shared by the whole process.
 * set_ai_token has to run before get_ai_client for the client to carry that token. create reduces
 * the request to one payload, posts it, checks the answer and stores the returned conversation id
 * for the next payload.
 */
#include "webapi/ai_client.hpp"

#include "core/settings.hpp"
#include "webapi/auth_service.hpp"
#include "webapi/webapi_auth.hpp"

#include <mutex>
#include <stdexcept>

namespace zelvo::webapi {

namespace {

std::mutex& token_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference without locking; callers must hold token_mutex while they use it.
std::string& token_value() {
  static std::string token;
  return token;
}

}  // namespace

void set_ai_token(const std::string& token) {
  std::lock_guard lock(token_mutex());
  token_value() = token;
}

std::string get_ai_token() {
  std::lock_guard lock(token_mutex());
  // Copied while the lock is held; a returned reference would be read after its release.
  return token_value();
}

AIClientProxy create_ai_client(const std::string& token, std::optional<long long> conversation_id) {
  return AIClientProxy(token, conversation_id);
}

AIClientProxy get_ai_client() { return AIClientProxy(get_ai_token()); }

// Later messages overwrite earlier ones of the same role: user "a", assistant "b", user "c" sends
// only "c". Roles other than system and user are ignored.
Json build_chat_payload(const CompletionRequest& request, std::optional<long long> conversation_id) {
  Json system_prompt = nullptr;
  Json user_message = "";
  if (request.messages.is_array()) {
    for (const Json& m : request.messages) {
      if (!m.is_object()) continue;
      const auto role = m.find("role");
      if (role == m.end() || !role->is_string()) continue;
      const auto content = m.find("content");
      const Json value = content != m.end() ? *content : Json(nullptr);
      if (*role == "system") system_prompt = value;
      else if (*role == "user") user_message = value;
    }
  }
  Json images = Json::array();
  if (request.extras.is_object()) {
    const auto it = request.extras.find("images");
    if (it != request.extras.end() && it->is_array()) images = *it;
  }
  return Json{{"message", user_message},
              {"systemPrompt", system_prompt},
              {"conversationId", conversation_id ? Json(*conversation_id) : Json(nullptr)},
              {"images", images}};
}

CompletionResult AICompletionsProxy::create(const CompletionRequest& request) {
  const Json payload = build_chat_payload(request, client_._conv_id);
  const std::string url = *webapi::_build_interface_url("ai_chat", true);
  const Json envelope =
      webapi::post_json_token(url, payload, client_._token, AI_CHAT_TIMEOUT_SECONDS);
  // A missing "ok" counts as failure.
  if (!envelope.value("ok", false)) throw std::runtime_error(webapi::_extract_error_message(envelope));

  // Data of the wrong shape is treated as empty, which yields an empty reply rather than an error.
  const Json data = envelope.contains("data") && envelope["data"].is_object() ? envelope["data"]
                                                                             : Json::object();
  std::string reply;
  if (const auto it = data.find("reply"); it != data.end() && it->is_string()) reply = *it;
  // Every reply is read by a parser or shown in the chat: one of unbounded size is refused.
  if (const std::size_t limit = settings()->ai_reply_max_bytes; reply.size() > limit)
    throw std::runtime_error("AI 回复过长（" + std::to_string(reply.size()) + " 字节，上限 " + std::to_string(limit) +
                             " 字节，见 ZELVO_AI_REPLY_MAX_BYTES）");
  // Cleared only after the checks above, so a failed or refused reply keeps the old conversation;
  // an accepted one without an id ends it.
  client_._conv_id.reset();
  if (const auto it = data.find("conversationId"); it != data.end() && it->is_number_integer())
    client_._conv_id = it->get<long long>();

  CompletionResult result;
  result.choices.push_back(CompletionChoice{CompletionMessage{"assistant", reply}});
  return result;
}

}  // namespace zelvo::webapi
