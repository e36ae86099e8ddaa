#pragma once
// Files that only the current user can reach: a folder created without following links
// and checked to be this user's with no access for others, and files created inside it.
#include <filesystem>
#include <string_view>

namespace zelvo::webapi {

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

}  // namespace zelvo::webapi
