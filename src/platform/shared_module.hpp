#pragma once
// Parts of the program that only a step or a skill needs (OCR, PDF text) are shared
// modules, loaded on first use so that start-up does not load their libraries. A module
// is looked up only in the program's own module folders, never in the working folder or
// a path a user or a setting names: <program dir>/modules, <program dir>/../lib/zelvo,
// then the build tree's module folder this program was built with.
#include "platform/types.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::platform {

// The folders searched, in order.
std::vector<std::filesystem::path> module_dirs();

// Loads module `name` (the file lib<name>.so; <name>.dll on Windows) once for the
// process and returns the address of its exported function `symbol`. Loaded modules stay
// loaded. The error says which module was missing and where it was looked for.
Result<void*> module_symbol(const std::string& name, const std::string& symbol);

}  // namespace zelvo::platform
