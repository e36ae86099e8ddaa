#pragma once
// The system command catalogue: the one entry point through which tasks and the AI
// assistant run system commands. A few named commands control the automation browser
// and open or log into known sites; any other text is started as a command line of the
// system shell (/bin/sh -c on Linux), detached and without a terminal.
//
// The browser operations behind the named commands belong to the browser layer, which
// hands them in as a BrowserCommands table; until it does, the table's defaults report a
// clear failure (launch_chrome has a working default that starts the browser).
#include "core/app_context.hpp"
#include "core/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

// A command specification: a text (the name, no arguments) or an object whose name is
// `command`, else `action` when that is missing or empty, with the arguments in `args`
// when that is an object.
struct CommandSpec {
  std::string name;
  Json args = Json::object();  // always an object
};
CommandSpec parse_command_spec(const Json& spec);

// What a `system` step runs: its `command` when that is a non-empty text (or number), else its
// `action`. The runner, the run guard that asks before AI-written commands and the
// catalogue all take the command from here, so the question shows what runs.
std::string system_step_command(const Json& step);

// Arguments of "login_site_in_chrome"; absent values are left to the operation's defaults.
struct SiteLoginRequest {
  std::string label;  // `label`, else `site_label`, else "目标网站"
  std::optional<std::string> login_url;
  std::optional<std::string> username_selector;
  std::optional<std::string> password_selector;
  std::optional<std::vector<std::string>> submit_selectors;
  std::optional<std::vector<std::string>> submit_texts;
  std::optional<std::vector<std::string>> entry_texts;
  std::optional<std::string> url_contains;
};

// Arguments of "click_chrome_shortcut".
struct ShortcutRequest {
  std::optional<std::string> label;
  std::optional<std::string> fallback_url;
  std::optional<std::string> url_contains;
};

// The browser operations the named commands call. Each logs its own outcome and returns
// whether it succeeded; none may throw (a throw is caught, logged and counts as failure).
struct BrowserCommands {
  // Makes sure the automation browser runs; false when its process could not be created.
  std::function<bool(AppContext&)> launch_chrome;
  // url is absent when the command gave none; display_name is never empty.
  std::function<bool(AppContext&, const std::optional<std::string>& url, const std::string& display_name)>
      open_url_in_chrome;
  std::function<bool(AppContext&, const SiteLoginRequest&)> login_site_in_chrome;
  std::function<bool(AppContext&, const ShortcutRequest&)> click_chrome_shortcut;
  std::function<bool(AppContext&)> open_vur;
  std::function<bool(AppContext&)> click_vur_shortcut;
};

struct SystemCommands {
  BrowserCommands browser;
  // The profile folder of the browser that "close_chrome" ends (see end_automation_browser);
  // empty: the application's automation profile (ChromeSettings::for_app).
  std::filesystem::path chrome_profile_dir;
};

// The table in force until the browser layer supplies its own: launch_chrome starts the
// browser as the Chrome session does (chrome_session.hpp); open_url_in_chrome
// refuses a missing address and otherwise reports that browser control is not wired in;
// the other browser commands report the same.
SystemCommands default_system_commands();

// A command text made of a command that takes one argument and that argument:
// "open_url_in_chrome https://…" (the address), "click_chrome_shortcut 百度" (the
// shortcut's label) and "sleep 5" (the seconds, a number not below 0). Such a text is
// the command with that argument, not a command line; any other text gives nothing.
struct CommandArgument {
  std::string name;
  std::string argument;  // trimmed, never empty
};
std::optional<CommandArgument> split_command_argument(const std::string& command);
// The command specification of a `system` step's command text: the named command with
// its argument in `args` for the texts above, else the text itself.
Json command_text_spec(const std::string& command);

// What the step editor offers for a `system` step's command: the catalogue's commands,
// the two the runner carries out itself, with the argument they take and one line on
// what they do.
struct CommandChoice {
  std::string name;         // "open_url_in_chrome"
  std::string argument;     // what follows the name, "网址"; empty for none
  std::string description;  // one line
};
const std::vector<CommandChoice>& system_command_choices();

// True for the names the catalogue carries out itself (the browser commands and
// "close_chrome"); any other text is a shell command line.
bool is_named_system_command(const std::string& name);

// Runs the command of `spec` (a text or an object, see CommandSpec). True when the
// command was carried out or started; false when the called operation reported failure
// or the command line could not be started. Never throws; logs through app.write_log.
bool execute_system_command(AppContext& app, const Json& spec, const SystemCommands& commands);

}  // namespace zelvo::rpa_engine
