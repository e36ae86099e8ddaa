#pragma once
// The user the program runs as.
#include <filesystem>
#include <string>

namespace zelvo::platform {

// $HOME, else the account's home folder, else the working folder.
std::filesystem::path home_dir();
// True when the program runs with administrator rights (root; on Windows an elevated token
// or membership of Administrators).
bool effective_user_is_root();
// The effective user's id as text (the uid; the SID on Windows), for per-user names of
// shared folders.
std::string effective_user_id();
// The folder of the running program's file; empty when unknown.
std::filesystem::path program_dir();

}  // namespace zelvo::platform
