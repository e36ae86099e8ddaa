#include "core/ignored.hpp"

#include "core/settings.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace zelvo {

void ignore_exception(std::string_view what) noexcept {
  try {
    if (!settings()->debug_log) return;
    std::string message = "未知错误";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        // Not a std::exception: "未知错误" stands for it.
      }
    }
    const std::string line = "[debug] 已忽略 (" + std::string(what) + "): " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Reading the settings or building the line failed: nothing to report with.
  }
}

}  // namespace zelvo
