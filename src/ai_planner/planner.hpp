#pragma once
// AIPlanner: turns one chat request into one planner result (a chat answer, steps to run
// once, a saved or extended task, a skill call or a built-in runtime command). It keeps the
// conversation history, asks the AI service through the AI client, checks what the AI
// proposed, and writes tasks only through the shared configuration store. It never runs
// anything itself.
#include "ai_planner/runtime_commands.hpp"
#include "core/config_store.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::ai_planner {

// An AI call or reply that could not be planned; the message begins "AI 解析异常: ".
class PlannerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AIPlanner {
 public:
  using Clock = std::function<std::time_t()>;
  using Console = std::function<void(const std::string&)>;
  // Sends the messages (and request extras such as images) and returns the reply text.
  using Completion = std::function<std::string(const Json& messages, const Json& extras)>;

  struct Options {
    std::filesystem::path protocol_path;  // system_prompt.yaml; absent: the fixed base sentence
    std::filesystem::path templates_dir = zelvo::templates_dir();
    Clock clock;          // default: the system clock
    Console console;      // diagnostics; default: standard error
    Completion complete;  // default: get_ai_client().chat.completions.create
  };

  AIPlanner(ConfigStore& store, Options options);

  // The planner result for one request. Throws webapi::KickedOutError unchanged and
  // PlannerError for every other failure of the AI exchange.
  Json plan_task(const std::string& request, const Json& environment = nullptr,
                 const std::vector<std::string>& images = {});
  // A plain answer when a requested skill cannot run; the history is left alone.
  std::string answer_directly(const std::string& request, const std::optional<std::string>& unavailable_skill,
                              const Json& skill_data);
  void clear_memory();

  bool modify_task_inplace(const std::string& task_name, const Json& steps);
  void solidify_process(const std::string& task_name, const Json& steps);

  static std::string _clean_json(const std::string& reply);
  static std::string _normalize_request_text(const std::string& text);
  static bool _explicitly_requests_workflow_save(const std::string& request);
  void _record_builtin_result(const std::string& request, const Json& result);

  // Runtime memory of the built-in commands.
  Json _match_builtin_runtime_command(const std::string& request) const;
  void _remember_runtime_context_from_result(const Json& result);
  void _remember_runtime_command(const std::string& command);
  void _remember_site_context(const std::string& label);
  bool _has_recent_chrome_context() const;
  std::optional<SiteProfile> _get_recent_site_profile() const;

  const Json& chat_history() const { return chat_history_; }
  const Json& last_final_steps() const { return last_final_steps_; }
  std::string build_system_instruction(const Json& environment) const;

  static constexpr const char* kModel = "gpt-5.1";
  static constexpr std::time_t kRuntimeMemorySeconds = 180;

 private:
  std::vector<std::string> saved_task_names() const;
  Json plan_with_ai(const std::string& request, const std::vector<std::string>& images);

  ConfigStore& store_;
  Options options_;
  Json chat_history_ = Json::array();
  Json last_final_steps_ = Json::array();
  std::string last_runtime_command_;
  std::time_t last_runtime_command_at_ = 0;
  std::string last_site_label_;
  std::time_t last_site_context_at_ = 0;
};

}  // namespace zelvo::ai_planner
