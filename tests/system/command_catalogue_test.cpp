// The system command catalogue: names and arguments from text and object
// specifications, the browser operations it calls, "close_chrome", and command lines
// run through the shell.
#include "rpa_engine/browser/command_catalogue.hpp"
#include "platform/files.hpp"

#include "core/temp_dir.hpp"
#include "platform/process.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace zelvo;
using namespace zelvo::rpa_engine;
using zelvo::test::has_line;
using zelvo::test::joined;

namespace {

// Browser operations that record what they were asked and answer `result`.
struct Recorder {
  std::vector<std::string> calls;
  // Optional, so that a missing address can be told apart from an empty one.
  std::optional<std::string> url;
  std::string display_name;
  SiteLoginRequest login;
  ShortcutRequest shortcut;
  // Read when an operation is called, not when commands() is, so a test may change it between
  // runs.
  bool result = true;

  // Starts from the defaults and replaces the six browser operations, so "close_chrome" and the
  // shell keep their real behaviour. The lambdas hold this pointer: the Recorder must outlive the
  // returned commands and must not be moved.
  SystemCommands commands() {
    SystemCommands c = default_system_commands();
    c.browser.launch_chrome = [this](AppContext&) {
      calls.push_back("launch_chrome");
      return result;
    };
    c.browser.open_url_in_chrome = [this](AppContext&, const std::optional<std::string>& u, const std::string& d) {
      calls.push_back("open_url_in_chrome");
      url = u;
      display_name = d;
      return result;
    };
    c.browser.login_site_in_chrome = [this](AppContext&, const SiteLoginRequest& r) {
      calls.push_back("login_site_in_chrome");
      login = r;
      return result;
    };
    c.browser.click_chrome_shortcut = [this](AppContext&, const ShortcutRequest& r) {
      calls.push_back("click_chrome_shortcut");
      shortcut = r;
      return result;
    };
    c.browser.open_vur = [this](AppContext&) {
      calls.push_back("open_vur");
      return result;
    };
    c.browser.click_vur_shortcut = [this](AppContext&) {
      calls.push_back("click_vur_shortcut");
      return result;
    };
    return c;
  }
};

struct Catalogue : ::testing::Test {
  // Members are built in this order and depend on it: the store needs the folder's path, and the
  // app needs the store.
  test::TempDir dir;
  ConfigStore store{Paths::make(dir.path(), {}), platform::atomic_write_file};
  HeadlessApp app{store, HeadlessApp::Options{false, true}};
  Recorder rec;

  // Builds new commands for each call, but they all record into the same rec, so calls adds up
  // over a test.
  bool run(const Json& spec) { return execute_system_command(app, spec, rec.commands()); }
};

bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a file that appeared during the final sleep. It also makes a zero time-out
  // check once.
  return std::filesystem::exists(p);
}

}  // namespace

TEST(CommandSpec, NameAndArgumentsFromEitherForm) {
  struct Case {
    Json spec;
    std::string name;
    Json args;
  };
  // An empty "command" counts as absent, so {"command": "", "action": "launch_chrome"} gives
  // launch_chrome, while a non-empty "command" wins over "action". Null and an empty object give
  // an empty name, and the arguments are an object in every case.
  const std::vector<Case> cases = {
      {"launch_chrome", "launch_chrome", Json::object()},
      {Json{{"action", "launch_chrome"}}, "launch_chrome", Json::object()},
      {Json{{"command", ""}, {"action", "launch_chrome"}}, "launch_chrome", Json::object()},
      {Json{{"command", "open_vur"}, {"action", "launch_chrome"}}, "open_vur", Json::object()},
      {Json{{"command", "x"}, {"args", {{"url", "u"}}}}, "x", Json{{"url", "u"}}},
      // A list of arguments is no argument map.
      {Json{{"command", "x"}, {"args", Json::array({"u"})}}, "x", Json::object()},
      {Json::object(), "", Json::object()},
      {nullptr, "", Json::object()},
  };
  for (const auto& c : cases) {
    const CommandSpec s = parse_command_spec(c.spec);
    EXPECT_EQ(s.name, c.name) << c.spec.dump();
    EXPECT_EQ(s.args, c.args) << c.spec.dump();
  }
}

TEST_F(Catalogue, LaunchChromeFromTextAndFromObject) {
  EXPECT_TRUE(run("launch_chrome"));
  EXPECT_TRUE(run(Json{{"type", "system"}, {"command", ""}, {"action", "launch_chrome"}}));
  // Both forms must reach the same operation, once each.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"launch_chrome", "launch_chrome"}));
  EXPECT_TRUE(has_line(app.log_lines(), "    ⚙️ 执行系统指令: launch_chrome..."));
}

TEST_F(Catalogue, OperationResultIsTheCommandResult) {
  rec.result = false;
  EXPECT_FALSE(run("launch_chrome"));
  EXPECT_FALSE(run("open_vur"));
  EXPECT_FALSE(run("click_vur_shortcut"));
  rec.result = true;
  EXPECT_TRUE(run("open_vur"));
  EXPECT_TRUE(run("click_vur_shortcut"));
  // Three failing and two succeeding calls: a false result neither stops later commands nor causes
  // a repeat.
  EXPECT_EQ(rec.calls.size(), 5u);
}

