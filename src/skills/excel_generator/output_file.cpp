#include "skills/excel_generator/output_file.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace zelvo::skills::excel {

namespace fs = std::filesystem;

namespace {

fs::path temporary_name(const fs::path& folder, const std::string& extension) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    fs::path p = folder / (".~zelvo-" + std::to_string(now) + "-" + std::to_string(counter++) + extension);
    std::error_code ec;
    if (!fs::exists(p, ec)) return p;
  }
}

}  // namespace

fs::path save_without_replacing(const fs::path& folder, const std::string& stem, const std::string& extension,
                                const std::function<void(const fs::path&)>& write) {
  const fs::path tmp = temporary_name(folder, extension);
  struct Cleanup {
    const fs::path& p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{tmp};
  write(tmp);
  for (int n = 1; n < 10000; ++n) {
    const fs::path target = folder / (stem + (n == 1 ? std::string() : "_" + std::to_string(n)) + extension);
    std::error_code ec;
    // A hard link is created only when the name is free, so a file that appears meanwhile
    // is never replaced.
    fs::create_hard_link(tmp, target, ec);
    if (!ec) return target;
    if (ec == std::errc::file_exists) continue;
    // File systems without hard links: copy, refusing an existing target.
    std::error_code ec2;
    if (fs::copy_file(tmp, target, fs::copy_options::none, ec2)) return target;
    if (ec2 == std::errc::file_exists) continue;
    throw std::runtime_error("无法保存文件 " + target.string() + ": " + ec2.message());
  }
  throw std::runtime_error("无法为 " + stem + extension + " 找到未占用的文件名");
}

}  // namespace zelvo::skills::excel
