#include "ooxml/new_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zelvo::ooxml {

fs::path temp_path_in(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const std::string name = ".zelvo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                           std::to_string(rd()) + ".tmp";
  return folder / name;
}

fs::path numbered_name(const fs::path& wanted, int n) {
  if (n <= 1) return wanted;
  const std::string name = wanted.stem().string() + " (" + std::to_string(n) + ")" + wanted.extension().string();
  return wanted.parent_path() / name;
}

fs::path place_new_file(const fs::path& temp, const fs::path& wanted) {
  std::error_code ec;
  for (int n = 1; n < 10000; ++n) {
    const fs::path candidate = numbered_name(wanted, n);
    // link() fails with EEXIST instead of replacing, so the name is claimed atomically.
    if (::link(temp.c_str(), candidate.c_str()) == 0) {
      fs::remove(temp, ec);
      return candidate;
    }
    if (errno == EEXIST) continue;
    if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK) {
      // File systems without hard links: claim the name with an exclusive create, then
      // rename the finished file over that empty placeholder.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        break;
      }
      ::close(fd);
      fs::rename(temp, candidate, ec);
      if (!ec) return candidate;
      fs::remove(candidate, ec);
      break;
    }
    break;
  }
  const std::string why = std::strerror(errno);
  fs::remove(temp, ec);
  throw std::runtime_error("cannot create " + wanted.string() + ": " + why);
}

}  // namespace zelvo::ooxml
