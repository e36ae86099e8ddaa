#pragma once
// The store in one SQLite file: the embedded default for one instance.
#include "store.hpp"

#include <filesystem>
#include <memory>

namespace zelvo::service {

std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& file);

}  // namespace zelvo::service
