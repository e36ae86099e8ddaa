/*
 * Looks up the user's home folder and effective user id, and the folder of the running executable.
 */
#include "platform/user.hpp"

#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace zelvo::platform {

namespace fs = std::filesystem;

// A non-empty $HOME, else the passwd entry of the real user id, else the working folder.
fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

bool effective_user_is_root() { return ::geteuid() == 0; }

std::string effective_user_id() { return std::to_string(::geteuid()); }

// Empty when the link cannot be read.
fs::path program_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace zelvo::platform
