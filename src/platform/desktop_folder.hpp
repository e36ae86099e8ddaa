#pragma once
// The user's desktop folder as the desktop names it.
#include <filesystem>

namespace zelvo::platform {

// XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else "桌面" in
// the home folder under a Chinese locale and "Desktop" otherwise. On Windows: the shell's
// Desktop folder (User Shell Folders, Shell Folders, the known folder), else Desktop under
// the profile, OneDrive or the home folder, the public desktop last; empty when there is
// no candidate at all. The folder may not exist.
std::filesystem::path user_desktop_dir();

}  // namespace zelvo::platform
