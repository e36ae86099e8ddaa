/*
 * Turns a launch text into a program with its arguments, and builds the question shown to the user
 * before it starts. resolve_launch first tries the text as an application name and then as a
 * command line, marking paths and command lines as needing consent. Chrome names can be redirected
 * to a configured browser; other lookups go to the desktop's applications.
 */
#include "skills/computer_operator/operator_launch.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/applications.hpp"
#include "platform/process.hpp"

#include <unistd.h>

namespace zelvo::skills {

namespace {

std::string alias_key(const std::string& name) {
  std::string k = text::lower(text::trim(name));
  // Lowering came first, so "Chrome.EXE" becomes "chrome"; a bare ".exe" is left alone.
  if (k.size() > 4 && k.ends_with(".exe")) k.resize(k.size() - 4);
  return k;
}

bool is_chrome_name(const std::string& key) {
  return key == "chrome" || key == "googlechrome" || key == "google chrome" || key == "google-chrome";
}

// Quotes group blanks and may sit inside a word; there are no escapes. The have flag lets "" count
// as an empty word: a "b c"d "" gives a, b cd and an empty one.
std::vector<std::string> split_words(const std::string& target) {
  std::vector<std::string> words;
  std::string cur;
  bool have = false;
  char quote = 0;
  for (char c : target) {
    if (quote) {
      if (c == quote) quote = 0;
      else cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (quote) return {target};  // an unclosed quote: the whole text is one word
  if (have) words.push_back(cur);
  return words;
}

// The automation browser when Chrome is asked for and ZELVO_CHROME_PATH names one.
std::optional<platform::AppCommand> automation_browser() {
  const std::string path = settings()->chrome_path;
  if (path.empty()) return std::nullopt;
  const std::string program = platform::find_program(path);
  // A configured browser that is missing or not executable is ignored, and resolve_name falls back
  // to the desktop's lookup.
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return platform::AppCommand{{program}, std::filesystem::path(program).filename().string()};
}

std::optional<platform::AppCommand> resolve_name(const std::string& name) {
  if (is_chrome_name(alias_key(name)))
    if (auto browser = automation_browser()) return browser;
  return platform::resolve_application(name);
}

}  // namespace

std::optional<std::string> browser_product(const std::string& name) {
  const std::string k = alias_key(name);
  if (is_chrome_name(k)) return "Google Chrome";
  if (k == "edge" || k == "msedge" || k == "microsoft edge" || k == "microsoft-edge") return "Microsoft Edge";
  if (k == "brave") return "Brave";
  if (k == "firefox") return "Firefox";
  return std::nullopt;
}

std::optional<LaunchTarget> resolve_launch(const std::string& target) {
  const std::vector<std::string> words = split_words(target);
  if (words.empty()) return std::nullopt;
  // A name alone, or a menu name with blanks ("google chrome", "测试 记事本"): the desktop
  // knows what it starts. A path names a file of whoever put it there: it is asked for.
  const bool is_path = target.find('/') != std::string::npos;
  if (words.size() == 1 || !is_path) {
    // A single word is used without its quotes, several words as the whole text. If "firefox
    // page.html" is no known name, it goes on as a command line below.
    if (auto app = resolve_name(words.size() == 1 ? words[0] : target))
      return LaunchTarget{app->argv, app->name, is_path};
  }
  auto app = platform::resolve_application(words[0]);
  if (!app) return std::nullopt;
  // Arguments change what a program does, so this form always asks, even for a known application.
  LaunchTarget t{app->argv, app->name, true};
  t.argv.insert(t.argv.end(), words.begin() + 1, words.end());
  return t;
}

std::string describe_launch(const std::vector<std::string>& argv) {
  std::string q = "AI 生成的桌面操作要启动以下程序：\n\n程序: " + (argv.empty() ? std::string() : argv[0]);
  // Each argument gets its own numbered line, so an argument containing blanks cannot be taken for
  // two.
  for (std::size_t i = 1; i < argv.size(); ++i) q += "\n参数 " + std::to_string(i) + ": " + argv[i];
  if (argv.size() <= 1) q += "\n（无参数）";
  q += "\n\n是否执行？";
  return q;
}

}  // namespace zelvo::skills
