/*
 * Finds, starts, watches and steers one Chrome instance, recognised by its profile folder and
 * debug port. Launching first asks the port whether a browser already answers; if not, it ends
 * leftovers, prepares the profile, starts the program and waits for the port. Opening an address
 * builds on that: it launches, focuses, checks that the foreground window belongs to this browser,
 * and only then sends keystrokes. Settings are read again by each operation rather than kept, and
 * process ownership is decided by comparing the --user-data-dir argument with the profile path.
 * The status light runs separately as a chain of pool probes and UI-thread timers.
 */
#include "rpa_engine/browser/chrome_session.hpp"

#include "core/ignored.hpp"
#include "core/settings.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/input.hpp"
#include "platform/process.hpp"
#include "platform/user.hpp"
#include "platform/windows.hpp"
#include "net/http_client.hpp"

#include <cctype>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace zelvo::rpa_engine {

namespace fs = std::filesystem;

namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Two spellings of one folder must compare equal, so symbolic links and dot segments are resolved;
// the part of the path that does not exist yet is allowed. If the file system reports an error,
// only the text of the path is tidied.
fs::path normal_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The browser process itself (not a helper) started with the profile folder.
bool runs_with_profile(const platform::ProcessInfo& proc, const fs::path& normal_profile) {
  static const std::string kDir = "--user-data-dir=";
  bool ours = false;
  for (const auto& arg : proc.args) {
    // A helper may carry the profile argument too, and --type= may come after it, so the loop
    // keeps reading after a match instead of returning true at once.
    if (arg.rfind("--type=", 0) == 0) return false;
    if (arg.rfind(kDir, 0) == 0 && normal_path(arg.substr(kDir.size())) == normal_profile) ours = true;
  }
  return ours;
}

std::vector<int> automation_browser_pids(const fs::path& profile_dir) {
  const fs::path want = normal_path(profile_dir);
  std::vector<int> pids;
  for (const auto& proc : platform::list_processes()) {
    if (runs_with_profile(proc, want)) pids.push_back(proc.pid);
  }
  return pids;
}

bool has_control_characters(const std::string& s) {
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Whether a typed address opens a web page: an http or https address, or a bare host name
// ("example.com/x", "localhost:8080") that the address bar completes to one. Other schemes
// (javascript:, file:, data:, chrome:…) would run script or open local files.
bool is_web_address(const std::string& url) {
  // The first delimiter decides whether there is a scheme at all. "example.com/x" stops at the
  // slash and "localhost" has no delimiter, so both pass here; "localhost:8080" stops at the colon
  // and is examined further.
  const std::size_t end = url.find_first_of(":/?#");
  if (end == std::string::npos || url[end] != ':' || end == 0) return true;
  const std::string scheme = text::lower(url.substr(0, end));
  bool scheme_like = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
  for (char c : scheme)
    scheme_like = scheme_like && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
  if (!scheme_like) return true;
  if (scheme == "http" || scheme == "https") return true;
  // "host:port" without a scheme.
  std::size_t i = end + 1;
  while (i < url.size() && std::isdigit(static_cast<unsigned char>(url[i]))) ++i;
  return i > end + 1 && (i == url.size() || url[i] == '/' || url[i] == '?' || url[i] == '#');
}

}  // namespace

// --- settings -------------------------------------------------------------------------

ChromeSettings ChromeSettings::from_environment(const fs::path& data_dir) {
  ChromeSettings s;
  const auto env = settings();
  s.executable = env->chrome_path;
  if (s.executable.empty()) {
    // The order is the preference. If neither program is found the path stays empty, which
    // launch_chrome reports instead of trying to start it.
    for (const char* name : {"google-chrome", "chromium"}) {
      s.executable = platform::find_program(name);
      if (!s.executable.empty()) break;
    }
  }
  const std::string& profile = env->chrome_profile;
  s.profile_dir = profile.empty() ? data_dir / "AutomationProfile" : fs::path(profile);
  s.port = env->chrome_debug_port;
  return s;
}

ChromeSettings ChromeSettings::for_app(const AppContext& app) { return from_environment(app.paths().data_dir); }

