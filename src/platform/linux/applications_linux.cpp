/*
 * Turns a name typed by a user into a program path with arguments that can be started. The name is
 * tried as an executable first, then against the installed desktop entries by id or display name,
 * then by category for a few Windows tool names, and last through fixed lists of browser and
 * terminal programs. The desktop entries are read from disk again whenever the first step finds
 * nothing. A match whose program cannot be found does not end the search; the next candidate is
 * tried.
 */
#include "platform/applications.hpp"

#include "platform/process.hpp"
#include "platform/user.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace zelvo::platform {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct DesktopEntry {
  std::string id;  // file name without ".desktop"
  std::map<std::string, std::string> keys;
};

// Reads the keys of the [Desktop Entry] group and skips other groups, such as those for extra
// actions, whose Name and Exec would otherwise mix in. Gives nullopt for entries that are hidden,
// are not applications or have no Exec, and so also for a file that cannot be opened.
std::optional<DesktopEntry> read_entry(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  bool in_main = false;
  DesktopEntry e;
  e.id = file.stem().string();
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // A value of blanks only gives npos here, and erasing up to npos leaves it empty.
    value.erase(0, value.find_first_not_of(' '));
    // emplace keeps the first value when a key is repeated.
    e.keys.emplace(key, value);
  }
  auto get = [&](const char* k) { auto it = e.keys.find(k); return it == e.keys.end() ? std::string() : it->second; };
  if (get("Type") != "Application" || get("Hidden") == "true" || get("Exec").empty()) return std::nullopt;
  return e;
}

// The user's own folder comes first, so its entries win in all_entries(). A variable that is set
// but empty counts as unset, and empty parts are dropped: "/a::/b" gives /a/applications and
// /b/applications after the user's folder.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  dirs.push_back(data_home && *data_home ? fs::path(data_home) : home_dir() / ".local/share");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream ss(data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share");
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty()) dirs.push_back(d);
  for (auto& d : dirs) d /= "applications";
  return dirs;
}

// Entries in the order of the data folders; an id seen earlier hides later ones.
std::vector<DesktopEntry> all_entries() {
  std::vector<DesktopEntry> out;
  std::vector<std::string> seen;
  for (const auto& dir : application_dirs()) {
    std::error_code ec;
    std::vector<fs::path> files;
    // A missing or unreadable folder sets ec and ends the loop instead of throwing; files found
    // before the error are kept.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    // Directory order is unspecified; sorting makes the choice between equal matches the same on
    // each run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (std::find(seen.begin(), seen.end(), f.stem().string()) != seen.end()) continue;
      // Marked as seen before it is parsed, so an entry with Hidden=true in the user's folder also
      // removes the system entry of the same id.
      seen.push_back(f.stem().string());
      if (auto e = read_entry(f)) out.push_back(std::move(*e));
    }
  }
  return out;
}

// Relies on read_entry() having refused entries without Exec, as at() would throw. Gives nullopt
// when the program is not found, which lets the caller go on to its next entry.
std::optional<AppCommand> command_of(const DesktopEntry& e) {
  auto args = desktop_exec_args(e.keys.at("Exec"));
  if (args.empty()) return std::nullopt;
  std::string program = find_program(args[0]);
  if (program.empty()) return std::nullopt;
  args[0] = program;
  return AppCommand{args, fs::path(program).filename().string()};
}

// Compares whole items: "Utility;TextEditor;" has the category TextEditor but not Text.
bool has_category(const DesktopEntry& e, const std::string& category) {
  auto it = e.keys.find("Categories");
  if (it == e.keys.end()) return false;
  std::stringstream ss(it->second);
  for (std::string c; std::getline(ss, c, ';');)
    if (c == category) return true;
  return false;
}

}  // namespace

std::optional<AppCommand> resolve_application(const std::string& raw) {
  std::string name = raw;
  name.erase(0, name.find_first_not_of(" \t"));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty()) return std::nullopt;

  if (std::string program = find_program(name); !program.empty()) {
    std::error_code ec;
    if (fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0)
      return AppCommand{{program}, fs::path(program).filename().string()};
  }

  const auto entries = all_entries();
  std::string want = lower(name);
  // "Chrome.exe" is "chrome.exe" by now and becomes "chrome". The size test keeps a bare ".exe"
  // from shrinking to an empty name, which would equal the empty string that key() gives for a
  // missing key.
  if (want.size() > 4 && want.compare(want.size() - 4, 4, ".exe") == 0) want.resize(want.size() - 4);
  for (const auto& e : entries) {
    auto key = [&](const char* k) { auto it = e.keys.find(k); return it == e.keys.end() ? std::string() : lower(it->second); };
    if (lower(e.id) == want || key("Name") == want || key("Name[zh_CN]") == want)
      if (auto c = command_of(e)) return c;
  }

  static const std::map<std::string, std::string> well_known = {
      {"notepad", "TextEditor"}, {"calc", "Calculator"}, {"calculator", "Calculator"},
      {"explorer", "FileManager"},
  };
  // "notepad.exe" arrives here as "notepad" and takes the first entry in the TextEditor category
  // whose program exists. Without one, the search goes on below.
  if (auto it = well_known.find(want); it != well_known.end())
    for (const auto& e : entries)
      if (has_category(e, it->second))
        if (auto c = command_of(e)) return c;

  // The Windows names of browsers and shells: the same browser's Linux program, and for the
  // command shells the desktop's terminal.
  static const std::vector<std::string> chrome = {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"};
  static const std::vector<std::string> edge = {"microsoft-edge", "microsoft-edge-stable"};
  static const std::vector<std::string> terminal = {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal",
                                                    "lxterminal", "xterm"};
  static const std::map<std::string, const std::vector<std::string>*> aliases = {
      {"chrome", &chrome},   {"googlechrome", &chrome},  {"google chrome", &chrome}, {"google-chrome", &chrome},
      {"edge", &edge},       {"msedge", &edge},          {"microsoft edge", &edge},  {"microsoft-edge", &edge},
      {"cmd", &terminal},    {"powershell", &terminal},
  };
  static const std::map<std::string, std::vector<std::string>> single = {
      {"brave", {"brave-browser", "brave"}}, {"firefox", {"firefox", "firefox-esr"}}};
  const std::vector<std::string>* programs = nullptr;
  if (auto it = aliases.find(want); it != aliases.end()) programs = it->second;
  if (auto it = single.find(want); it != single.end()) programs = &it->second;
  if (!programs) return std::nullopt;
  for (const std::string& p : *programs) {
    // The address tells the terminal list from the others. For "cmd" the order is thus
    // x-terminal-emulator, then entries in the TerminalEmulator category, then gnome-terminal and
    // the rest.
    if (programs == &terminal && p == "gnome-terminal") {
      // The desktop's own terminal before the common ones.
      for (const auto& e : entries)
        if (has_category(e, "TerminalEmulator"))
          if (auto c = command_of(e)) return c;
    }
    if (std::string program = find_program(p); !program.empty())
      return AppCommand{{program}, fs::path(program).filename().string()};
  }
  return std::nullopt;
}

}  // namespace zelvo::platform
