/*
 * Moves a file or folder without replacing what is at the destination. A rename within one file
 * system does it in one step; across file systems the source is copied under a temporary name,
 * renamed into place and only then removed. Failures come back as an Outcome with a message.
 */
#include "platform/file_moves.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <system_error>
#include <unistd.h>

namespace zelvo::platform {
namespace fs = std::filesystem;
namespace {

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// rename(2) that fails with EEXIST instead of replacing the target.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// The name sits in the target's own folder so that the last rename stays on one file system:
// /a/b.txt with 31 drawn gives /a/.b.txt.zelvo-move-0000001f.
fs::path temporary_beside(const fs::path& to) {
  std::random_device rd;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
  return to.parent_path() / ("." + to.filename().string() + ".zelvo-move-" + suffix);
}

}  // namespace

Outcome move_no_replace(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link counts as an existing source or
  // destination.
  if (!fs::exists(fs::symlink_status(from, ec))) return Outcome::failure("source path not found: " + from.string());
  if (fs::exists(fs::symlink_status(to, ec))) return Outcome::failure("destination already exists: " + to.string());
  if (rename_noreplace(from, to) == 0) return {};
  int err = errno;
  if (err == EEXIST) return Outcome::failure("destination already exists: " + to.string());
  if (err != EXDEV) return Outcome::failure("cannot move " + from.string() + " to " + to.string() + ": " + sys_error(err));

  // Another file system: copy whole under a temporary name, then put it in place.
  const fs::path tmp = temporary_beside(to);
  fs::copy(from, tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove_all(tmp, ignore);
    return Outcome::failure("cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
  }
  // Something may have appeared at the destination during the copy, so this rename refuses to
  // replace it too.
  if (rename_noreplace(tmp, to) != 0) {
    err = errno;
    std::error_code ignore;
    fs::remove_all(tmp, ignore);
    if (err == EEXIST) return Outcome::failure("destination already exists: " + to.string());
    return Outcome::failure("cannot move " + from.string() + " to " + to.string() + ": " + sys_error(err));
  }
  fs::remove_all(from, ec);
  if (ec) return Outcome::failure("copied " + from.string() + " to " + to.string() + " but cannot remove the source: " + ec.message());
  return {};
}

}  // namespace zelvo::platform
