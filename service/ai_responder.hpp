#pragma once
// Where the chat endpoint's answers come from: an OpenAI-compatible chat-completions
// backend when ZELVO_AI_URL and ZELVO_AI_MODEL are set (ZELVO_AI_KEY as its bearer key),
// else the scripted rules of --ai-script, else a reply saying that no backend is configured.
#include "core/json.hpp"
#include "store.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::service {

struct AiBackendSettings {
  std::string url;    // base URL ("…/v1") or the full ".../chat/completions" address
  std::string key;
  std::string model;
  static AiBackendSettings from_environment();
  bool configured() const { return !url.empty() && !model.empty(); }
};

struct AiRequest {
  std::optional<std::string> system_prompt;
  std::vector<ChatTurn> history;  // earlier turns of the conversation, oldest first
  std::string message;
  std::vector<std::string> images;  // data URLs
  std::function<bool()> abandoned;  // when it says true, a call to the backend gives up
};

// A backend that failed; the chat endpoint answers 502 with the message.
class AiBackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AiResponder {
 public:
  // Throws std::runtime_error when the script cannot be read or a pattern does not compile.
  AiResponder(AiBackendSettings backend, const std::filesystem::path& script);
  ~AiResponder();
  AiResponder(const AiResponder&) = delete;
  AiResponder& operator=(const AiResponder&) = delete;

  std::string reply(const AiRequest& request);
  bool has_backend() const { return backend_.configured(); }
  std::size_t rule_count() const;

 private:
  struct Rules;
  AiBackendSettings backend_;
  std::unique_ptr<Rules> rules_;
};

inline constexpr const char* NO_AI_BACKEND_REPLY =
    "服务端没有配置 AI 后端（请设置 ZELVO_AI_URL、ZELVO_AI_KEY、ZELVO_AI_MODEL，或用 --ai-script "
    "提供脚本回复），所以无法回答这个问题。";

}  // namespace zelvo::service