TEST_F(Catalogue, OpenUrlWithoutArgumentsReportsTheMissingAddress) {
  // The default operation (no browser layer wired in) still checks the address first.
  SystemCommands defaults = default_system_commands();
  // Uses the defaults and not the recorder, because the address check sits in the default
  // operation.
  EXPECT_FALSE(execute_system_command(app, Json{{"command", "open_url_in_chrome"}}, defaults));
  EXPECT_FALSE(execute_system_command(
      app, Json{{"command", "open_url_in_chrome"}, {"args", Json::array({"https://a.example"})}}, defaults));
  // The second command does carry an address, but in a list, which is dropped as no argument map.
  // Both therefore end in the same message, with 目标网站 standing in for the missing display name.
  const auto lines = app.log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "❌ 缺少 目标网站 的目标网址。"), 2) << joined(lines);
}

TEST_F(Catalogue, ArgumentsReachTheOperations) {
  // An empty display name is treated like a missing one and becomes 目标网站 before the operation sees
  // it.
  EXPECT_TRUE(run(Json{{"command", "open_url_in_chrome"}, {"args", {{"url", "https://a.example/x?y=1"}, {"display_name", ""}}}}));
  EXPECT_EQ(rec.url, "https://a.example/x?y=1");
  EXPECT_EQ(rec.display_name, "目标网站");
  // The catalogue passes a missing address on as nullopt and does not reject the command; judging
  // it is left to the operation.
  EXPECT_TRUE(run(Json{{"command", "open_url_in_chrome"}, {"args", {{"display_name", "OA"}}}}));
  EXPECT_EQ(rec.url, std::nullopt);
  EXPECT_EQ(rec.display_name, "OA");

  // Covers both ways of giving texts: a list stays a list, and the single string in "entry_texts"
  // becomes a list of one. Fields that are not given stay nullopt, so the operation can tell them
  // from empty ones.
  EXPECT_TRUE(run(Json{{"command", "login_site_in_chrome"},
                       {"args",
                        {{"site_label", "VUR"},
                         {"login_url", "https://vur.example/login"},
                         {"username_selector", "#user"},
                         {"submit_texts", Json::array({"登录", "Sign in"})},
                         {"entry_texts", "进入"}}}}));
  EXPECT_EQ(rec.login.label, "VUR");
  EXPECT_EQ(rec.login.login_url, "https://vur.example/login");
  EXPECT_EQ(rec.login.username_selector, "#user");
  EXPECT_EQ(rec.login.password_selector, std::nullopt);
  EXPECT_EQ(rec.login.submit_selectors, std::nullopt);
  EXPECT_EQ(rec.login.submit_texts, (std::vector<std::string>{"登录", "Sign in"}));
  EXPECT_EQ(rec.login.entry_texts, (std::vector<std::string>{"进入"}));
  // "label" takes precedence over "site_label"; with neither, as in the plain text command below,
  // the label is 目标网站.
  EXPECT_TRUE(run(Json{{"command", "login_site_in_chrome"}, {"args", {{"label", "OA"}, {"site_label", "VUR"}}}}));
  EXPECT_EQ(rec.login.label, "OA");
  EXPECT_TRUE(run("login_site_in_chrome"));
  EXPECT_EQ(rec.login.label, "目标网站");

  // Arguments are also read when the name comes from "action".
  EXPECT_TRUE(run(Json{{"action", "click_chrome_shortcut"},
                       {"args", {{"label", "报表"}, {"fallback_url", "https://r.example"}}}}));
  EXPECT_EQ(rec.shortcut.label, "报表");
  EXPECT_EQ(rec.shortcut.fallback_url, "https://r.example");
  EXPECT_EQ(rec.shortcut.url_contains, std::nullopt);
}

TEST_F(Catalogue, AnOperationThatThrowsIsAFailure) {
  SystemCommands c = default_system_commands();
  // The return type is written out because the body only throws; it would otherwise be deduced as
  // void, which does not fit an operation returning bool.
  c.browser.open_vur = [](AppContext&) -> bool { throw std::runtime_error("portal gone"); };
  // The exception must not leave execute_system_command: it turns into false, and its what() text
  // goes to the log.
  EXPECT_FALSE(execute_system_command(app, "open_vur", c));
  EXPECT_TRUE(has_line(app.log_lines(), "      ❌ 系统指令执行失败: portal gone"));
}

TEST_F(Catalogue, BrowserCommandsFailClearlyUntilTheBrowserLayerIsWiredIn) {
  SystemCommands c = default_system_commands();
  EXPECT_FALSE(execute_system_command(app, "click_vur_shortcut", c));
  EXPECT_TRUE(has_line(app.log_lines(), "❌ 浏览器控制模块尚未就绪，无法执行: click_vur_shortcut"));
}

