#pragma once
// The local calendar time of a time stamp, thread-safe on every system (localtime_r on
// POSIX, localtime_s on Windows).
#include <ctime>

namespace zelvo {

inline std::tm local_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace zelvo
