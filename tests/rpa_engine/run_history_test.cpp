// The run history: what the runner records of each run, retries, a damaged database and
// the retention limits, against a real history.db in a temporary data folder.
#include "engine_test_support.hpp"
#include "core/records.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/robot_controller.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "rpa_engine/history/run_history.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zelvo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads in binary mode so that the damaged database and the stored pictures compare byte for byte.
// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An app fixture whose engine writes to a history in the fixture's own temporary folder, so each
// test starts with no runs. The engine is a member of the derived class and is therefore destroyed
// before the inherited folder.
struct HistoryFixture : test::AppFixture {
  HistoryFixture() {
    rpa_engine::HistoryOptions o;
    o.dir = dir.path();
    engine.history = rpa_engine::RunHistory::open(o);
  }
  // A step type that logs and fails until it has been called `fail_times` times.
  void add_flaky(const std::string& type, int fail_times) {
    // The count is held by pointer so that copies of the lambda share it. It is not reset between
    // runs: a second run of the same test goes on from the calls the first one made.
    auto calls = std::make_shared<int>(0);
    engine.executors.add(type, [calls, fail_times](rpa_engine::StepContext& ctx) {
      // With fail_times 2 the calls counted 1 and 2 fail and the third passes. 0 gives a step that
      // passes at once, and a number above the calls a test can make gives one that fails
      // throughout.
      const bool ok = ++*calls > fail_times;
      ctx.log(ok ? "      ✅ 已完成" : "      ❌ [步" + std::to_string(ctx.n) + "] 元素未找到");
      rpa_engine::StepResult r;
      r.success = ok;
      return r;
    });
  }
  rpa_engine::RunDetail only_run() {
    // Flushed before the list is read, so that everything the run handed to the history is there
    // to be found.
    engine.history->flush();
    const auto runs = engine.history->list({});
    EXPECT_EQ(runs.size(), 1u);
    // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used in one that returns a
    // value. This return keeps front() from being called on an empty list when the expectation
    // above has failed.
    if (runs.empty()) return {};
    return engine.history->detail(runs.front().id).value();
  }
  rpa_engine::Engine engine;
};

// Step 1 passes and sets ok to True, so the jump that waits for False is not taken and the run
// goes on to step 3, which reports failure, and step 4, which throws. That makes three recorded
// steps, two of them failed.
TEST(RunHistory, RecordsTheRunItsStepsTheirLinesAndTheFailure) {
  HistoryFixture fx;
  fx.add_flaky("execute_skill", 0);
  fx.add_flaky("sql_execute", 100);
  fx.engine.executors.add("ws_result", [](rpa_engine::StepContext&) -> rpa_engine::StepResult {
    throw std::runtime_error("连接被拒绝");
  });
  const Json task = {{"name", "日报"},
                     {"steps", Json::array({Json{{"type", "execute_skill"}, {"wait", 0}, {"bind_var", "ok"}},
                                            Json{{"type", "jump"}, {"condition_var", "ok"}, {"condition_val", "False"},
                                                 {"target_step", 1}, {"wait", 0}},
                                            Json{{"type", "sql_execute"}, {"wait", 0}},
                                            Json{{"type", "ws_result"}, {"wait", 0}}})}};
  rpa_engine::run_process(fx.engine, fx.app, std::vector<Json>{task}, false, rpa_engine::Trigger::loop);
  const rpa_engine::RunDetail d = fx.only_run();

  EXPECT_EQ(d.run.task, "日报");
  EXPECT_EQ(d.run.trigger, rpa_engine::Trigger::loop);
  EXPECT_EQ(d.run.outcome, rpa_engine::Outcome::failed);
  EXPECT_EQ(d.run.steps_total, 3);  // the jump is no step of its own
  EXPECT_EQ(d.run.steps_failed, 2);
  EXPECT_GE(d.run.ended_ms, d.run.started_ms);
  ASSERT_EQ(d.steps.size(), 3u);
  EXPECT_EQ(d.steps[0].number, 1);
  EXPECT_TRUE(d.steps[0].success);
  EXPECT_THAT(d.steps[0].log, ElementsAre("      ✅ 已完成", "    🌟 状态结算 -> [ok] = True"));
  // The number is the step's place in the task, not its place among the recorded steps: the jump
  // takes number 2, so the second record is number 3.
  EXPECT_EQ(d.steps[1].number, 3);
  EXPECT_EQ(d.steps[1].type, "sql_execute");
  EXPECT_FALSE(d.steps[1].success);
  // The error is the step's own failure line without its indentation.
  EXPECT_EQ(d.steps[1].error, "❌ [步3] 元素未找到");
  // For a step that throws, the error is the bare exception text, while its log holds the whole
  // line the runner wrote about it.
  EXPECT_EQ(d.steps[2].error, "连接被拒绝");
  EXPECT_THAT(d.steps[2].log, ElementsAre("  ⚠️ [步4] 执行报错，强制记为失败: 连接被拒绝"));
  // Lines between the steps belong to no step.
  for (const auto& s : d.steps) EXPECT_THAT(s.log, ::testing::Not(Contains(HasSubstr("执行任务"))));
}

