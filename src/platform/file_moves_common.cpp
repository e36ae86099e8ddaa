// Path resolution shared by the systems; Windows compares names ignoring case, as its file
// systems do.
#include "platform/file_moves.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zelvo::platform {
namespace fs = std::filesystem;
namespace {

bool same_name(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
#else
  return a == b;
#endif
}

}  // namespace

fs::path resolve_real_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec).lexically_normal();
  fs::path resolved = fs::weakly_canonical(abs, ec);
  return ec ? abs : resolved;
}

bool path_is_inside(const fs::path& p, const fs::path& folder) {
  const fs::path a = resolve_real_path(p);
  const fs::path b = resolve_real_path(folder);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // trailing separator
    if (ai == a.end() || !same_name(*ai, *bi)) return false;
  }
  return true;
}

}  // namespace zelvo::platform
