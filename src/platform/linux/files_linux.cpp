/*
 * Writes files so that system errors surface as exceptions and permissions stay narrow. A
 * whole-file replacement goes to a temporary file that is renamed over the target only once it is
 * written, given its mode and synced. Private data gets a folder closed to other users, and files
 * that are created fresh, written piecewise and closed explicitly to learn of late errors.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::platform {

namespace fs = std::filesystem;

namespace {

std::runtime_error sys_error(const std::string& what, const fs::path& p, int err = errno) {
  return std::runtime_error(what + " " + p.string() + ": " + std::strerror(err));
}

}  // namespace

void atomic_write_file(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file 0600, so the content is never readable by others on the way.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw sys_error("无法写入", target);
  // err arrives by value, so close and unlink cannot change the error number that goes into the
  // message.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return sys_error("无法写入", target, err);
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  const mode_t allowed = static_cast<mode_t>(mode) & 07777;
  struct stat st {};
  // An existing target can only narrow the mode: with 0644 asked for, a target at 0600 stays 0600
  // and one at 0666 becomes 0644.
  const mode_t final_mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777 & allowed) : allowed;
  // Syncing before the rename keeps a crash from leaving the target's name on unwritten data.
  if (::fchmod(fd, final_mode) != 0 || ::fsync(fd) != 0) throw fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    throw sys_error("无法写入", target, err);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    throw sys_error("无法写入", target, err);
  }
}

void ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw sys_error("无法创建文件夹", dir);
  // The checks below work on this descriptor, so they and fchmod act on the same folder even if
  // the path changes meanwhile; a symbolic link is refused.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw sys_error("无法打开文件夹", dir);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw sys_error("无法读取文件夹信息", dir, err);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    throw std::runtime_error("文件夹不属于当前用户: " + dir.string());
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    throw sys_error("无法设置文件夹权限", dir, err);
  }
  ::close(fd);
}

PrivateFile::PrivateFile(const fs::path& dir, const std::string& name) : path_(dir / name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw std::runtime_error("无效的文件名: " + name);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) throw sys_error("无法打开文件夹", dir);
  ::unlinkat(dfd, name.c_str(), 0);  // a previous file of the same name
  // O_EXCL makes this fail if the name exists again after the unlink, so an existing file is not
  // opened.
  fd_ = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int saved = errno;
  ::close(dfd);
  if (fd_ < 0) throw sys_error("无法创建文件", path_, saved);
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) ::close(fd_);
}

void PrivateFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error("写入文件失败", path_);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PrivateFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before anything can throw, so a second close or the destructor does not close the same
  // number again.
  fd_ = -1;
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) throw sys_error("写入文件失败", path_);
}

}  // namespace zelvo::platform
