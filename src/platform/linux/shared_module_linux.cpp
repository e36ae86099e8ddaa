/*
 * Finds "lib" + name + ".so" in the folders of module_dirs(), loads it with dlopen and returns the
 * address of one of its symbols. Handles are kept in a map guarded by one mutex, so a module that
 * loaded once is reused under its name. Failed loads are not stored, so the next call searches
 * again.
 */
#include "platform/shared_module.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace zelvo::platform {

Result<void*> module_symbol(const std::string& name, const std::string& symbol) {
  using R = Result<void*>;
  static std::mutex mutex;
  static std::map<std::string, void*>* handles = new std::map<std::string, void*>();  // never unloaded
  std::lock_guard lock(mutex);
  void* handle = nullptr;
  if (const auto it = handles->find(name); it != handles->end()) {
    handle = it->second;
  } else {
    const std::string file = "lib" + name + ".so";
    std::string tried;
    std::string failure;
    // The first folder whose file loads wins; a missing file or a failed load moves on to the
    // next.
    for (const auto& dir : module_dirs()) {
      const std::filesystem::path path = dir / file;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) {
        tried += (tried.empty() ? "" : ", ") + dir.string();
        continue;
      }
      // An absolute path: the dynamic loader searches nothing else for the module itself.
      handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle) break;
      const char* why = dlerror();
      failure = path.string() + ": " + (why ? why : "cannot be loaded");
    }
    if (!handle) {
      // Holds the last failed load only, and it outranks the folders without the file.
      if (!failure.empty()) return R::failure("the module " + name + " could not be loaded (" + failure + ")");
      return R::failure("the module " + file + " is missing (looked in " + tried + ")");
    }
    (*handles)[name] = handle;
  }
  dlerror();
  void* address = dlsym(handle, symbol.c_str());
  if (!address) return R::failure("the module " + name + " lacks " + symbol);
  return address;
}

}  // namespace zelvo::platform
