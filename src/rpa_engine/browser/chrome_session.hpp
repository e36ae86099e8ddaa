#pragma once
// The automation browser: which program and profile it is, whether its debug port
// answers, starting it, the status light, bringing it to the front and opening an
// address in it by typing. The operations log through the application and never throw.
#include "core/app_context.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

struct ChromeSettings {
  std::string executable;             // empty when none was found
  std::filesystem::path profile_dir;  // the automation profile (user data directory)
  int port = 9222;

  // ZELVO_CHROME_PATH, else the first of google-chrome, chromium on PATH;
  // ZELVO_CHROME_PROFILE, else "AutomationProfile" in the data folder;
  // ZELVO_CHROME_DEBUG_PORT, else 9222.
  static ChromeSettings from_environment(const std::filesystem::path& data_dir);
  static ChromeSettings for_app(const AppContext& app);

  // The command line that starts the browser (--no-sandbox only when run as root).
  std::vector<std::string> command_line() const;
};

// One GET of the probe address, directly (no proxy); true on a successful HTTP answer
// within max(timeout, 0.5) seconds.
bool is_chrome_debug_port_ready(int port, double timeout_seconds = 1.0);
bool wait_for_chrome_debug_port(int port, double timeout_seconds = 8.0, double poll_seconds = 0.3);

// Makes sure the automation browser runs and has the foreground. False only when the
// browser process could not be created.
bool launch_chrome(AppContext& app);

// Sets the window's status light: its text and its text colour ("#00FF00").
using ChromeLight = std::function<void(const std::string& text, const std::string& color)>;
inline constexpr const char* kChromeReadyText = "🟢 浏览器已就绪";
inline constexpr const char* kChromeReadyColor = "#00FF00";
inline constexpr const char* kChromeDownText = "🔴 浏览器未连接";
inline constexpr const char* kChromeDownColor = "#FF4444";
// Keeps the window's status light up to date: probes the debug port now and then 2 seconds
// after each light is shown, each probe one short job of the application's work pool, and
// shows the light through app.after. Returns at once. It ends at the application's
// shutdown (the pool then delivers no light and takes no probe); a run's stop does not end
// it. `set_light` runs on the user-interface thread only.
void monitor_chrome_port(AppContext& app, ChromeLight set_light);

// Brings a window of the automation browser to the front within max(wait, 0.5) seconds.
bool focus_chrome_window(AppContext* app, double wait_seconds = 5.0);

// Types Ctrl+L, the address and Enter into the automation browser's window. Refuses
// (logs "❌ 打开 {name} 失败: {error}", false) when the foreground window is not the
// automation browser or the address holds control characters.
bool open_url_in_chrome(AppContext& app, const std::string& url, const std::string& display_name = "目标网站");

// Why an address must not be opened in the automation browser, empty when it may: only
// http and https addresses, or bare host names that the address bar completes to one
// ("example.com/x", "localhost:8080"). Other schemes (javascript:, file:, data:, chrome:…)
// would run script in the open page or open local files; control characters are refused.
std::string web_address_refusal(const std::string& url);

// Ends (SIGKILL) the automation browser and nothing else: every process started with the
// profile folder as its --user-data-dir (the browser and its helpers) and their
// descendants; the user's other Chrome and Chromium windows stay. One line per
// process ended, "{name} killed (pid {pid})".
std::vector<std::string> end_automation_browser(const std::filesystem::path& profile_dir);

// Whether the process runs the browser with our profile folder.
bool is_automation_browser_process(int pid, const std::filesystem::path& profile_dir);

// Rewrites the profile's Default/Preferences so that Chrome does not offer to restore
// the last session; silent on any failure.
void repair_profile_exit_state(const std::filesystem::path& profile_dir);

}  // namespace zelvo::rpa_engine
