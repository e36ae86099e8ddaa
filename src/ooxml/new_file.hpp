#pragma once
// Putting a finished file into place without replacing anything that is already there.
#include <filesystem>
#include <string>

namespace zelvo::ooxml {

// A new temporary file name in folder (not created), hidden and unique to this process.
std::filesystem::path temp_path_in(const std::filesystem::path& folder);

// Moves the finished temporary file to `wanted`, or to "name (2).ext", "name (3).ext", …
// when that name is taken; an existing file is never replaced. Returns the path used.
// Throws std::runtime_error (the temporary file is then removed).
std::filesystem::path place_new_file(const std::filesystem::path& temp, const std::filesystem::path& wanted);

// The candidate name for attempt n (1: wanted itself, 2: "stem (2).ext", …).
std::filesystem::path numbered_name(const std::filesystem::path& wanted, int n);

}  // namespace zelvo::ooxml
