#pragma once
// The skill contract. A skill is known by its skill name (lower-case letters, digits and
// "_"); its code is the skill unit of that name, compiled into the program: the folder
// skills/<name>/ with the main file <name>.cpp, which registers the unit's classes with
// ZELVO_SKILL_UNIT. The runner takes the class whose name is formed from the skill name
// ("ws_search" -> WsSearch), else the unit's class PPTSkill.
//
// A skill is constructed for one call and runs on the caller's worker thread, which it
// may block as long as it needs. execute() returns a status text: what was done, or why
// nothing was done. A skill reports failure by throwing, or by a status text that says so.
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "rpa_engine/engine/browser.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace zelvo::skills {

// What a skill may use. Fields are empty when the caller has nothing to offer; a skill
// that needs a missing one fails with a message that says so.
struct SkillEnv {
  AppContext* app = nullptr;  // log, configuration, stop event, result channel
  std::shared_ptr<rpa_engine::BrowserConnector> browser;  // the automation browser
  int debug_port = 9222;
  // How long a yes/no question waits for the user before it counts as no.
  std::chrono::milliseconds confirm_timeout = kConfirmTimeout;

  // A yes/no question to the user through the application (AppContext::confirm): no when
  // there is nobody to ask or nobody answers in time.
  bool confirm(const std::string& title, const std::string& text) const {
    return app != nullptr && app->confirm(title, text, confirm_timeout);
  }
};

class Skill {
 public:
  virtual ~Skill() = default;
  // skill_data: the request map (for a task step, after placeholder substitution).
  virtual std::string execute(const Json& skill_data) = 0;
  // The skill name the chat pipeline's discovery shows; empty when the skill has none.
  virtual std::string name() const { return {}; }
};

}  // namespace zelvo::skills

// Defines the registration function of the skill unit `skill_name` (an identifier equal
// to the skill name). Its body adds the unit's classes:
//
//   ZELVO_SKILL_UNIT(word_generator, unit) { ZELVO_SKILL_CLASS(unit, WordGenerator); }
//
// Write it at file scope, outside any namespace. A class is constructed from a
// `const SkillEnv&` when it has such a constructor, else without arguments.
#define ZELVO_SKILL_UNIT(skill_name, unit_var) \
  void zelvo_skill_unit_##skill_name(::zelvo::skills::SkillUnit& unit_var)
#define ZELVO_SKILL_CLASS(unit_var, ClassName) (unit_var).add<ClassName>(#ClassName)

// Included last: SkillUnit uses the contract above.
#include "skills/skill_registry.hpp"
