// The folders a shared module is looked up in, the same on every system.
#include "platform/shared_module.hpp"
#include "platform/user.hpp"

namespace zelvo::platform {

std::vector<std::filesystem::path> module_dirs() {
  std::vector<std::filesystem::path> dirs;
  const std::filesystem::path program = program_dir();
  if (!program.empty()) {
    dirs.push_back(program / "modules");
    dirs.push_back(program.parent_path() / "lib" / "zelvo");
  }
#ifdef ZELVO_MODULE_DIR
  dirs.emplace_back(ZELVO_MODULE_DIR);
#endif
  return dirs;
}

}  // namespace zelvo::platform