// The port and profile arguments are also how the process is found again: launch_chrome searches
// for the same port text, and the profile checks look for "--user-data-dir=" with its value in one
// argument. Changing the form here means changing those too.
std::vector<std::string> ChromeSettings::command_line() const {
  std::vector<std::string> argv = {executable,
                                   "--remote-debugging-port=" + std::to_string(port),
                                   "--user-data-dir=" + profile_dir.string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-session-crashed-bubble",
                                   "--disable-infobars"};
  // Chrome refuses to start as root while its sandbox is on.
  if (platform::effective_user_is_root()) argv.push_back("--no-sandbox");
  return argv;
}

// --- probes ---------------------------------------------------------------------------

bool is_chrome_debug_port_ready(int port, double timeout_seconds) {
  // The lower bound keeps a tiny or negative timeout usable: 0.2 becomes 500 ms, and 1.0 stays
  // 1000 ms.
  const auto ms = static_cast<long>(std::max(timeout_seconds, 0.5) * 1000);
  net::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/json/version";
  req.timeout_ms = ms;
  req.total_timeout_ms = ms;
  req.no_proxy = true;  // the debug port is on this machine
  req.max_body_bytes = 1u << 20;
  const net::HttpResponse res = net::http_request(req);
  return res.answered && res.status >= 200 && res.status < 300;
}

bool wait_for_chrome_debug_port(int port, double timeout_seconds, double poll_seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(timeout_seconds, 0.5));
  while (std::chrono::steady_clock::now() < deadline) {
    // The deadline is tested only between rounds, so a probe begun just before it can still run
    // for its own second and succeed.
    if (is_chrome_debug_port_ready(port, 1.0)) return true;
    sleep_s(std::max(poll_seconds, 0.1));
  }
  return false;
}

// --- launching ------------------------------------------------------------------------