// One call with two tasks records two runs, and the later call adds a third. A task without steps
// still counts as a run and ends as finished.
TEST(RunHistory, OutcomesOfAFinishedAStoppedAndAnEmptyRun) {
  HistoryFixture fx;
  fx.add_flaky("execute_skill", 0);
  const Json good = {{"name", "好"}, {"steps", Json::array({Json{{"type", "execute_skill"}, {"wait", 0}}})}};
  const Json empty = {{"name", "空"}, {"steps", Json::array()}};
  rpa_engine::run_process(fx.engine, fx.app, std::vector<Json>{good, empty});
  fx.engine.executors.add("sql_execute", [](rpa_engine::StepContext& ctx) {
    ctx.app.stop_event().set();  // the stop button pressed during the first step
    return rpa_engine::StepResult{true, {}};
  });
  // The first step succeeds but sets the stop event, so the second never starts. The run therefore
  // counts 1 step although the task has 2: the total is of steps carried out, not of steps
  // planned.
  const Json stopped = {{"name", "停"},
                        {"steps", Json::array({Json{{"type", "sql_execute"}, {"wait", 0}},
                                               Json{{"type", "execute_skill"}, {"wait", 0}}})}};
  rpa_engine::run_process(fx.engine, fx.app, std::vector<Json>{stopped});
  fx.engine.history->flush();
  const auto runs = fx.engine.history->list({});
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].task, "停");  // newest first
  EXPECT_EQ(runs[0].outcome, rpa_engine::Outcome::stopped);
  EXPECT_EQ(runs[0].steps_total, 1);
  EXPECT_EQ(runs[1].outcome, rpa_engine::Outcome::finished);
  EXPECT_EQ(runs[1].steps_total, 0);
  EXPECT_EQ(runs[2].outcome, rpa_engine::Outcome::finished);
  // The call above names no trigger, so this also fixes manual as the default.
  EXPECT_EQ(runs[2].trigger, rpa_engine::Trigger::manual);
}

// Who started a run is what the run records: the controller's starters and their callers.
TEST(RunHistory, EachStarterRecordsItsTrigger) {
  HistoryFixture fx;
  fx.add_flaky("execute_skill", 0);
  const Json task = {{"name", "甲"}, {"steps", Json::array({Json{{"type", "execute_skill"}, {"wait", 0}}})}};
  fx.store.edit([&](Json& doc) { doc["Tasks"] = Json::array({task}); });
  // The controller gets a copy of the engine, made after the step type was added. Both copies use
  // the same history, which is why fx.engine can read the runs the controller records.
  auto engine = std::make_shared<const rpa_engine::Engine>(fx.engine);
  rpa_engine::RobotController robot(fx.app, engine);
  // Waits for the controller to be idle before it flushes and reads, or the newest run could be
  // the one before. With no run at all it gives "none", so the comparison fails with a readable
  // text.
  const auto last_trigger = [&] {
    EXPECT_TRUE(robot.wait_idle(std::chrono::seconds(5)));
    fx.engine.history->flush();
    const auto runs = fx.engine.history->list({});
    return runs.empty() ? std::string("none") : std::string(rpa_engine::trigger_name(runs.front().trigger));
  };
  ASSERT_TRUE(robot.run_task_once_for_test(task));
  EXPECT_EQ(last_trigger(), "manual");
  ASSERT_TRUE(robot.run_task_once_for_test(task, rpa_engine::Trigger::assistant));
  EXPECT_EQ(last_trigger(), "assistant");
  ASSERT_TRUE(robot.start_single_run(fx.store.tasks()));
  EXPECT_EQ(last_trigger(), "remote");
  ASSERT_TRUE(robot.start_loop(fx.store.tasks()));
  // A loop goes on until it is stopped, so the test waits for one finished round and stops it
  // then. Without the stop, the wait for idle in last_trigger would run out. Any further round
  // started meanwhile has the same trigger.
  ASSERT_TRUE(fx.app.wait_for_log("✅ 本轮执行结束", std::chrono::seconds(5)));
  robot.stop_robot();
  EXPECT_EQ(last_trigger(), "loop");
}

