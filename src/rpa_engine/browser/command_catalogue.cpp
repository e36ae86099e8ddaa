/*
 * Reduces a system command specification to a name and an args object, compares the name with the
 * known commands and carries out the match. Most matches go through call() to an operation in the
 * BrowserCommands table, which may be empty; close_chrome is handled here, and an unmatched name
 * is passed whole to the shell. The text helpers work one step earlier: they split a one-line
 * command into name and argument and build the specification that execute_system_command reads.
 * Failures end as a log line and a false result rather than as an exception.
 */
#include "rpa_engine/browser/command_catalogue.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "rpa_engine/browser/chrome_session.hpp"

#include <exception>
#include <set>

namespace zelvo::rpa_engine {

namespace {

// Used wherever a command gives no usable site name, so that log messages still have a subject.
const char* const kDefaultSiteName = "目标网站";

// A scalar argument as text; absent, null and containers give nothing.
std::optional<std::string> opt_text(const Json& args, const char* key) {
  const auto it = args.find(key);
  // An empty string still comes back as a present value, so callers that treat empty as missing
  // must test for it themselves.
  if (it == args.end() || it->is_null() || it->is_structured()) return std::nullopt;
  return text::py_str(*it);
}

// The first non-empty text among the keys, else the default.
std::string first_text(const Json& args, std::initializer_list<const char*> keys, const std::string& def) {
  // Order of the keys is their priority: with label "" and site_label "A" the result is "A".
  for (const char* k : keys) {
    const auto v = opt_text(args, k);
    if (v && !v->empty()) return *v;
  }
  return def;
}

// A list of texts; a single text counts as a list of one.
std::optional<std::vector<std::string>> opt_list(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Null and nested elements are dropped, so ["a", null, ["b"]] gives just "a". An array without
  // usable elements gives an empty list, which differs from the nullopt of an absent key.
  for (const auto& v : *it)
    if (!v.is_null() && !v.is_structured()) out.push_back(text::py_str(v));
  return out;
}


void log_start_failure(AppContext& app, const std::string& error) {
  app.write_log("      ❌ 系统指令执行失败: " + error);
}

// The constant false lets a caller log and fail in one return statement.
bool not_wired(AppContext& app, const std::string& name) {
  app.write_log("      ❌ 浏览器控制模块尚未就绪，无法执行: " + name);
  return false;
}

// Calls one browser operation; a missing operation or an escaping error is a failure.
template <class Fn, class... Args>
bool call(AppContext& app, const std::string& name, const Fn& fn, const Args&... args) {
  // Calling an empty std::function would throw std::bad_function_call; testing first lets the log
  // name the command that has no operation.
  if (!fn) return not_wired(app, name);
  try {
    return fn(app, args...);
  } catch (const std::exception& e) {
    log_start_failure(app, e.what());
  } catch (...) {
    log_start_failure(app, "未知错误");
  }
  return false;
}

// Ends the automation browser only; the exit code says whether anything was ended.
bool close_chrome(AppContext& app, const SystemCommands& commands) {
  // A folder set in the commands table takes precedence over the application's own automation
  // profile.
  const std::filesystem::path profile =
      commands.chrome_profile_dir.empty() ? ChromeSettings::for_app(app).profile_dir : commands.chrome_profile_dir;
  const std::vector<std::string> ended = end_automation_browser(profile);
  std::string listing;
  // The separator goes in front of each entry but the first, so two entries read "a; b".
  for (const std::string& line : ended) listing += (listing.empty() ? "" : "; ") + line;
  app.write_log("      taskkill: " + listing + " err: ");
  app.write_log("      ✅ Chrome 已关闭 (exit=" + std::string(ended.empty() ? "1" : "0") + ")");
  // Finding nothing to end is still success, so closing an already closed browser does not fail a
  // step; the difference shows in the logged exit value, 1 instead of 0.
  return true;
}

// True means that the process was started. Its exit status is not waited for, so a command that
// fails later still counts as success here.
bool run_in_shell(AppContext& app, const std::string& command_line) {
  const auto started = platform::run_shell_detached(command_line);
  if (!started) {
    log_start_failure(app, started.error());
    return false;
  }
  return true;
}

}  // namespace

CommandSpec parse_command_spec(const Json& spec) {
  CommandSpec c;
  if (spec.is_object()) {
    const auto command = opt_text(spec, "command");
    // An empty command counts as missing: {"command": "", "action": "close_chrome"} gives the name
    // close_chrome.
    if (command && !command->empty()) {
      c.name = *command;
    } else {
      c.name = opt_text(spec, "action").value_or(std::string());
    }
    // Args of another type are ignored and the default empty object stays, so later key lookups
    // can rely on having an object.
    const auto it = spec.find("args");
    if (it != spec.end() && it->is_object()) c.args = *it;
  } else if (!spec.is_null()) {
    // A bare text or number becomes the name without arguments, while null leaves the name empty.
    c.name = text::py_str(spec);
  }
  return c;
}

std::string system_step_command(const Json& step) { return parse_command_spec(step).name; }

// Operations not assigned here stay empty, and call() turns them into the "not ready" message.
SystemCommands default_system_commands() {
  SystemCommands c;
  c.browser.launch_chrome = [](AppContext& app) { return launch_chrome(app); };
  c.browser.open_url_in_chrome = [](AppContext& app, const std::optional<std::string>& url,
                                    const std::string& display_name) {
    std::string name = text::trim(display_name);
    if (name.empty()) name = kDefaultSiteName;
    // An address of blanks counts as missing, and this is tested first so that the user hears
    // about the missing address before the missing browser control.
    if (text::trim(url.value_or(std::string())).empty()) {
      app.write_log("❌ 缺少 " + name + " 的目标网址。");
      return false;
    }
    app.write_log("❌ 打开 " + name + " 失败: 浏览器控制模块尚未就绪");
    return false;
  };
  return c;
}

std::optional<CommandArgument> split_command_argument(const std::string& command) {
  const std::string t = text::trim(command);
  // Splitting at the first blank keeps later ones inside the argument: "click_chrome_shortcut My
  // Site" gives the argument "My Site".
  const std::size_t blank = t.find_first_of(" \t");
  if (blank == std::string::npos) return std::nullopt;
  CommandArgument c{t.substr(0, blank), text::trim(t.substr(blank + 1))};
  if (c.argument.empty()) return std::nullopt;
  if (c.name == "open_url_in_chrome" || c.name == "click_chrome_shortcut") return c;
  if (c.name == "sleep") {
    const auto seconds = text::py_float_parse(c.argument);
    // "sleep 5" is accepted, while "sleep -1" falls through to nullopt and remains plain text.
    if (seconds && *seconds >= 0) return c;
  }
  return std::nullopt;
}

Json command_text_spec(const std::string& command) {
  const auto c = split_command_argument(command);
  // sleep keeps its whole text because execute_system_command has no branch that would read its
  // seconds from args.
  if (!c || c->name == "sleep") return Json(command);
  // These keys must stay the ones execute_system_command reads for the two commands: "url" for the
  // address and "label" for the shortcut.
  const char* key = c->name == "open_url_in_chrome" ? "url" : "label";
  return Json{{"command", c->name}, {"args", Json{{key, c->argument}}}};
}

// close_tab and sleep are offered here but have no branch in execute_system_command, so the runner
// has to take them before a command gets there.
const std::vector<CommandChoice>& system_command_choices() {
  static const std::vector<CommandChoice> kChoices = {
      {"launch_chrome", "", "启动自动化浏览器（带调试端口），之后的网页步骤在它里面执行"},
      {"open_url_in_chrome", "网址", "在自动化浏览器中打开 http 或 https 网址"},
      {"close_tab", "", "关闭当前标签页"},
      {"sleep", "秒数", "等待这么多秒（不写秒数时按“延时”）"},
      {"click_chrome_shortcut", "名称", "点击新标签页上这个名称的快捷方式"},
      {"login_site_in_chrome", "", "登录网站（地址和选择器写在步骤的 args 中）"},
      {"open_vur", "", "打开 VUR 门户的登录页"},
      {"click_vur_shortcut", "", "点击新标签页上的 VUR 快捷方式"},
      {"close_chrome", "", "结束所有 Chrome 进程"},
  };
  return kChoices;
}

// Keep this set in step with the branches of execute_system_command: a name missing here is
// reported as a shell command line although it would run as a named command.
bool is_named_system_command(const std::string& name) {
  static const std::set<std::string> kNamed = {"launch_chrome",        "close_chrome", "open_url_in_chrome",
                                               "login_site_in_chrome", "open_vur",     "click_chrome_shortcut",
                                               "click_vur_shortcut"};
  return kNamed.count(name) > 0;
}

bool execute_system_command(AppContext& app, const Json& spec, const SystemCommands& commands) {
  // Parsing and argument conversion run outside call(), so this outer handler is what keeps their
  // exceptions from reaching the caller.
  try {
    const CommandSpec c = parse_command_spec(spec);
    const Json& a = c.args;
    const BrowserCommands& b = commands.browser;
    app.write_log("    ⚙️ 执行系统指令: " + c.name + "...");

    // Names are compared exactly, without trimming or case folding; a different spelling ends at
    // the shell branch below.
    if (c.name == "launch_chrome") return call(app, c.name, b.launch_chrome);
    if (c.name == "close_chrome") return close_chrome(app, commands);
    if (c.name == "open_url_in_chrome") {
      const std::optional<std::string> url = opt_text(a, "url");
      const std::string display_name = first_text(a, {"display_name"}, kDefaultSiteName);
      return call(app, c.name, b.open_url_in_chrome, url, display_name);
    }
    if (c.name == "login_site_in_chrome") {
      SiteLoginRequest r;
      r.label = first_text(a, {"label", "site_label"}, kDefaultSiteName);
      // Optional fields stay absent when the key is missing, which leaves the choice of a default
      // to the operation.
      r.login_url = opt_text(a, "login_url");
      r.username_selector = opt_text(a, "username_selector");
      r.password_selector = opt_text(a, "password_selector");
      r.submit_selectors = opt_list(a, "submit_selectors");
      r.submit_texts = opt_list(a, "submit_texts");
      r.entry_texts = opt_list(a, "entry_texts");
      r.url_contains = opt_text(a, "url_contains");
      return call(app, c.name, b.login_site_in_chrome, r);
    }
    if (c.name == "click_chrome_shortcut") {
      ShortcutRequest r;
      r.label = opt_text(a, "label");
      r.fallback_url = opt_text(a, "fallback_url");
      r.url_contains = opt_text(a, "url_contains");
      return call(app, c.name, b.click_chrome_shortcut, r);
    }
    if (c.name == "open_vur") return call(app, c.name, b.open_vur);
    if (c.name == "click_vur_shortcut") return call(app, c.name, b.click_vur_shortcut);
    // Anything else is a command line the user wrote: running it is the job of this step.
    return run_in_shell(app, c.name);
  } catch (const std::exception& e) {
    log_start_failure(app, e.what());
  } catch (...) {
    log_start_failure(app, "未知错误");
  }
  return false;
}

}  // namespace zelvo::rpa_engine
