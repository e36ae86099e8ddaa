/*
 * Creates folders and files through POSIX calls so that only the current user can open them.
 * ensure_private_dir() is meant to run first; PrivateFile then creates its file relative to an
 * open descriptor of that folder. Data goes through write(), and close() must be called to learn
 * whether it reached the disk, because the destructor only releases the descriptor and reports
 * nothing.
 */
#include "webapi/private_file.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#error "private_file.cpp is the POSIX implementation; Windows needs its own (per-user %TEMP%, no inherited ACL)"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::webapi {

namespace {

std::runtime_error sys_error(const std::string& what, const std::filesystem::path& p) {
  return std::runtime_error(what + " " + p.string() + ": " + std::strerror(errno));
}

}  // namespace

void ensure_private_dir(const std::filesystem::path& dir) {
  // An existing entry is accepted here because the checks below decide whether it is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw sys_error("无法创建文件夹", dir);
  // Owner and mode are read and changed through this descriptor, so they concern the very folder
  // that was opened even if the path is renamed meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw sys_error("无法打开文件夹", dir);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw sys_error("无法读取文件夹信息", dir);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    throw std::runtime_error("文件夹不属于当前用户: " + dir.string());
  }
  // Mode 0755 masked with 077 leaves 055, so it is reset to 0700; a folder already at 0700 is left
  // alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    throw sys_error("无法设置文件夹权限", dir);
  }
  ::close(fd);
}

PrivateFile::PrivateFile(const std::filesystem::path& dir, const std::string& name)
    : path_(dir / name) {
  // A separator or a dot name would lead out of the folder or name a folder itself.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw std::runtime_error("无效的文件名: " + name);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) throw sys_error("无法打开文件夹", dir);
  ::unlinkat(dfd, name.c_str(), 0);  // a previous download of the same name
  // O_EXCL makes the call fail if an entry of this name appears again after the unlink, instead of
  // opening it.
  fd_ = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Closing the folder may overwrite errno, which sys_error() needs for its message.
  const int saved = errno;
  ::close(dfd);
  errno = saved;
  if (fd_ < 0) throw sys_error("无法创建文件", path_);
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
    // A write may take only part of the data: 4 of 10 bytes leave 6 for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PrivateFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before anything can throw, so that neither the destructor nor a second close() closes
  // the same number again.
  fd_ = -1;
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) throw sys_error("写入文件失败", path_);
}

}  // namespace zelvo::webapi
