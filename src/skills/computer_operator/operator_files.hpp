#pragma once
// The operator's file actions: folders and moves, confined to the user's home folder.
#include "core/json.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace zelvo::skills {

// Alias ("desktop") to folder.
using SpecialPaths = std::map<std::string, std::filesystem::path>;

// "~" at the start, and environment variables anywhere in the forms $NAME, ${NAME} and
// %NAME%; unknown names stay as written.
std::string expand_user_and_vars(const std::string& text, const std::filesystem::path& home);

// Expands aliases ("desktop", "{desktop}/x", "desktop:x"), "~" and variables; a relative path
// is taken inside the desktop folder (else the working folder). The result must lie inside
// `home` after ".." and symbolic links are resolved; otherwise throws.
std::filesystem::path expand_runtime_path(const std::string& text, const SpecialPaths& special,
                                          const std::filesystem::path& home);

// The name itself when free in folder, else "stem (n).ext".
std::filesystem::path dedupe_destination(const std::filesystem::path& folder, const std::string& name);

// The desktop folder: the preferred one when it is an absolute path, else the desktop's
// own; throws "desktop path not found" when there is none.
std::filesystem::path resolve_desktop_path(const std::string& preferred, const std::filesystem::path& home);

// The handlers; each returns its note or throws std::runtime_error.
std::string create_directory(const Json& step, const SpecialPaths& special, const std::filesystem::path& home);
std::string move_path(const Json& step, const SpecialPaths& special, const std::filesystem::path& home);

// Sorts the desktop folder's entries into category folders under one root folder.
std::string organize_desktop(const Json& step, const std::filesystem::path& desktop, const std::filesystem::path& home);
// The category folder of a desktop entry ("Documents", "Images", ... "Folders", "Others").
std::string classify_desktop_entry(const std::filesystem::path& entry);

// Desktop entries: up to 120, folders first, each group by lower-cased name.
Json desktop_listing(const std::filesystem::path& folder);

}  // namespace zelvo::skills
