#pragma once
// Files written whole or kept private to the current user.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::platform {

// Writes bytes to a temporary file in the target's folder and renames it over the target,
// so readers see either the old or the new content, never a part. `mode` is the most access
// the file may give: a new file gets exactly `mode`; a replaced file keeps its own
// permissions less anything `mode` does not allow (0600 never leaves a file readable by
// group or others). The temporary file never gives more than `mode` either. On Windows a
// mode without group and other bits means an owner-only access list; any other mode keeps
// the folder's inherited (or the replaced file's) access list.
// Throws std::runtime_error with a message naming the file.
void atomic_write_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

// Creates the folder (mode 0700) or checks an existing one: a real folder (not a link),
// owned by this user; access for group and others is removed. Throws std::runtime_error.
void ensure_private_dir(const std::filesystem::path& dir);

// A new file (mode 0600) in a private folder; an existing file of that name is replaced.
// The name must be a plain file name. Throws std::runtime_error.
class PrivateFile {
 public:
  PrivateFile(const std::filesystem::path& dir, const std::string& name);
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  void write(std::string_view data);
  void close();  // flushes to disk; throws on failure
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace zelvo::platform
