#pragma once
// The engine as the programs use it: every step executor registered, the browser
// connector and the debug port from the settings.
#include "rpa_engine/engine/engine.hpp"

#include <memory>

namespace zelvo::app {

std::shared_ptr<engine::Engine> make_engine();

}  // namespace zelvo::app
