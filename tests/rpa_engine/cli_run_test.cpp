// zelvo-cli run as a process: exit codes, log lines on standard output, signals.
#include "engine_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; start passes it on so that the child inherits the
// test's environment.
extern char** environ;

namespace zelvo {
namespace {

using ::testing::HasSubstr;

// One zelvo-cli process at a time over a private data folder. Each start must be followed by
// wait_exit before the next, because pid holds a single child. The folder stays for the life of
// the object, so history from one run is there for later commands.
struct Cli {
  test::TempDir dir;
  pid_t pid = -1;

  explicit Cli(const std::string& config) {
    // The temporary stream closes at the end of the statement, so the configuration is on disk
    // before a process starts.
    std::ofstream(dir.path() / "config.json") << config;
  }
  std::filesystem::path out_path() const { return dir.path() / "stdout.txt"; }
  std::filesystem::path err_path() const { return dir.path() / "stderr.txt"; }

  void start(const std::vector<std::string>& args, const std::string& command = "run") {
    std::vector<std::string> argv_s = {ZELVO_CLI_PATH, "--data-dir", dir.path().string(), command};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv_s, which must not change until the spawn
    // returns. The null entry ends the list.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncation makes both files hold the latest command's output alone, so check err() before
    // starting another command.
    posix_spawn_file_actions_addopen(&fa, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ASSERT_EQ can only be used in a function returning void, so the child's id goes into the
    // member.
    ASSERT_EQ(posix_spawn(&pid, ZELVO_CLI_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid, &status, 0);
    // Once reaped, the id may be given to another process; -1 keeps the destructor from killing
    // that one.
    pid = -1;
    // Death by signal maps above the normal codes, for example SIGKILL (9) to 137, so it cannot
    // pass for the 0, 1 or 2 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int run(const std::vector<std::string>& args) {
    start(args);
    return wait_exit();
  }
  // zelvo-cli history with these arguments: the exit status and the JSON lines printed.
  int history(const std::vector<std::string>& args, std::vector<Json>& out) {
    start(args, "history");
    const int rc = wait_exit();
    std::istringstream in(read(out_path()));
    for (std::string l; std::getline(in, l);) {
      // Parsing without exceptions lets a malformed line be reported with its text. Results are
      // appended, so `out` should start empty.
      Json j = Json::parse(l, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << l;
      out.push_back(std::move(j));
    }
    return rc;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Standard output without the "[HH:MM:SS] " prefixes.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read(out_path()));
    for (std::string l; std::getline(in, l);) {
      EXPECT_EQ(l.substr(0, 1), "[");
      // In "[09:30:05] text" the bracket and time take indexes 0 to 8, "] " takes 9 and 10, and
      // the message starts at 11.
      EXPECT_EQ(l.substr(9, 2), "] ");
      out.push_back(l.size() > 11 ? l.substr(11) : "");
    }
    return out;
  }
  std::string err() const { return read(err_path()); }
  // Waits up to 5 s for standard output to hold `needle`.
  bool wait_output(const std::string& needle) const {
    // The whole file is read again each time, so text that arrives in two writes is still found.
    for (int i = 0; i < 100; ++i) {
      if (read(out_path()).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Cli() {
    // An assertion that leaves a test early can leave the child in a long wait. It is killed and
    // reaped here, before the member destructor removes its folder.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// With no browser the mouse step fails and sets ok to False, which makes the jump to step 3 match.
// The zero waits keep runs short.
const char* const kConfig = R"({"Tasks": [
  {"name": "网页", "steps": [{"type": "mouse", "selector": "go", "bind_var": "ok", "wait": 0},
                             {"type": "jump", "condition_var": "ok", "condition_val": "False", "target_step": 3, "wait": 0},
                             {"type": "system", "command": "sleep", "wait": 0}]},
  {"name": "参数", "steps": [{"type": "system", "command": "sleep", "wait": 0}]}
], "WorkSchedules": []})";

TEST(CliRun, RunsNamedTasksOnceWithParameters) {
  Cli cli(kConfig);
  // The tasks are named in the opposite order to the configuration, and the expected lines show
  // that configuration order wins. The parameters are keyed by task: 参数 gets its inner "city",
  // while 网页, which has no entry, gets the outer object. A skipped web step still leaves exit code
  // 0.
  ASSERT_EQ(cli.run({"--params", R"({"参数": {"city": "北京"}})", "参数", "网页"}), 0) << cli.err();
  const std::vector<std::string> expected = {
      "=============================",
      "🤖 模式: 🚀 单次试运行验证",
      "⚠️ 未检测到运行中的浏览器。若存在 Web 步骤将会报错跳过。",
      "=============================",
      "▶️ 执行任务: [网页] ",
      "    📋 ws_task_params={'参数': {'city': '北京'}}, task_name='网页'",
      "    📋 merged vars: ['参数']",
      "  🎬 双擎状态机启动，共 3 个控制节点...",
      "  ❌ Web引擎未就绪，跳过步骤 1。",
      "    🌟 状态结算 -> [ok] = False",
      "    🟪 [步2] 变量 [ok] 条件满足，触发跳转！",
      "      ↪️ 引擎指针跃迁至: 第 3 步",
      "    😴 等待 0.0 秒...",
      "=============================",
      "▶️ 执行任务: [参数] ",
      "    📋 ws_task_params={'参数': {'city': '北京'}}, task_name='参数'",
      "    📋 merged vars: ['city']",
      "  🎬 双擎状态机启动，共 1 个控制节点...",
      "    😴 等待 0.0 秒...",
  };
  EXPECT_EQ(cli.lines(), expected);
}

// `name` becomes part of the test's name, so it may hold only letters, digits and underscores.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

// A usage error must be found before any task runs: the message goes to standard error and
// standard output stays empty.
TEST_P(CliUsage, ExitsWithTwo) {
  Cli cli(kConfig);
  EXPECT_EQ(cli.run(GetParam().args), 2);
  EXPECT_THAT(cli.err(), HasSubstr(GetParam().message));
  EXPECT_EQ(Cli::read(cli.out_path()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, CliUsage,
                         ::testing::Values(UsageCase{"unknown_task", {"网页", "没有"}, "unknown task: 没有"},
                                           UsageCase{"no_task", {}, "no task given"},
                                           UsageCase{"params_not_object", {"--params", "[1]", "网页"}, "--params must be a JSON object"},
                                           UsageCase{"params_missing", {"--params"}, "--params needs"},
                                           UsageCase{"all_and_names", {"--all", "网页"}, "either --all or task names"},
                                           UsageCase{"unknown_option", {"--fast", "网页"}, "unknown option --fast"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CliRun, SigtermEndsALoopPromptly) {
  Cli cli(kConfig);
  cli.start({"--loop", "--all"});
  // Waiting for the line that opens the pause makes the signal arrive between rounds, not during a
  // step.
  bool pausing = false;
  for (int i = 0; i < 100 && !pausing; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pausing = Cli::read(cli.out_path()).find("✅ 本轮执行结束。进入休眠等待期...") != std::string::npos;
  }
  ASSERT_TRUE(pausing) << Cli::read(cli.out_path());
  const auto t0 = test::Clock::now();
  kill(cli.pid, SIGTERM);
  EXPECT_EQ(cli.wait_exit(), 0);
  // The pause is ten minutes, so ending within a second shows that the signal cut it short.
  EXPECT_LT(test::ms_since(t0), 1000.0);
  const auto lines = cli.lines();
  EXPECT_EQ(lines[1], "🤖 模式: 🚀 正常工作 | 下次检查间隔: 10分钟");
}

TEST(CliRun, SigintStopsARunOnceBetweenSteps) {
  // The 30 second waits ensure that the signal lands while the first step is still waiting.
  Cli cli(R"({"Tasks": [{"name": "慢", "steps": [{"type": "system", "command": "sleep", "wait": 30},
                                              {"type": "system", "command": "sleep", "wait": 30}]}]})");
  cli.start({"慢"});
  ASSERT_TRUE(cli.wait_output("😴 等待 30.0 秒..."));
  kill(cli.pid, SIGINT);
  EXPECT_EQ(cli.wait_exit(), 0);
  const std::string out = Cli::read(cli.out_path());
  // Equal first and last positions mean one occurrence. wait_output has already seen the text, so
  // two failed searches cannot make this pass.
  EXPECT_EQ(out.find("😴 等待 30.0 秒...") , out.rfind("😴 等待 30.0 秒..."));  // the second step never ran
}

// Checks the shape and not the digits: 19 characters of date and time plus 6 of offset make 25.
// The size test comes first, so the indexes stay in range; a form ending in "Z" is refused.
bool is_iso_time(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  // 2026-12-21T09:30:05+08:00
  return s.size() == 25 && s[4] == '-' && s[10] == 'T' && s[13] == ':' && (s[19] == '+' || s[19] == '-') && s[22] == ':';
}

TEST(CliHistory, ListsRunsNewestFirstAndShowsARunWithItsSteps) {
  Cli cli(R"({"Tasks": [
    {"name": "网页", "steps": [{"type": "mouse", "selector": "go", "wait": 0, "retry": 1, "retry_wait": 0}]},
    {"name": "等", "steps": [{"type": "system", "command": "sleep", "wait": 0}]}]})");
  // Two processes write to the same data folder, so the listing below also shows that history
  // outlasts a process. The failed web step does not change the exit code.
  ASSERT_EQ(cli.run({"网页"}), 0) << cli.err();
  ASSERT_EQ(cli.run({"等"}), 0) << cli.err();

  std::vector<Json> runs;
  ASSERT_EQ(cli.history({}, runs), 0) << cli.err();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["task"], "等");
  EXPECT_EQ(runs[0]["outcome"], "finished");
  EXPECT_EQ(runs[1]["task"], "网页");
  EXPECT_EQ(runs[1]["trigger"], "manual");
  EXPECT_EQ(runs[1]["outcome"], "failed");
  EXPECT_EQ(runs[1]["steps_total"], 1);
  EXPECT_EQ(runs[1]["steps_failed"], 1);
  EXPECT_TRUE(is_iso_time(runs[1]["started"])) << runs[1].dump();
  EXPECT_TRUE(is_iso_time(runs[1]["ended"])) << runs[1].dump();
  const std::vector<std::string> keys = {"id", "task", "trigger", "started", "ended", "outcome", "steps_total", "steps_failed"};
  for (const auto& k : keys) EXPECT_TRUE(runs[0].contains(k)) << k;
  // Together with the loop above, the equal count rules out extra keys.
  EXPECT_EQ(runs[0].size(), keys.size());

  std::vector<Json> failed;
  ASSERT_EQ(cli.history({"--failed"}, failed), 0);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["task"], "网页");
  std::vector<Json> by_task;
  // The limit exceeds the number of matches, so the single result comes from the task filter.
  ASSERT_EQ(cli.history({"--task", "等", "--limit", "5"}, by_task), 0);
  ASSERT_EQ(by_task.size(), 1u);
  std::vector<Json> limited;
  ASSERT_EQ(cli.history({"--limit", "1"}, limited), 0);
  ASSERT_EQ(limited.size(), 1u);
  // The limit keeps the newest run, not the oldest.
  EXPECT_EQ(limited[0]["task"], "等");

