#pragma once
// Every step type the engine knows, each described once (core/step_kind.hpp) beside the
// executor that runs it: the web, desktop, data, system and skill step units each list
// their own types, and steps/step_kinds.cpp joins the lists. The description is there
// whether or not an executor was registered, so a run without a browser still knows a
// web step for one.
#include "core/step_kind.hpp"

#include <string_view>
#include <vector>

namespace zelvo::rpa_engine {

// In the order of the editor's rows: web, desktop, data, control, system, skill, result.
const std::vector<const StepKind*>& step_kinds();
// The description of a type; null for a type the engine does not know.
const StepKind* find_step_kind(std::string_view type);

}  // namespace zelvo::rpa_engine
