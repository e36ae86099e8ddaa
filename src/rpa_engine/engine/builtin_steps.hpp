#pragma once
// The system commands the runner carries out itself: closing the current tab and
// sleeping.
#include "rpa_engine/engine/step_executor.hpp"

namespace zelvo::rpa_engine {

StepResult close_tab_step(StepContext& ctx);
StepResult sleep_step(StepContext& ctx);

}  // namespace zelvo::rpa_engine
