// zelvo-cli config: prints the normalised configuration document in its file format.
#include "app/cli_command.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "platform/files.hpp"

#include <iostream>

namespace zelvo::app {

int run_config(const Paths& paths, const std::vector<std::string>& args) {
  if (!args.empty()) return usage_error("config takes no arguments");
  config::init_folders(paths);
  ConfigStore store(paths, platform::atomic_write_file);
  store.load();
  std::cout << dump_document(store.snapshot()) << std::endl;
  return 0;
}

}  // namespace zelvo::app