  std::vector<Json> one;
  // A bare id selects one run, printed as a single line that also carries its steps.
  ASSERT_EQ(cli.history({std::to_string(runs[1]["id"].get<long long>())}, one), 0);
  ASSERT_EQ(one.size(), 1u);
  const Json& steps = one[0]["steps"];
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["number"], 1);
  EXPECT_EQ(steps[0]["type"], "mouse");
  EXPECT_EQ(steps[0]["success"], false);
  // "retry": 1 allows one attempt after the first, so two are counted. The log keeps both failures
  // with the retry notice between them, while `error` holds the message without its indentation.
  EXPECT_EQ(steps[0]["attempts"], 2);
  EXPECT_EQ(steps[0]["error"], "❌ Web引擎未就绪，跳过步骤 1。");
  EXPECT_EQ(steps[0]["log"], Json::array({"  ❌ Web引擎未就绪，跳过步骤 1。", "      🔁 重试 1/1: [步1]",
                                          "  ❌ Web引擎未就绪，跳过步骤 1。"}));
  EXPECT_TRUE(steps[0]["duration_ms"].is_number_integer());

  std::vector<Json> none;
  // An id that does not exist gives 1, whereas the malformed options below give 2.
  EXPECT_EQ(cli.history({"999"}, none), 1);
  EXPECT_THAT(cli.err(), HasSubstr("no run 999"));
  EXPECT_EQ(cli.history({"--limit", "0"}, none), 2);
  EXPECT_EQ(cli.history({"--bogus"}, none), 2);
}

TEST(CliHistory, AKilledRunIsShownAsInterrupted) {
  // The first step finishes at once and the second waits 30 seconds, so the kill falls with one
  // step done and one under way.
  Cli cli(R"({"Tasks": [{"name": "慢", "steps": [{"type": "system", "command": "sleep", "wait": 0},
                                              {"type": "system", "command": "sleep", "wait": 30}]}]})");
  cli.start({"慢"});
  ASSERT_TRUE(cli.wait_output("😴 等待 30.0 秒..."));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer stores the first step
  kill(cli.pid, SIGKILL);
  cli.wait_exit();
  std::vector<Json> runs;
  // SIGKILL cannot be caught, so the killed process had no chance to record an ending; this later
  // command must still report the run.
  ASSERT_EQ(cli.history({}, runs), 0) << cli.err();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["outcome"], "interrupted");
  // Only the completed step is counted, although the task has two.
  EXPECT_EQ(runs[0]["steps_total"], 1);
  std::vector<Json> failed;
  // The --failed filter takes in interrupted runs as well as failed ones.
  ASSERT_EQ(cli.history({"--failed"}, failed), 0);
  EXPECT_EQ(failed.size(), 1u);
}

}  // namespace
}  // namespace zelvo
