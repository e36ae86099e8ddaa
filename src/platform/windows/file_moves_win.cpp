// Moves that never replace: MoveFileExW without MOVEFILE_REPLACE_EXISTING within a volume;
// across volumes a whole copy under a temporary name, put in place the same way.
#include "platform/file_moves.hpp"

#include "platform/windows/win_text.hpp"

#include <random>

namespace zelvo::platform {
namespace fs = std::filesystem;
namespace {

// The temporary name lies in the destination's own folder, so the last rename stays within one
// volume. For D:\a\pic it is D:\a\.pic.zelvo-move- and eight hex digits.
fs::path temporary_beside(const fs::path& to) {
  std::random_device rd;
  wchar_t suffix[16];
  swprintf(suffix, 16, L"%08x", static_cast<unsigned>(rd()));
  return to.parent_path() / (L"." + to.filename().native() + L".zelvo-move-" + suffix);
}

// The attributes are those of a link itself, so a link whose target is gone still counts as
// existing.
bool exists_no_follow(const fs::path& p) {
  return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool already_exists(DWORD err) { return err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS; }

}  // namespace

Outcome move_no_replace(const fs::path& from, const fs::path& to) {
  const std::string f = win::path_utf8(from), t = win::path_utf8(to);
  if (!exists_no_follow(from)) return Outcome::failure("source path not found: " + f);
  // An early answer only: a destination that appears after this check is still refused by
  // MoveFileExW, which gets no replace flag.
  if (exists_no_follow(to)) return Outcome::failure("destination already exists: " + t);
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  DWORD err = ::GetLastError();
  if (already_exists(err)) return Outcome::failure("destination already exists: " + t);
  if (err != ERROR_NOT_SAME_DEVICE)
    return Outcome::failure("cannot move " + f + " to " + t + ": " + win::error_text(err));

  // Another volume: copy whole under a temporary name, then put it in place.
  std::error_code ec;
  const fs::path tmp = temporary_beside(to);
  fs::copy(from, tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // A separate error code, so that ec still holds the copy's error for the message.
    std::error_code ignore;
    fs::remove_all(tmp, ignore);
    return Outcome::failure("cannot copy " + f + " to " + t + ": " + ec.message());
  }
  if (!::MoveFileExW(tmp.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    err = ::GetLastError();
    std::error_code ignore;
    fs::remove_all(tmp, ignore);
    if (already_exists(err)) return Outcome::failure("destination already exists: " + t);
    return Outcome::failure("cannot move " + f + " to " + t + ": " + win::error_text(err));
  }
  // The source goes last, once the whole copy stands under its final name. A failure here leaves
  // the copy in place, while the source may be partly removed.
  fs::remove_all(from, ec);
  if (ec) return Outcome::failure("copied " + f + " to " + t + " but cannot remove the source: " + ec.message());
  return {};
}

}  // namespace zelvo::platform
