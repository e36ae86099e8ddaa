#pragma once
// The computer_operator skill: desktop work from a list of steps or, given an
// instruction, from a plan the AI makes grounded in the real desktop folder.
#include "skills/computer_operator/operator_files.hpp"
#include "skills/document_core/doc_request.hpp"
#include "skills/skill.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace zelvo::skills {

struct OperatorOptions {
  skills::AiCall ai;                             // default: the service's chat endpoint
  std::function<void(const std::string&)> console;  // default: standard error
  std::filesystem::path home;                       // default: the user's home folder
  // The user's yes/no answer before a launch that is no plain application (see
  // operator_launch.hpp); default: no one to ask, so such launches are refused.
  std::function<bool(const std::string& title, const std::string& text)> confirm;
};

class ComputerOperator : public skills::Skill {
 public:
  ComputerOperator();
  explicit ComputerOperator(OperatorOptions options);
  // Through the skill registry: questions go to the application (SkillEnv::confirm).
  explicit ComputerOperator(const skills::SkillEnv& env);

  std::string execute(const Json& skill_data) override;
  std::string name() const override { return "computer_operator"; }

  // The normalised steps of the data (asks the AI for an instruction); throws when
  // planning fails for a request that is not a desktop layout request.
  Json resolve_steps(const Json& data);
  Json plan_steps_from_instruction(const std::string& instruction, const Json& data);
  Json build_planning_context(const std::string& instruction, const Json& data);
  SpecialPaths special_paths(const Json& data) const;
  const std::string& last_plan_summary() const { return plan_summary_; }

 private:
  Json fallback_steps(const std::string& instruction, const Json& data);
  void log(const std::string& line) const;

  OperatorOptions options_;
  std::string plan_summary_;
  Json planned_steps_ = Json::array();
};

// The planner's system prompt.
const std::string& planning_prompt();

}  // namespace zelvo::skills
