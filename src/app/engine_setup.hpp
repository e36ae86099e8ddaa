#pragma once
// The engine as the programs use it: every step executor registered, the browser
// connector and the debug port from the settings.
#include "rpa_engine/engine/engine.hpp"

#include <memory>

namespace zelvo {
class AppContext;
}

namespace zelvo::app {

// With `record_for`, the runs are recorded in the run history of its data folder (the
// limits from the settings); a history that cannot be opened is logged and left out.
std::shared_ptr<rpa_engine::Engine> make_engine(AppContext* record_for = nullptr);

}  // namespace zelvo::app
