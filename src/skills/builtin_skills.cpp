/*
 * Builds a fresh registry and fills it before handing it out as read-only.
 */
#include "skills/builtin_skills.hpp"

namespace zelvo::skills {

std::shared_ptr<const SkillRegistry> make_builtin_skill_registry() {
  auto registry = std::make_shared<SkillRegistry>();
  register_builtin_skills(*registry);
  return registry;
}

}  // namespace zelvo::skills
