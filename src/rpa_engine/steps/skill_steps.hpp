#pragma once
// The `execute_skill` step. The skills themselves live in the skills layer above the
// engine, which hands in a SkillRunner that resolves a skill by name and runs it.
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "core/step_kind.hpp"
#include "rpa_engine/engine/step_executor.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

// Resolves the skill, constructs it and calls execute(skill_data); returns its status
// text. Throws on any failure (unknown skill, a skill that raises).
using SkillRunner =
    std::function<std::string(AppContext& app, const std::string& skill_name, const Json& skill_data)>;

// Sleeps the wait first, substitutes placeholders in every text value of `skill_data`
// at any depth (keys unchanged) and runs the skill; an error of the skill fails the step.
StepResult execute_skill_step(StepContext& ctx, const SkillRunner& runner);

// Registers the executor of "execute_skill".
void register_skill_executor(ExecutorRegistry& registry, SkillRunner runner);
// The description of "execute_skill".
const std::vector<StepKind>& skill_step_kinds();

}  // namespace zelvo::rpa_engine
