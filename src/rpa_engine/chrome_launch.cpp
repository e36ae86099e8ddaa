/*
 * Builds the command line of the automation browser from environment settings and starts it as a
 * detached process. The launch first looks for a running process with the same port and profile,
 * then tries the candidate programs in order until one starts. Success means that a process was
 * created or found, not that its debug port answers yet.
 */
#include "rpa_engine/chrome_launch.hpp"

#include "core/text.hpp"
#include "platform/process.hpp"

#include <cstdlib>
#include <unistd.h>

namespace zelvo::engine {

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? text::trim(v) : std::string();
}

}  // namespace

ChromeLaunchSettings ChromeLaunchSettings::from_environment(const Paths& paths) {
  ChromeLaunchSettings s;
  s.program = env_text("ZELVO_CHROME_PATH");
  const std::string profile = env_text("ZELVO_CHROME_PROFILE");
  s.profile_dir = profile.empty() ? paths.data_dir / "AutomationProfile" : std::filesystem::path(profile);
  // Text that is no whole number, or a value outside 1 to 65535, leaves the default port: "70000"
  // is dropped and 9222 stays.
  if (const auto port = text::py_int(env_text("ZELVO_CHROME_DEBUG_PORT")); port && *port > 0 && *port < 65536)
    s.debug_port = static_cast<int>(*port);
  s.no_sandbox = ::geteuid() == 0;
  return s;
}

std::vector<std::string> chrome_candidates(const ChromeLaunchSettings& settings) {
  // A configured program is the only candidate, so a wrong path fails the launch instead of
  // falling back to another browser.
  if (!settings.program.empty()) return {settings.program};
  return {"google-chrome", "chromium"};
}

std::vector<std::string> chrome_arguments(const ChromeLaunchSettings& settings) {
  std::vector<std::string> args = {
      "--remote-debugging-port=" + std::to_string(settings.debug_port),
      "--user-data-dir=" + settings.profile_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-session-crashed-bubble",
      "--disable-infobars",
  };
  if (settings.no_sandbox) args.push_back("--no-sandbox");
  return args;
}

// One process must carry both arguments. A browser the user opened, or one with the same profile
// but another port, does not count as the automation browser.
bool automation_chrome_running(const ChromeLaunchSettings& settings) {
  const std::string port_arg = "--remote-debugging-port=" + std::to_string(settings.debug_port);
  const std::string profile_arg = "--user-data-dir=" + settings.profile_dir.string();
  for (const auto& p : platform::list_processes())
    if (p.has_arg(port_arg) && p.has_arg(profile_arg) && platform::process_alive(p.pid)) return true;
  return false;
}

bool launch_automation_chrome(AppContext& app, const ChromeLaunchSettings& settings) {
  if (automation_chrome_running(settings)) {
    // A second start would only open another window in the running browser.
    app.write_log("🟡 浏览器已经在运行。");
    return true;
  }
  std::string error;
  for (const auto& program : chrome_candidates(settings)) {
    std::vector<std::string> argv = {program};
    for (auto& a : chrome_arguments(settings)) argv.push_back(std::move(a));
    const auto started = platform::start_detached(argv);
    if (started) {
      app.write_log("🌐 全新浏览器进程已启动。");
      return true;
    }
    // Failures of several candidates are joined with "; " and logged once, after the last one has
    // failed.
    if (!error.empty()) error += "; ";
    error += started.error();
  }
  app.write_log("❌ 启动浏览器失败: " + error);
  return false;
}

}  // namespace zelvo::engine
