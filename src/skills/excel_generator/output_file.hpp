#pragma once
// Saving a generated file under a name that replaces no other file.
#include <filesystem>
#include <functional>
#include <string>

namespace zelvo::skills::excel {

// Calls write(temporary path) to produce the file in `folder`, then gives it the name
// "{stem}{extension}", or "{stem}_2{extension}", "{stem}_3{extension}"… when that name is
// taken, without ever replacing an existing file. Returns the final path. The temporary
// file is removed on failure. Throws std::runtime_error.
std::filesystem::path save_without_replacing(const std::filesystem::path& folder, const std::string& stem,
                                             const std::string& extension,
                                             const std::function<void(const std::filesystem::path&)>& write);

}  // namespace zelvo::skills::excel