void repair_profile_exit_state(const fs::path& profile_dir) {
  // Chrome reads this file at startup, so the call belongs before the browser starts, as in
  // launch_chrome.
  try {
    const fs::path prefs = profile_dir / "Default" / "Preferences";
    if (!fs::exists(prefs)) return;
    std::ifstream in(prefs, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    in.close();
    // Parsing comes before the file is opened for truncation, so malformed content throws while
    // the old file is still whole.
    Json doc = Json::parse(ss.str());
    if (!doc.is_object()) return;
    if (doc.contains("profile") && doc["profile"].is_object()) {
      doc["profile"]["exit_type"] = "Normal";
      doc["profile"]["exited_cleanly"] = true;
    }
    std::ofstream out(prefs, std::ios::binary | std::ios::trunc);
    out << doc.dump();
  } catch (...) {
    // A missing, unreadable or malformed file is left as it is.
    ignore_exception("读取浏览器配置的退出状态");
  }
}

std::string web_address_refusal(const std::string& url) {
  if (has_control_characters(url)) return "网址含有控制字符";
  if (!is_web_address(url)) return "只能打开 http 或 https 网址";
  return {};
}

std::vector<std::string> end_automation_browser(const fs::path& profile_dir) {
  static const std::string kDir = "--user-data-dir=";
  const fs::path want = normal_path(profile_dir);
  const auto all = platform::list_processes();
  // The pointers lead into the snapshot above, which must stay unchanged while they are used.
  // Unlike runs_with_profile, this match accepts helpers with --type= as well.
  std::vector<const platform::ProcessInfo*> targets;
  // Keeps a process from being added twice, which also lets the search for children end. That
  // search appends while it walks: from browser 100 it adds child 101, then reaches 101 and adds
  // its child 102. It goes by index because appending may move the vector's storage.
  const auto listed = [&targets](int pid) {
    return std::any_of(targets.begin(), targets.end(), [pid](const auto* t) { return t->pid == pid; });
  };
  for (const auto& proc : all) {
    for (const auto& arg : proc.args) {
      if (arg.rfind(kDir, 0) == 0 && normal_path(arg.substr(kDir.size())) == want) {
        targets.push_back(&proc);
        break;
      }
    }
  }
  // Helpers that were started without the argument (crash handler, zygote children).
  for (std::size_t i = 0; i < targets.size(); ++i)
    for (const auto& proc : all)
      if (proc.parent_pid == targets[i]->pid && !listed(proc.pid)) targets.push_back(&proc);
  std::vector<std::string> ended;
  for (const auto* proc : targets) {
    // A process that could not be ended is left out of the result, so the list may be shorter than
    // the set of targets.
    if (platform::end_process(proc->pid, true))
      ended.push_back(proc->name + " killed (pid " + std::to_string(proc->pid) + ")");
  }
  return ended;
}

bool is_automation_browser_process(int pid, const fs::path& profile_dir) {
  const fs::path want = normal_path(profile_dir);
  for (const auto& proc : platform::list_processes()) {
    // The pid settles the search at its first match; a process that has already gone gives false.
    if (proc.pid == pid) return runs_with_profile(proc, want);
  }
  return false;
}

bool launch_chrome(AppContext& app) {
  const ChromeSettings s = ChromeSettings::for_app(app);
  // An answering port means there is nothing to start, and the running browser with its open tabs
  // is kept.
  if (wait_for_chrome_debug_port(s.port, 1.0, 0.2)) {
    app.write_log("🟡 浏览器已经在运行。");
    focus_chrome_window(&app, 2.0);
    return true;
  }
  app.write_log("🧹 清理旧 Chrome 进程...");
  try {
    // The port gave no answer, yet an old process may still hold the profile. Chrome started on a
    // profile in use hands over to the running instance and exits, so leftovers go first. The
    // pause gives them time to disappear, and a failure here does not stop the launch.
    const auto ended = platform::end_processes_with_arg("chrom", "--remote-debugging-port=" + std::to_string(s.port));
    if (!ended.empty()) sleep_s(1.0);
  } catch (...) {
    ignore_exception("结束旧的自动化浏览器进程");
  }
  if (s.executable.empty()) {
    app.write_log("❌ 启动浏览器失败: 未找到 Chrome 或 Chromium (可用 ZELVO_CHROME_PATH 指定)");
    return false;
  }
  // With an error code the call does not throw; a folder that cannot be created does not end the
  // launch here.
  std::error_code ec;
  fs::create_directories(s.profile_dir, ec);
  repair_profile_exit_state(s.profile_dir);
  const auto started = platform::start_detached(s.command_line());
  if (!started) {
    app.write_log("❌ 启动浏览器失败: " + started.error());
    return false;
  }
  // Only the log line depends on this wait. A browser that is slow to open its port still counts
  // as launched, so callers that need the port must check it themselves.
  if (wait_for_chrome_debug_port(s.port, 10.0, 0.4)) {
    app.write_log("🌐 全新浏览器进程已启动。");
  } else {
    app.write_log("⚠️ Chrome 已尝试启动，但调试端口尚未就绪。");
  }
  sleep_s(0.6);
  focus_chrome_window(&app, 5.0);
  return true;
}

// --- status light ---------------------------------------------------------------------

namespace {

// Counted from the moment a light is shown, not from the start of the probe, so a full cycle is
// this pause plus the time the probe took.
inline constexpr int kChromeLightPeriodMs = 2000;

// One probe on the pool; its light, and the next probe's timer, on the UI thread. What the
// job and the posted calls use is theirs (the light is shared), except `app`: it is only
// touched from a delivered call, and the pool delivers nothing once the application shuts
// down.
void probe_chrome_port(AppContext& app, int port, std::shared_ptr<const ChromeLight> light) {
  if (app.shutting_down()) return;
  auto probe = [&app, port, light](const WorkPool::Deliver& deliver) {
    // The request may block for up to a second, so it runs on the pool thread and only its result
    // crosses to the UI thread.
    const bool ready = is_chrome_debug_port_ready(port, 1.0);
    deliver([&app, port, light, ready] {
      if (ready)
        (*light)(kChromeReadyText, kChromeReadyColor);
      else
        (*light)(kChromeDownText, kChromeDownColor);
      // The next timer is set only after this result is delivered, so one chain never has two
      // probes under way.
      app.after(kChromeLightPeriodMs, [&app, port, light] { probe_chrome_port(app, port, light); });
    });
  };
  const bool queued = app.work_pool().run_delivering("浏览器状态检测", std::move(probe));
  // A full pool skips one probe, not the light.
  if (!queued) app.after(kChromeLightPeriodMs, [&app, port, light] { probe_chrome_port(app, port, light); });
}

}  // namespace

// Each call starts a chain of its own with the port read once here. An empty function is turned
// away, since calling it later would throw.
void monitor_chrome_port(AppContext& app, ChromeLight set_light) {
  if (!set_light) return;
  probe_chrome_port(app, ChromeSettings::for_app(app).port, std::make_shared<const ChromeLight>(std::move(set_light)));
}

// --- foreground -----------------------------------------------------------------------

bool focus_chrome_window(AppContext* app, double wait_seconds) {
  // Without an application there is no profile to compare with, so no window matches and the
  // result is false.
  const fs::path profile = app ? ChromeSettings::for_app(*app).profile_dir : fs::path();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(wait_seconds, 0.5));
  std::string last_error;
  platform::DesktopWindows windows;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!windows.available()) {
      // Without a desktop there is nothing to wait for.
      last_error = windows.reason();
      break;
    }
    auto list = windows.list();
    if (!list) {
      last_error = list.error();
    } else {
      // Read afresh in each round, because a browser that was just started may not have been in
      // the previous process list.
      const auto pids = profile.empty() ? std::vector<int>() : automation_browser_pids(profile);
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        bool ours = false;
        if (it->pid != 0) {
          for (int p : pids) ours = ours || p == it->pid;
        }
        if (!ours) continue;
        // A window that cannot be activated does not end the search: the error is kept for the log
        // and the next matching window is tried.
        const auto done = windows.activate(it->id);
        if (done) {
          sleep_s(0.2);
          return true;
        }
        last_error = done.error();
      }
      if (last_error.empty()) last_error = "未找到自动化浏览器的窗口";
    }
    sleep_s(0.3);
  }
  if (app) app->write_log("⚠️ 未能将 Chrome 窗口置为前台" + (last_error.empty() ? std::string() : ": " + last_error));
  return false;
}

