/*
 * Joins the step descriptions of the separate step units and the jump step into one catalogue,
 * kept both as an ordered list and as a map by type. It is built on the first call of step_kinds
 * or find_step_kind. It stores pointers to the units' own entries, so those lists must stay alive
 * and unchanged afterwards.
 */
#include "rpa_engine/engine/step_kinds.hpp"

#include "rpa_engine/steps/data_steps.hpp"
#include "rpa_engine/steps/desktop_steps.hpp"
#include "rpa_engine/steps/skill_steps.hpp"
#include "rpa_engine/steps/system_steps.hpp"
#include "rpa_engine/steps/web_steps.hpp"

#include <functional>
#include <map>
#include <string>

namespace zelvo::rpa_engine {

namespace {

using Input = StepFieldSpec::Input;
using Value = StepFieldSpec::Value;

// Jumps are carried out by the runner's loop itself (evaluate_jump).
const StepKind& jump_kind() {
  static const StepKind kind{
      .type = "jump",
      .group = StepGroup::control,
      .title = "条件/强制跳转",
      .variables = false,
      .fields = {{"condition_var", "若变量(留空代表无条件):"},
                 {"condition_val", "值 =", 1, Input::Choice, Value::Flag, "True"},
                 {"target_step", "时跳至第:", 1, Input::Entry, Value::Whole, "", "步"}},
      .action = "goto",
      .wait = 0.1,
      .new_fields = {{"condition_var", ""}, {"condition_val", "True"}, {"target_step", 1}},
  };
  return kind;
}

struct Catalogue {
  std::vector<const StepKind*> all;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, const StepKind*, std::less<>> by_type;

  Catalogue() {
    for (const auto* list : {&web_step_kinds(), &desktop_step_kinds(), &data_step_kinds()})
      for (const StepKind& k : *list) all.push_back(&k);
    all.push_back(&jump_kind());
    for (const auto* list : {&system_step_kinds(), &skill_step_kinds()})
      for (const StepKind& k : *list) all.push_back(&k);
    // emplace keeps the first entry of a type: a later duplicate would still be in `all`, but a
    // lookup would return the earlier one.
    for (const StepKind* k : all) by_type.emplace(k->type, k);
  }
};

const Catalogue& catalogue() {
  static const Catalogue c;
  return c;
}

}  // namespace

const std::vector<const StepKind*>& step_kinds() { return catalogue().all; }

const StepKind* find_step_kind(std::string_view type) {
  const auto& by_type = catalogue().by_type;
  const auto it = by_type.find(type);
  return it == by_type.end() ? nullptr : it->second;
}

}  // namespace zelvo::rpa_engine
