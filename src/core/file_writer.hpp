#pragma once
// How core writes whole files: the program passes the operating system's atomic write
// (platform::atomic_write_file), since core itself makes no OS calls.
#include <filesystem>
#include <functional>
#include <string_view>

namespace zelvo {

// Writes bytes to target so that readers see the old or the new content, never a part.
// `mode` is the most access the file may give (POSIX permission bits). Throws
// std::runtime_error on failure.
using FileWriter =
    std::function<void(const std::filesystem::path& target, std::string_view bytes, unsigned mode)>;

}  // namespace zelvo
