#pragma once
// The request pipeline of the chat: from the send button to the last line of the answer. It
// checks the working time, builds the request environment, reads the attachments and asks the
// planner on the application's work pool, then carries the planner result out: shows answers, runs planned
// steps once (AI-written shell commands and SQL only after the user confirmed them), refreshes
// the task list after a save, runs browser commands and skills. Every change of the view is
// posted to the user-interface thread through AppContext::after.
#include "assistant/chat_view.hpp"
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/work_schedule.hpp"
#include "skills/skill.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zelvo::ai_planner {
class AIPlanner;
}

namespace zelvo::assistant {

// What the pipeline uses of the application. The window fills it from itself; zelvo-cli ask
// from its headless application and engine.
struct PipelineParts {
  AppContext* app = nullptr;              // log, after, configuration, running flag, confirm()
  ai_planner::AIPlanner* planner = nullptr;  // plan_task, answer_directly, clear_memory
  std::shared_ptr<const skills::SkillRegistry> skills;
  // Browser and debug port of the skills (the port is also the one a Chrome launch must open);
  // `app` is filled in.
  skills::SkillEnv skill_env;
  // Runs a task record once on the calling thread; false when it was refused because another
  // run holds the claim. Its steps are AI-written: the programs bound the run
  // (rpa_engine::RunLimits::for_ai_runs).
  std::function<bool(const Json& task)> run_task_once;
  std::function<bool(AppContext&)> launch_chrome;
  std::function<bool(AppContext&, const Json& spec)> execute_system_command;
  // Clears the window's copy of the session token (the AI client's holder is cleared here).
  std::function<void()> clear_token;
  rpa_engine::Clock clock;                              // default: the local time
  std::function<void(const std::string&)> console;  // diagnostics; default: standard error
  int follow_up_delay_ms = 3500;                    // after a Chrome launch
  int login_dialog_delay_ms = 500;                  // after the sign-in was taken over
};

inline constexpr const char* kBrowserReadyMessage = "[系统反馈]: 浏览器已就绪，请继续执行。";

class RequestPipeline : public ChatRequests {
 public:
  // Throws std::invalid_argument when app or planner is missing.
  explicit RequestPipeline(PipelineParts parts, ChatView* view = nullptr);
  // Waits for the pipeline's jobs still running; later posted calls do nothing.
  ~RequestPipeline() override;
  RequestPipeline(const RequestPipeline&) = delete;
  RequestPipeline& operator=(const RequestPipeline&) = delete;

  // The view the pipeline changes (user-interface thread; null: none).
  void set_view(ChatView* view);

  // ChatRequests (user-interface thread). A typed request while one is in progress is ignored;
  // clear_memory while one is in progress takes effect when it ends.
  void send(const std::string& typed, const std::vector<std::filesystem::path>& attachments) override;
  void send_automatic(const std::string& message) override;
  void clear_memory() override;

  // Waits until no request is in progress (the buttons were restored and every worker ended).
  bool wait_idle(std::chrono::milliseconds timeout) const;
  // AI calls that failed so far (planner, summary, direct answer, a taken-over sign-in).
  int failed_ai_calls() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo::assistant