struct RetryCase {
  const char* name;
  Json fields;     // retry / retry_wait as the record holds them
  int failures;    // how often the step fails before it passes
  bool success;
  // Counts the first try as well: a step that uses up 2 retries has 3 attempts.
  int attempts;
};

class Retries : public ::testing::TestWithParam<RetryCase> {};

// Runs a single step that fails a set number of times and compares the recorded attempts, the
// retry lines and the time taken with the case.
TEST_P(Retries, TriesAFailedStepAgainAndRecordsTheAttempts) {
  const RetryCase& c = GetParam();
  HistoryFixture fx;
  fx.add_flaky("execute_skill", c.failures);
  Json step = {{"type", "execute_skill"}, {"wait", 0}, {"bind_var", "ok"}};
  for (const auto& [k, v] : c.fields.items()) step[k] = v;
  const Json task = {{"name", "重试"}, {"steps", Json::array({step})}};
  const auto t0 = test::Clock::now();
  rpa_engine::run_process(fx.engine, fx.app, std::vector<Json>{task});
  const double ms = test::ms_since(t0);
  const rpa_engine::RunDetail d = fx.only_run();
  ASSERT_EQ(d.steps.size(), 1u);
  EXPECT_EQ(d.steps[0].success, c.success);
  EXPECT_EQ(d.steps[0].attempts, c.attempts);
  // Taken from the record as the runner's limit, after conversion and capping: the text "9" gives
  // 5, so the lines read 1/5 up to 5/5.
  const int max = records::step_retry(step);
  // Each attempt after the first is announced by one line, so 3 attempts with 2 retries give 1/2
  // and 2/2. The lines must be in the app's log and in the step's own record.
  for (int k = 1; k < c.attempts; ++k) {
    const std::string line = "      🔁 重试 " + std::to_string(k) + "/" + std::to_string(max) + ": [步1]";
    EXPECT_TRUE(fx.has_line(line)) << line;
    EXPECT_THAT(d.steps[0].log, Contains(line));
  }
  // The bound variable is settled once, from the last attempt. Settling after every attempt would
  // log a False before the final True.
  EXPECT_EQ(fx.count("    🌟 状态结算 -> [ok] = " + std::string(c.success ? "True" : "False")), 1);
  // A lower bound only: 3 attempts have 2 pauses between them, so at 0.1 s each the run takes at
  // least 200 ms, less 5 ms of tolerance. A single attempt has no pause and the bound falls below
  // zero.
  EXPECT_GE(ms, (c.attempts - 1) * records::step_retry_wait(step) * 1000.0 - 5.0);
}