TEST_F(Catalogue, OtherNamesRunInTheShell) {
  const auto out = dir.path() / "ran.txt";
  // The redirection only works if a shell interprets the line. The quotes keep a path with spaces
  // in one piece.
  EXPECT_TRUE(run("echo hello > '" + out.string() + "'"));
  // Success of the command does not promise that its output is there yet, hence the polling.
  ASSERT_TRUE(wait_for_file(out, std::chrono::seconds(10)));
  // The shell creates the file before echo writes to it, so existence alone does not mean that the
  // word can be read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream in(out);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "hello");
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Catalogue, CatalogueNamesAreCaseSensitive) {
  // "Launch_Chrome" is no catalogue name: it goes to the shell, which cannot find such a
  // program; the exit status is not looked at.
  EXPECT_TRUE(run("Launch_Chrome"));
  // The same holds for a name given by "action". If it were taken for close_chrome, the log would
  // have a taskkill line, which is checked below.
  EXPECT_TRUE(run(Json{{"action", "CLOSE_CHROME"}}));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_FALSE(has_line(app.log_lines(), "taskkill"));
}

TEST_F(Catalogue, EmptyNameGoesToTheShellAndSucceeds) {
  // No name is not an error: the log line has nothing between the colon and the dots, and the
  // result is true.
  EXPECT_TRUE(run(Json::object()));
  EXPECT_TRUE(has_line(app.log_lines(), "    ⚙️ 执行系统指令: ..."));
}

TEST_F(Catalogue, CloseChromeEndsOnlyTheBrowserOfTheAutomationProfile) {
  // Stand-ins for two browsers: a shell started with a profile argument, with a child that
  // has none (as the browser's helpers); one uses the automation profile, the other the
  // user's own. A real browser pair runs in the browser tests.
  const auto start = [&](const std::filesystem::path& profile) {
    // With sh -c, the words after the script become $0 and $1, so the profile switch shows in the
    // process's arguments without being run. The background sleep with wait keeps the shell alive
    // as the parent of a separate child.
    const auto started = platform::start_detached(
        {"/bin/sh", "-c", "sleep 300 & wait", "zfc", "--user-data-dir=" + profile.string()});
    EXPECT_TRUE(started) << started.error();
    return started ? started.value() : -1;
  };
  const auto children = [](int pid) {
    std::vector<int> out;
    // Finds direct children only, which is enough for one sleep per shell.
    for (const auto& p : platform::list_processes())
      if (p.parent_pid == pid) out.push_back(p.pid);
    return out;
  };
  const auto automation_profile = dir.path() / "AutomationProfile";
  const int automation = start(automation_profile);
  const int users = start(dir.path() / "UserProfile");
  std::vector<int> helpers, user_helpers;
  // The shells need a moment to start their children. This polls for about 2 seconds, until both
  // have one.
  for (int i = 0; i < 100 && (helpers.empty() || user_helpers.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    helpers = children(automation);
    user_helpers = children(users);
  }
  // Must stop the test on failure, since helpers[0] and user_helpers[0] are used below.
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(user_helpers.size(), 1u);

  SystemCommands c = rec.commands();
  // The added "." makes the path text differ from the one the process was started with, so
  // comparing the plain strings would miss it.
  c.chrome_profile_dir = dir.path() / "." / "AutomationProfile";  // the same folder, written otherwise
  EXPECT_TRUE(execute_system_command(app, "close_chrome", c));
  // Processes may take a moment to disappear after being ended, so this waits up to about 2
  // seconds before checking.
  for (int i = 0; i < 100 && (platform::process_alive(automation) || platform::process_alive(helpers[0])); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(platform::process_alive(automation));
  EXPECT_FALSE(platform::process_alive(helpers[0]));
  EXPECT_TRUE(platform::process_alive(users)) << "the user's own browser stays";
  EXPECT_TRUE(platform::process_alive(user_helpers[0]));
  auto lines = app.log_lines();
  // The sleep has no profile argument of its own, so it can only have been picked as a child of
  // the matching shell. The line names the shell first, then its child.
  EXPECT_TRUE(has_line(lines, "      taskkill: sh killed (pid " + std::to_string(automation) + "); sleep killed (pid " +
                                  std::to_string(helpers[0]) + ") err: "))
      << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ✅ Chrome 已关闭 (exit=0)")) << joined(lines);

  // Nothing to end: still a success, the exit code is only logged.
  app.clear_log();
  // Both matching processes are gone, so the logged exit code changes from 0 to 1 while the
  // command still returns true.
  EXPECT_TRUE(execute_system_command(app, "close_chrome", c));
  lines = app.log_lines();
  EXPECT_TRUE(has_line(lines, "      ✅ Chrome 已关闭 (exit=1)")) << joined(lines);
  // The user's pair is meant to survive the command, so it has to be ended here or its sleep would
  // run on for up to 300 seconds. The automation pair is included in case an expectation above
  // failed.
  for (int pid : {automation, helpers[0], users, user_helpers[0]})
    if (platform::process_alive(pid)) platform::end_process(pid, true);
}
