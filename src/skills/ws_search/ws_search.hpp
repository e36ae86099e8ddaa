#pragma once
// The service search skill: hands the query, after the user has confirmed it, to the
// service's own search endpoint and returns the answer text.
#include "skills/skill.hpp"

#include <string>

namespace zelvo::skills {

// The first non-empty text among the request's query, keyword, q and instruction
// members, trimmed; empty when there is none.
std::string research_query(const Json& skill_data);

class WsSearch : public Skill {
 public:
  WsSearch() = default;
  explicit WsSearch(const SkillEnv& env) : env_(env) {}
  std::string execute(const Json& skill_data) override;
  std::string name() const override { return "ws_search"; }

 private:
  SkillEnv env_;
};

}  // namespace zelvo::skills