// The capped case needs more failures than attempts: 10 failures against 1 try and 5 retries, so
// it ends after 6 attempts without success.
INSTANTIATE_TEST_SUITE_P(
    Table, Retries,
    ::testing::Values(RetryCase{"passes_on_the_third_try", {{"retry", 2}, {"retry_wait", 0.1}}, 2, true, 3},
                      RetryCase{"gives_up_after_its_retries", {{"retry", 1}, {"retry_wait", 0}}, 2, false, 2},
                      RetryCase{"default_tries_once", Json::object(), 1, false, 1},
                      RetryCase{"text_values_and_the_cap_of_5", {{"retry", "9"}, {"retry_wait", "0"}}, 10, false, 6},
                      RetryCase{"a_passing_step_is_not_repeated", {{"retry", 3}}, 0, true, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// The retry line is logged before the pause, so the stopper thread can use it as the signal that
// the pause of 30 s is about to begin. A stop must cut that pause short, hence the limit of 5 s.
TEST(RunHistory, AStopDuringTheRetryPauseEndsTheRetries) {
  HistoryFixture fx;
  fx.add_flaky("execute_skill", 100);
  const Json task = {{"name", "停"},
                     {"steps", Json::array({Json{{"type", "execute_skill"}, {"wait", 0}, {"retry", 5}, {"retry_wait", 30}}})}};
  // The stop is set even when the line never comes, so the run ends and the thread can be joined
  // in either case.
  std::thread stopper([&] {
    fx.app.wait_for_log("🔁 重试 1/5", std::chrono::seconds(5));
    fx.app.stop_event().set();
  });
  const auto t0 = test::Clock::now();
  rpa_engine::run_process(fx.engine, fx.app, std::vector<Json>{task});
  stopper.join();
  EXPECT_LT(test::ms_since(t0), 5000.0);
  const rpa_engine::RunDetail d = fx.only_run();
  EXPECT_EQ(d.run.outcome, rpa_engine::Outcome::stopped);
  ASSERT_EQ(d.steps.size(), 1u);
  // The announced retry was never carried out, so only the first try counts.
  EXPECT_EQ(d.steps[0].attempts, 1);
}

// A file that is no database at all, and a real history whose pages were overwritten.
class DamagedDatabase : public ::testing::TestWithParam<const char*> {};

// Opening a damaged database must move it aside unchanged, report that once, leave the other files
// in the folder alone and hand back an empty history that works.
TEST_P(DamagedDatabase, IsMovedAsideAndANewOneStarted) {
  test::TempDir dir;
  const auto db = dir.path() / "history.db";
  if (std::string(GetParam()) == "not_a_database") {
    // The text matches the start of SQLite's header, but the zero byte that must follow it is 0x7f
    // here, so the header is not valid. The temporary stream closes the file at the end of the
    // statement.
    std::ofstream(db, std::ios::binary) << "SQLite format 3" + std::string(4096, '\x7f');
  } else {
    {
      // The inner block closes the store before its file is edited below. The 200 runs make the
      // database large enough to have content behind its first 4096 bytes.
      rpa_engine::HistoryOptions o;
      o.dir = dir.path();
      auto store = rpa_engine::RunHistory::open(o);
      for (int i = 0; i < 200; ++i) {
        const auto run = store->begin_run("旧任务" + std::to_string(i), rpa_engine::Trigger::loop, i);
        store->end_run(run, rpa_engine::Outcome::finished, 0, 0, i + 1);
      }
      store->flush();
    }
    // SQLite could take good pages from a leftover write-ahead log and hide the damage. Removing a
    // file that does not exist is no error here.
    std::filesystem::remove(dir.path() / "history.db-wal");
    std::filesystem::remove(dir.path() / "history.db-shm");
    std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
    // The first 4096 bytes, with the header, stay as they were and the next 8192 are overwritten.
    // The file still begins like a database, so a look at its header would not find the damage.
    f.seekp(4096);
    const std::string junk(8192, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string damaged = read_file(db);
  std::ofstream(dir.path() / "config.json") << R"({"Tasks": []})";
  std::vector<std::string> lines;
  rpa_engine::HistoryOptions o;
  o.dir = dir.path();
  o.log = [&lines](const std::string& l) { lines.push_back(l); };
  auto store = rpa_engine::RunHistory::open(o);

  std::filesystem::path aside;
  // The moved file's name has a suffix the test does not know, so it is found by its prefix; rfind
  // with position 0 matches only at the start of the name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("history.db.damaged-", 0) == 0) aside = e.path();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_file(aside), damaged);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(aside.string()));
  EXPECT_EQ(read_file(dir.path() / "config.json"), R"({"Tasks": []})");

  EXPECT_EQ(store->count(), 0);
  const auto run = store->begin_run("新", rpa_engine::Trigger::manual, rpa_engine::now_ms());
  store->end_run(run, rpa_engine::Outcome::finished, 0, 0, rpa_engine::now_ms());
  store->flush();
  EXPECT_EQ(store->count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedDatabase, ::testing::Values("not_a_database", "overwritten_pages"),
                         [](const auto& p) { return std::string(p.param); });

// Sets the process id of every running row, as if another process had recorded it.
void set_owner(const std::filesystem::path& db, int pid) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // Only rows still marked as running are changed, since the owner's process id matters just for
  // runs that have not ended.
  const std::string sql = "UPDATE runs SET pid = " + std::to_string(pid) + " WHERE outcome = 'running'";
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

// Gives the id of a process that has just ended. The child leaves through _exit so that it runs
// none of the parent's exit handlers and flushes none of its buffers. The parent must wait for it:
// until then the child remains as a zombie and its id still exists.
int dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<int>(child);
}

// Opening the history marks a running row as interrupted only when the process that recorded it is
// gone. As end_run was never called, end time and step count come from the recorded step: 1500 +
// 700 gives 2200, and 1 step.
TEST(RunHistory, ARunCutShortIsInterruptedOnceItsProcessIsGone) {
  test::TempDir dir;
  rpa_engine::HistoryOptions o;
  o.dir = dir.path();
  {
    auto store = rpa_engine::RunHistory::open(o);
    const auto run = store->begin_run("夜班", rpa_engine::Trigger::loop, 1000);
    rpa_engine::StepRecord s;
    s.number = 1;
    s.type = "mouse";
    s.started_ms = 1500;
    s.duration_ms = 700;
    s.success = true;
    store->add_step(run, s);
    store->flush();
  }  // never ended
  set_owner(dir.path() / "history.db", 1);  // a process that is still running
  EXPECT_EQ(rpa_engine::RunHistory::open(o)->list({}).at(0).outcome, rpa_engine::Outcome::running);
  set_owner(dir.path() / "history.db", dead_pid());
  const auto runs = rpa_engine::RunHistory::open(o)->list({});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, rpa_engine::Outcome::interrupted);
  EXPECT_EQ(runs[0].ended_ms, 2200);  // the end of its last step
  EXPECT_EQ(runs[0].steps_total, 1);
}

// Five runs under a limit of three leave runs 2, 3 and 4. Their pictures make 3000 bytes, above
// the limit of 2500, so the picture of run 2 goes as well and 2000 bytes remain.
TEST(RunHistory, RetentionDropsTheOldestRunsAndThenTheOldestPictures) {
  test::TempDir dir;
  rpa_engine::HistoryOptions o;
  o.dir = dir.path();
  o.max_runs = 3;
  o.max_picture_bytes = 2500;  // two pictures of 1000 bytes
  auto store = rpa_engine::RunHistory::open(o);
  for (int i = 0; i < 5; ++i) {
    const auto run = store->begin_run("任务" + std::to_string(i), rpa_engine::Trigger::loop, rpa_engine::now_ms());
    rpa_engine::StepRecord s;
    s.number = 1;
    s.type = "mouse";
    s.error = "未找到";
    s.evidence = rpa_engine::Evidence{{}, "http://example.test/" + std::to_string(i), "页"};
    rpa_engine::Picture p;
    // Each picture is filled with its run's number, so that the bytes on disk tell which run they
    // belong to.
    p.png.assign(1000, static_cast<std::uint8_t>(i));
    store->add_step(run, s, std::move(p));
    store->end_run(run, rpa_engine::Outcome::failed, 1, 1, rpa_engine::now_ms());
    store->flush();
  }
  const auto runs = store->list({});
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs.back().task, "任务2");
  std::vector<std::string> pictures;
  for (const auto& r : runs) {
    const auto d = store->detail(r.id).value();
    ASSERT_TRUE(d.steps.at(0).evidence);
    // The last character of the task name is the run's digit, which ties the address to the right
    // run. It must be there for run 2 too: dropping a picture empties its path but keeps the rest
    // of the evidence.
    EXPECT_EQ(d.steps[0].evidence->url, "http://example.test/" + r.task.substr(r.task.size() - 1));
    pictures.push_back(d.steps[0].evidence->picture);
  }
  EXPECT_FALSE(pictures[0].empty());
  EXPECT_FALSE(pictures[1].empty());
  EXPECT_TRUE(pictures[2].empty());  // the oldest picture went first
  EXPECT_EQ(read_file(pictures[0]), std::string(1000, '\x04'));
  // Counts what is on disk, because a dropped picture must be deleted as a file and not just lose
  // its path in the record.
  long files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(store->picture_dir())) ++files;
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace zelvo
