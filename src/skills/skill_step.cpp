/*
 * Adapts a skill registry to the engine's runner signature, so that a step's skill name and data
 * end in SkillRegistry::run.
 */
#include "skills/skill_step.hpp"

#include <stdexcept>

namespace zelvo::skills {

rpa_engine::SkillRunner skill_runner(std::shared_ptr<const SkillRegistry> registry, SkillEnv base) {
  if (!registry) throw std::invalid_argument("skill_runner: no registry");
  return [registry = std::move(registry), base = std::move(base)](AppContext& app, const std::string& name,
                                                                  const Json& data) {
    // Works on a copy: `base` is shared by later calls and must not keep this run's application
    // pointer.
    SkillEnv env = base;
    env.app = &app;
    return registry->run(name, data, env);
  };
}

void register_skill_step(rpa_engine::ExecutorRegistry& executors, std::shared_ptr<const SkillRegistry> registry,
                         SkillEnv base) {
  rpa_engine::register_skill_executor(executors, skill_runner(std::move(registry), std::move(base)));
}

}  // namespace zelvo::skills
