#pragma once
// What a launch_app step starts. A plain application name (a menu entry, a program on PATH
// named without arguments, a mapped Windows name such as chrome or cmd) starts at once;
// anything else that names a program (arguments, a path to an executable) is shown to the
// user with the exact program and arguments and starts only when confirmed.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::skills {

struct LaunchTarget {
  std::vector<std::string> argv;  // program (absolute path) first, then the arguments
  std::string name;               // the program's file name, for the note
  bool needs_consent = false;
};

// The program of a launch text after expansion (see expand_user_and_vars), or nullopt when
// no program is found. Words are split at blanks; '…' and "…" keep blanks inside a word.
std::optional<LaunchTarget> resolve_launch(const std::string& target);

// The product name when the text names a browser ("chrome", "google chrome", "edge", …).
std::optional<std::string> browser_product(const std::string& name);

// The consent question: the exact program and each argument on its own line.
std::string describe_launch(const std::vector<std::string>& argv);

inline constexpr const char* kLaunchConsentTitle = "确认执行 AI 生成的步骤";

}  // namespace zelvo::skills
