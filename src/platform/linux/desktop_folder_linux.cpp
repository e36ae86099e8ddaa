/*
 * Finds the user's desktop folder: the entry in the XDG user-dirs file comes first, and a name
 * under the home directory is the fallback. An empty path from the parser means no usable entry,
 * which is what leads to the fallback; whether the folder exists is not checked.
 */
#include "platform/desktop_folder.hpp"

#include "platform/user.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace zelvo::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value of XDG_DESKTOP_DIR="..." with $HOME expanded; empty when not set.
std::filesystem::path from_user_dirs(const std::filesystem::path& home) {
  std::filesystem::path config = env("XDG_CONFIG_HOME");
  if (config.empty() || !config.is_absolute()) config = home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    const std::string key = "XDG_DESKTOP_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      // The slashes must go because joining a path with an absolute one drops the left side:
      // $HOME/Desk leaves /Desk, which is stripped to Desk and joined to home.
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? home : home / rest;
    }
    if (!value.empty() && value.front() == '/') return value;
    return {};
  }
  return {};
}

bool chinese_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(name);
    // The first non-empty variable decides alone: LC_ALL=en_US.UTF-8 gives false even when LANG is
    // zh_CN.UTF-8.
    if (!v.empty()) return v.rfind("zh", 0) == 0;
  }
  return false;
}

}  // namespace

std::filesystem::path user_desktop_dir() {
  const auto home = home_dir();
  if (auto p = from_user_dirs(home); !p.empty()) return p;
  return home / (chinese_locale() ? "桌面" : "Desktop");
}

}  // namespace zelvo::platform
