#pragma once
// Moving files and folders without ever replacing what is already there.
#include "platform/types.hpp"

#include <filesystem>

namespace zelvo::platform {

// Moves a file or folder to `to`, which must not exist. Within one file system this is a
// rename that refuses to replace; across file systems the source is copied to a temporary
// name beside `to`, renamed into place the same way, and deleted only after the copy is
// complete. On failure the source is left as it was and no partial copy remains.
Outcome move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The path with "." and ".." resolved and every existing symbolic link followed; the part
// that does not exist yet is appended as written.
std::filesystem::path resolve_real_path(const std::filesystem::path& p);

// Whether `p` (resolved as above) is `folder` or lies inside it.
bool path_is_inside(const std::filesystem::path& p, const std::filesystem::path& folder);

}  // namespace zelvo::platform
