#pragma once
// The skills compiled into the program (library zelvo_skills_builtin): every folder
// skills/<name>/ that holds <name>.cpp with its ZELVO_SKILL_UNIT.
#include "skills/skill_registry.hpp"

#include <memory>

namespace zelvo::skills {

// Adds every compiled-in skill unit to the registry.
void register_builtin_skills(SkillRegistry& registry);
// A registry holding the compiled-in skills.
std::shared_ptr<const SkillRegistry> make_builtin_skill_registry();

}  // namespace zelvo::skills