// --- opening an address ---------------------------------------------------------------

bool open_url_in_chrome(AppContext& app, const std::string& url_in, const std::string& display_in) {
  const std::string url = text::trim(url_in);
  std::string display = text::trim(display_in);
  if (display.empty()) display = "目标网站";
  if (url.empty()) {
    app.write_log("❌ 缺少 " + display + " 的目标网址。");
    return false;
  }
  // Logs the reason and returns false, so each check below can leave in one statement.
  const auto fail = [&](const std::string& error) {
    app.write_log("❌ 打开 " + display + " 失败: " + error);
    return false;
  };
  // Checked before launching, so a refused address neither starts a browser nor moves the focus.
  if (const std::string refusal = web_address_refusal(url); !refusal.empty()) return fail(refusal);
  try {
    // The result is not needed here: if the launch failed, the foreground check below decides
    // whether anything is typed.
    launch_chrome(app);
    sleep_s(0.8);
    focus_chrome_window(&app, 3.0);
    const ChromeSettings s = ChromeSettings::for_app(app);
    platform::DesktopWindows windows;
    if (!windows.available()) return fail(windows.reason());
    const auto pid = windows.active_window_pid();
    if (!pid) return fail(pid.error());
    // Keystrokes go to whichever window has the focus, so the window's process must be the browser
    // with our profile before the first key is sent.
    if (*pid == 0 || !is_automation_browser_process(*pid, s.profile_dir))
      return fail("前台窗口不是自动化浏览器");
    platform::Input input;
    if (!input.available()) return fail(input.reason());
    // Ctrl+L selects the address bar's content, so the typed text replaces the old address. A
    // failed step ends the sequence, so Enter never follows an address that was not typed.
    if (auto r = input.send_keys("{Ctrl}l"); !r) return fail(r.error());
    sleep_s(0.2);
    if (auto r = input.type_text(url); !r) return fail(r.error());
    sleep_s(0.1);
    if (auto r = input.send_keys("{Enter}"); !r) return fail(r.error());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // True means the keys were sent; whether the page loaded is not checked.
  app.write_log("🌐 " + display + " 页面打开指令已发送。");
  return true;
}

}  // namespace zelvo::rpa_engine
