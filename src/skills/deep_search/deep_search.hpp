#pragma once
// The deep search skill: searches in the user's automation Chrome, reads the first result
// pages in new tabs and returns their texts. It shares the reading with the deep_search
// step; only its limits and its result text differ.
#include "skills/skill.hpp"

#include <string>

namespace zelvo::skills {

class DeepSearch : public Skill {
 public:
  DeepSearch() = default;
  explicit DeepSearch(const SkillEnv& env) : env_(env) {}
  std::string execute(const Json& skill_data) override;
  std::string name() const override { return "deep_search"; }

  // Runs of three or more line feeds become two, blank and tab runs one blank, lines are
  // trimmed and empty ones dropped.
  static std::string clean_text(const std::string& text);

 private:
  SkillEnv env_;
};

}  // namespace zelvo::skills
