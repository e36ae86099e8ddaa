// The Exec line of a desktop entry (the XDG menu format), read the same on every system.
#include "platform/applications.hpp"

namespace zelvo::platform {

std::vector<std::string> desktop_exec_args(const std::string& exec) {
  std::vector<std::string> args;
  std::string cur;
  bool have = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) cur += exec[++i];
      else if (c == '"') quoted = false;
      else cur += c;
      continue;
    }
    if (c == '"') {
      quoted = have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == '%' && i + 1 < exec.size()) {
      // Field codes stand for files, URLs or icons we do not pass; "%%" is a percent sign.
      if (exec[++i] == '%') {
        cur += '%';
        have = true;
      }
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) args.push_back(cur);
  return args;
}

}  // namespace zelvo::platform
