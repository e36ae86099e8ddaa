/*
 * Resolves a symbol in a DLL given the module's short name, loading the DLL on first use from the
 * directories in module_dirs(). Loaded handles stay in one process-wide map, so later calls skip
 * the search. The mutex is held through search and load, so two threads cannot load the same
 * module twice.
 */
#include "platform/shared_module.hpp"

#include <windows.h>

#include <map>
#include <mutex>

namespace zelvo::platform {

Result<void*> module_symbol(const std::string& name, const std::string& symbol) {
  using R = Result<void*>;
  static std::mutex mutex;
  static std::map<std::string, HMODULE>* handles = new std::map<std::string, HMODULE>();  // never unloaded
  std::lock_guard lock(mutex);
  HMODULE handle = nullptr;
  if (const auto it = handles->find(name); it != handles->end()) {
    handle = it->second;
  } else {
    const std::string file = name + ".dll";
    std::string tried;
    std::string failure;
    for (const auto& dir : module_dirs()) {
      const std::filesystem::path path = dir / file;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) {
        tried += (tried.empty() ? "" : ", ") + dir.string();
        continue;
      }
      // An absolute path; the module's own libraries are looked for beside it.
      handle = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (handle) break;
      // A file that exists but does not load leaves the search running, as a later directory may
      // hold a usable copy; the last such error is the one reported.
      failure = path.string() + ": error " + std::to_string(GetLastError());
    }
    // Failures are not stored in the map, so the next call searches again.
    if (!handle) {
      if (!failure.empty()) return R::failure("the module " + name + " could not be loaded (" + failure + ")");
      return R::failure("the module " + file + " is missing (looked in " + tried + ")");
    }
    (*handles)[name] = handle;
  }
  void* address = reinterpret_cast<void*>(GetProcAddress(handle, symbol.c_str()));
  if (!address) return R::failure("the module " + name + " lacks " + symbol);
  return address;
}

}  // namespace zelvo::platform
