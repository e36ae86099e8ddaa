#include "app/engine_setup.hpp"

namespace zelvo::app {

std::shared_ptr<engine::Engine> make_engine() {
  auto engine = std::make_shared<engine::Engine>();
  return engine;
}

}  // namespace zelvo::app
