#pragma once
// Starting the automation browser: the program, its debug port and its profile folder,
// and a detached start. This is the part of the Chrome session that the system command
// "launch_chrome" needs; the browser layer may replace it with the full session logic
// (probing the port, ending earlier automation browsers, focusing the window) through
// BrowserCommands::launch_chrome.
#include "core/app_context.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::engine {

struct ChromeLaunchSettings {
  // The browser program: a path, or a name looked up in PATH. Empty: the first of
  // "google-chrome" and "chromium" that can be started.
  std::string program;
  std::filesystem::path profile_dir;  // the automation profile (user data directory)
  int debug_port = 9222;
  bool no_sandbox = false;  // needed when running as root

  // ZELVO_CHROME_PATH, ZELVO_CHROME_PROFILE (else "AutomationProfile" in the data
  // folder), ZELVO_CHROME_DEBUG_PORT (else 9222); no_sandbox when the effective user is
  // root.
  static ChromeLaunchSettings from_environment(const Paths& paths);
};

// The programs tried, in order.
std::vector<std::string> chrome_candidates(const ChromeLaunchSettings& settings);
// The command line without the program.
std::vector<std::string> chrome_arguments(const ChromeLaunchSettings& settings);

// Whether a browser started with these settings (its debug port and profile on the
// command line) is running.
bool automation_chrome_running(const ChromeLaunchSettings& settings);

// Starts the browser detached unless it runs already ("🟡 浏览器已经在运行。"). Logs
// "🌐 全新浏览器进程已启动。" or "❌ 启动浏览器失败: {error}"; false when no process
// could be created.
bool launch_automation_chrome(AppContext& app, const ChromeLaunchSettings& settings);

}  // namespace zelvo::engine
