#pragma once
// Connects the engine's `execute_skill` step to a skill registry.
#include "rpa_engine/steps/skill_steps.hpp"
#include "rpa_engine/engine/step_executor.hpp"
#include "skills/skill_registry.hpp"

#include <memory>

namespace zelvo::skills {

// A runner over the registry; each call gets `base` with `app` set to the run's
// application object.
rpa_engine::SkillRunner skill_runner(std::shared_ptr<const SkillRegistry> registry, SkillEnv base = {});

// Registers "execute_skill" in the engine's executors, backed by the registry.
void register_skill_step(rpa_engine::ExecutorRegistry& executors, std::shared_ptr<const SkillRegistry> registry,
                         SkillEnv base = {});

}  // namespace zelvo::skills
