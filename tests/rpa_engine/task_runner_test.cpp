/*
 * Runs task lists through run_process and checks how the runner picks tabs, passes variables on,
 * skips tasks, waits, stops and reports failures. A test usually builds an AppFixture for the app
 * and its log and a Recording for the engine, the fake browser and the step handlers, then reads
 * the log lines, the recorded tabs and texts and the browser's counters. Handlers are added before
 * the run starts, and adding one for a known type replaces it. run_process returns when the run is
 * over, so the tests that stop a run start it on a second thread and set the app's stop event.
 */
#include "rpa_engine/engine/task_runner.hpp"

#include "core/records.hpp"
#include "engine_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zelvo::rpa_engine {
namespace {

using test::AppFixture;
using test::FakeBrowser;
using test::FakeTab;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Goes through records::new_task, so tasks have the fields a newly made one has. Tests that need a
// record in another form change the result afterwards.
Json task(const std::string& name, const char* steps_json, bool keep_alive = false) {
  return records::new_task(name, Json::parse(steps_json), keep_alive);
}

// An engine whose web "mouse" steps record the tab they ran on and whose
// "execute_skill" steps record their substituted "text" field.
struct Recording {
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  std::mutex mutex;
  std::vector<std::string> tabs_used;
  std::vector<std::string> texts;

  // The handlers capture this, so a Recording must stay where it is and outlive the run. The mutex
  // guards the two lists, which handlers fill while a run may be on another thread.
  Recording() {
    engine->browser = browser;
    engine->executors.add("mouse", [this](StepContext& ctx) {
      // The cast gives null when the step has no fake tab to run on; such a step is recorded as
      // "?" instead of crashing the test.
      auto* tab = dynamic_cast<FakeTab*>(ctx.browser.page.get());
      std::lock_guard lock(mutex);
      tabs_used.push_back(tab ? tab->label() : "?");
      return StepResult{true, std::nullopt};
    });
    engine->executors.add("execute_skill", [this](StepContext& ctx) {
      // The text is recorded after the variables have been put in, so texts shows what a step
      // would really have worked with. An unknown variable stays visible as its placeholder.
      const std::string text = ctx.inject_vars(records::text_field(ctx.step, "text"));
      {
        std::lock_guard lock(mutex);
        texts.push_back(text);
      }
      // Thrown after the text is recorded and the lock released, so a failing step still counts in
      // texts.
      if (text == "boom") throw std::runtime_error("boom");
      // A string in "produce" becomes the step's data value, which the runner stores under the
      // step's data_var.
      if (records::field(ctx.step, "produce").is_string()) return StepResult{true, ctx.step["produce"]};
      return StepResult{true, std::nullopt};
    });
  }
};

// The search text is trimmed and compared without regard to case, with the address or the title. A
// step without a url stays on the current tab, so the third one is still on Google. "nowhere"
// matches nothing: it logs a warning and the step runs on the last tab.
TEST(TaskRunner, ChoosesTabsByUrlOrTitle) {
  AppFixture f;
  Recording r;
  r.browser->add_tab("https://www.google.com/", "Google");
  auto bing = r.browser->add_tab("https://cn.bing.com/search?q=x", "必应搜索");
  auto broken = r.browser->add_tab("about:blank", "broken");
  // This tab lies between the others, so a search that matches nothing has to get past it. A tab
  // that cannot be read must not end the search or the run.
  broken->unreadable = true;
  r.browser->add_tab("https://example.org/last", "Last Page");

  run_process(*r.engine, f.app,
              std::vector<Json>{task("tabs", R"([
    {"type":"mouse","url":" BING.com "},
    {"type":"mouse","url":"google"},
    {"type":"mouse"},
    {"type":"mouse","url":"必应"},
    {"type":"mouse","url":"nowhere"},
    {"type":"system","command":"close_tab"},
    {"type":"mouse"}
  ])")});
  // After closing "Last Page" the next step takes the last remaining tab ("broken").
  EXPECT_THAT(r.tabs_used, ElementsAre("必应搜索", "Google", "Google", "必应搜索", "Last Page", "broken"));
  // Brought to the front twice, once by the address match and once by the title match.
  EXPECT_EQ(bing->fronted, 2);
  EXPECT_TRUE(f.has_line("    ⚠️ 警告: 未能在当前打开的标签页中找到包含 'nowhere' 的网页。"));
  EXPECT_TRUE(f.has_line("      ✅ 当前标签页已关闭"));
  // One attachment serves the whole run and is released once, however many steps use a tab.
  EXPECT_EQ(r.browser->attached, 1);
  EXPECT_EQ(r.browser->last_port, 9222);
  EXPECT_EQ(r.browser->last_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(r.browser->detached, 1);
}

// The run starts without a browser and only logs a warning. A system step can then launch one and
// attach to it, and the mouse step after it finds the new tab through the same context.
TEST(TaskRunner, SystemExecutorCanAttachAfterLaunchingTheBrowser) {
  AppFixture f;
  Recording r;
  r.browser->refuse = true;  // no browser at the start of the run
  r.engine->executors.add("system", [&r](StepContext& ctx) {
    r.browser->refuse = false;
    r.browser->add_tab("about:blank", "新标签页");
    EXPECT_TRUE(ctx.attach_browser(5000));
    EXPECT_EQ(r.browser->last_timeout, std::chrono::milliseconds(5000));
    return StepResult{true, std::nullopt};
  });
  run_process(*r.engine, f.app, std::vector<Json>{task("t", R"([
    {"type":"system","action":"launch_chrome"},
    {"type":"mouse","selector":"go"}
  ])")});
  EXPECT_TRUE(f.has_line("⚠️ 未检测到运行中的浏览器。若存在 Web 步骤将会报错跳过。"));
  EXPECT_THAT(r.tabs_used, ElementsAre("新标签页"));
  // An attachment made by a step in the middle of the run is released at its end like one made at
  // the start.
  EXPECT_EQ(r.browser->detached, 1);
}

// Nothing to run means no attachment and not even the warning about a missing browser.
TEST(TaskRunner, EmptyListAttachesNothingAndLogsNothing) {
  AppFixture f;
  Recording r;
  run_process(*r.engine, f.app, std::vector<Json>{});
  EXPECT_EQ(r.browser->attached, 0);
  EXPECT_TRUE(f.lines().empty());
}

TEST(TaskRunner, WithoutBrowserWebStepsFailAndOthersRun) {
  AppFixture f;
  Engine engine;  // no browser layer: every attachment fails
  // The first step has no type and is treated as a web step. Each step that cannot run logs its
  // own reason and the next one still starts. Only steps 1 and 7 name a bind_var, so only they and
  // not the other failures log a settled False.
  run_process(engine, f.app, std::vector<Json>{task("t", R"([
    {"selector":"go","bind_var":"clicked"},
    {"type":"system","command":"sleep","wait":0},
    {"type":"desktop_keyboard","key":"a"},
    {"type":"system","command":"launch_chrome"},
    {"type":"db_input","sql":"SELECT 1"},
    {"type":"teleport"},
    {"type":"system","action":"close_tab","bind_var":"closed"}
  ])")});
  // The whole log is compared, so a line that is added, dropped or moved fails the test.
  EXPECT_THAT(f.lines(),
              ElementsAre("⚠️ 未检测到运行中的浏览器。若存在 Web 步骤将会报错跳过。", "=============================",
                          "▶️ 执行任务: [t] ", "  🎬 双擎状态机启动，共 7 个控制节点...", "  ❌ Web引擎未就绪，跳过步骤 1。",
                          "    🌟 状态结算 -> [clicked] = False", "    😴 等待 0.0 秒...",
                          "  ❌ [步3] 缺少桌面自动化库 (UI Automation)，无法执行桌面动作。",
                          "      ❌ [步4] 系统命令模块尚未就绪，无法执行: [launch_chrome]",
                          "  ❌ [步5] 该类型步骤的执行模块尚未就绪: [db_input]", "  ❌ [步6] 引擎无法识别该动作类型: [teleport]",
                          "      ⚠️ 无活动页面可关闭", "    🌟 状态结算 -> [closed] = False"));
}

// The first step throws, which sets ok to False; the name " ok " is trimmed, so the second step
// sets the same variable to True. The third step reads both variables and sees the later value.
TEST(TaskRunner, CatchAllRecordsFailureAndDataValuesReachLaterSteps) {
  AppFixture f;
  Recording r;
  run_process(*r.engine, f.app, std::vector<Json>{task("t", R"([
    {"type":"execute_skill","text":"boom","bind_var":" ok "},
    {"type":"execute_skill","text":"x","produce":"一二三四五六七八九十abcdefghijklmnopqrstuvwxyz","data_var":"d","bind_var":"ok"},
    {"type":"execute_skill","text":"{ok}|{d}"}
  ])")});
  EXPECT_TRUE(f.has_line("  ⚠️ [步1] 执行报错，强制记为失败: boom"));
  EXPECT_TRUE(f.has_line("    🌟 状态结算 -> [ok] = False"));
  EXPECT_TRUE(f.has_line("    🌟 状态结算 -> [ok] = True"));
  // The log shows the first 30 characters, here 10 Chinese ones and 20 letters, and then dots.
  // Characters are counted, not bytes, and the variable itself keeps the full text, as the last
  // check shows.
  EXPECT_TRUE(f.has_line("    🌟 数据结算 -> [d] = [一二三四五六七八九十abcdefghijklmnopqrst...]"));
  ASSERT_EQ(r.texts.size(), 3u);
  EXPECT_EQ(r.texts[2], "True|一二三四五六七八九十abcdefghijklmnopqrstuvwxyz");
}

struct MergeCase {
  const char* name;
  const char* params;
  const char* task_name;
  const char* expected_text;
  const char* merged_line;  // empty: no merge line
};

class RemoteMerge : public ::testing::TestWithParam<MergeCase> {};

// Parameters with an entry under the task's name give only that entry's fields; without such an
// entry the whole map is merged. An entry that is not a map merges nothing, so the placeholders
// stay in the text.
TEST_P(RemoteMerge, MergesTheTasksEntryOrTheWholeMap) {
  const auto& c = GetParam();
  AppFixture f;
  Recording r;
  f.app.set_remote_run({Json::parse(c.params), "", ""});
  run_process(*r.engine, f.app, std::vector<Json>{task(c.task_name, R"([{"type":"execute_skill","text":"{query}/{n}"}])")});
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0], c.expected_text);
  // True when the expected line is not the empty string. Otherwise no line of the log may mention
  // a merge at all.
  if (*c.merged_line) {
    EXPECT_TRUE(f.has_line(c.merged_line)) << ::testing::PrintToString(f.lines());
  } else {
    for (const auto& l : f.lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("merged vars")));
  }
}

// The keyed case leaves out "other", which has a query of its own. Values become text in Python's
// style: 3.0 stays "3.0" and true becomes "True". GoogleTest allows only letters, digits and
// underscores in these names, so the one with blanks is replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteMerge,
    ::testing::Values(
        MergeCase{"keyed", R"({"搜索":{"query":"天气","n":3.0},"other":{"query":"x"}})", "搜索", "天气/3.0",
                  "    📋 merged vars: ['query', 'n']"},
        MergeCase{"flat", R"({"query":"q","n":true})", "任意", "q/True", "    📋 merged vars: ['query', 'n']"},
        MergeCase{"key not a map", R"({"t":"text"})", "t", "{query}/{n}", ""},
        MergeCase{"empty", R"({})", "t", "{query}/{n}", ""}),
    [](const auto& p) { return std::string(p.param.name) == "key not a map" ? std::string("key_not_a_map") : std::string(p.param.name); });

// The parameters are logged as a Python dictionary would print, with single quotes, and with the
// task name of the remote request.
TEST(TaskRunner, LogsTheRemoteParameters) {
  AppFixture f;
  Recording r;
  f.app.set_remote_run({Json::parse(R"({"t":{"a":1}})"), "t", "r1"});
  run_process(*r.engine, f.app, std::vector<Json>{task("t", R"([{"type":"execute_skill"}])")});
  EXPECT_TRUE(f.has_line("    📋 ws_task_params={'t': {'a': 1}}, task_name='t'"));
}

// The first task replaces the app's parameters in the middle of the run, yet the second task still
// gets "old". Reading them anew for each task would mix two requests in one run.
TEST(TaskRunner, RemoteContextIsCopiedWhenTheRunStarts) {
  AppFixture f;
  Recording r;
  f.app.set_remote_run({Json{{"query", "old"}}, "", ""});
  r.engine->executors.add("ws_result", [&f](StepContext& ctx) {
    // The channel thread replaces the parameters while the run is going on.
    f.app.set_remote_run({Json{{"query", "new"}}, "", ""});
    EXPECT_EQ(ctx.remote.ws_task_params["query"], "old");
    return StepResult{true, std::nullopt};
  });
  run_process(*r.engine, f.app,
              std::vector<Json>{task("a", R"([{"type":"ws_result"}])"),
                                task("b", R"([{"type":"execute_skill","text":"{query}"}])")});
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0], "old");
  EXPECT_EQ(f.app.remote_run().ws_task_params["query"], "new");  // carried over to later runs
}

TEST(TaskRunner, IdleModeRunsOnlyKeepAliveTasks) {
  AppFixture f;
  Recording r;
  Json legacy = task("legacy", R"([{"type":"execute_skill","text":"legacy"}])");
  // new_task writes keep_alive, and the old spelling counts only when that field is absent, so it
  // has to be removed to test the fallback.
  legacy.erase("keep_alive");
  legacy["KeepAlive"] = true;
  Json overridden = task("overridden", R"([{"type":"execute_skill","text":"overridden"}])");
  overridden["KeepAlive"] = true;  // keep_alive false wins
  run_process(*r.engine, f.app,
              std::vector<Json>{task("work", R"([{"type":"execute_skill","text":"work"}])"), legacy, overridden}, true);
  EXPECT_THAT(r.texts, ElementsAre("legacy"));
  EXPECT_TRUE(f.has_line("⏭️ 跳过任务: [work] (非保活任务，空转中不执行)"));
  EXPECT_TRUE(f.has_line("⏭️ 跳过任务: [overridden] (非保活任务，空转中不执行)"));
  EXPECT_TRUE(f.has_line("▶️ 执行任务: [legacy] (空转保活模式)"));
}

// The only task is skipped in idle mode, so the runner must not connect to a browser for it.
TEST(TaskRunner, IdleRunWithoutKeepersDoesNotAttach) {
  AppFixture f;
  Recording r;
  run_process(*r.engine, f.app, std::vector<Json>{task("work", "[]")}, true);
  EXPECT_EQ(r.browser->attached, 0);
}

class WaitNotANumber : public ::testing::TestWithParam<const char*> {};

// A wait that is no number is not a failed step but ends the whole run: the next task never
// starts. The run still has to clean up, releasing the browser and bringing the window back.
TEST_P(WaitNotANumber, EndsTheRunThroughTheOuterGuard) {
  AppFixture f;
  Recording r;
  r.browser->add_tab("https://a/", "A");
  run_process(*r.engine, f.app,
              std::vector<Json>{task("t", GetParam()), task("next", R"([{"type":"execute_skill","text":"never"}])")});
  const auto lines = f.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("❌ 运行引擎报错: "));
  EXPECT_THAT(lines.back(), HasSubstr("abc"));
  EXPECT_TRUE(r.texts.empty());
  EXPECT_EQ(r.browser->detached, 1);
  // Carries out the calls queued for the window, without which the list below would still be
  // empty.
  f.app.drain_ui();
  EXPECT_THAT(f.app.window_calls(), ElementsAre("deiconify"));
}

// The three step kinds are listed because each must treat its wait in the same way: a web step, a
// jump, and a sleep, which uses the wait as its length.
INSTANTIATE_TEST_SUITE_P(Table, WaitNotANumber,
                         ::testing::Values(R"([{"type":"mouse","wait":"abc"}])", R"([{"type":"jump","wait":"abc"}])",
                                           R"([{"type":"system","command":"sleep","wait":"abc"}])"),
                         [](const auto& p) { return std::string("case") + std::to_string(p.index); });

// An exception from a step's handler only fails that step, but a connection lost while the runner
// looks for a tab ends the run. The first step therefore just sets the flag, and the second step
// runs into it before its handler is called.
TEST(TaskRunner, LostBrowserDuringTabChoiceEndsTheRun) {
  AppFixture f;
  Recording r;
  r.browser->add_tab("https://a/", "A");
  r.engine->executors.add("execute_skill", [&r](StepContext&) {
    r.browser->lost = true;
    return StepResult{true, std::nullopt};
  });
  run_process(*r.engine, f.app, std::vector<Json>{task("t", R"([{"type":"execute_skill"},{"type":"mouse"}])")});
  EXPECT_EQ(f.lines().back(), "❌ 运行引擎报错: WebSocket connection lost");
  EXPECT_TRUE(r.tabs_used.empty());
}

struct EndlessCase {
  const char* name;
  double jump_wait;
};

class EndlessJump : public ::testing::TestWithParam<EndlessCase> {};

// The jump leads back to step 1 without end, so only the stop event can finish the run. The waits
// cover a loop with no pause, one with very short pauses and one that spends its time in a pause
// of 30 s.
TEST_P(EndlessJump, StopsWithin100msOfTheStopEvent) {
  AppFixture f;
  Recording r;
  Json steps = Json::parse(R"([{"type":"execute_skill","text":"x"},{"type":"jump","target_step":1}])");
  steps[1]["wait"] = GetParam().jump_wait;
  auto done = std::async(std::launch::async, [&] {
    run_process(*r.engine, f.app, std::vector<Json>{records::new_task("loop", steps), task("after", "[]")});
  });
  ASSERT_TRUE(f.app.wait_for_log("    🟪 [步2] 无条件强制跳转！", std::chrono::seconds(5)));
  // Gives the run time to get into the long wait, or through many short rounds, before the stop
  // comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = test::Clock::now();
  f.app.stop_event().set();
  // The limit of 5 s only keeps a run that does not stop from blocking the check; the real demand
  // is the 100 ms below.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(test::ms_since(t0), 100.0);
  // The stop ends the whole list, not just the task it interrupted.
  EXPECT_FALSE(f.has_line("▶️ 执行任务: [after] "));
}

INSTANTIATE_TEST_SUITE_P(Table, EndlessJump,
                         ::testing::Values(EndlessCase{"no_wait", 0.0}, EndlessCase{"short_wait", 0.001},
                                           EndlessCase{"long_wait", 30.0}),
                         [](const auto& p) { return std::string(p.param.name); });

// A sleep of 90 s is cut to 60, which the log line shows before the sleep begins. The stop then
// has to end it at once, so the test takes no 60 s itself.
TEST(TaskRunner, SleepIsCappedAndEndsOnStop) {
  AppFixture f;
  Engine engine;
  auto done = std::async(std::launch::async, [&] {
    run_process(engine, f.app, std::vector<Json>{task("t", R"([{"type":"system","command":"sleep","wait":90}])")});
  });
  ASSERT_TRUE(f.app.wait_for_log("    😴 等待 60.0 秒...", std::chrono::seconds(5)));
  const auto t0 = test::Clock::now();
  f.app.stop_event().set();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(test::ms_since(t0), 100.0);
}

// Unlike "abc", the texts "nan" and "-inf" do convert to numbers, so they do not end the run. They
// and negative waits count as 0, which gives the two sleep lines with 0.0.
TEST(TaskRunner, NegativeAndInfiniteWaitsDoNotSleep) {
  AppFixture f;
  Engine engine;
  const auto t0 = test::Clock::now();
  run_process(engine, f.app, std::vector<Json>{task("t", R"([
    {"type":"system","command":"sleep","wait":-5},
    {"type":"system","command":"sleep","wait":"nan"},
    {"type":"jump","condition_var":"x","wait":"-inf"}
  ])")});
  EXPECT_LT(test::ms_since(t0), 1000.0);
  EXPECT_EQ(f.count("    😴 等待 0.0 秒..."), 2);
}

// Without a run history the runner keeps only a step's failure lines; the run summary
// still names the failed step's own error: its last "❌" line, else its last "⚠️" line.
TEST(TaskRunner, FailedStepErrorWithoutAHistory) {
  struct Case {
    std::vector<std::string> lines;  // logged by the failing step
    std::string error;
  };
  // In the first case the ❌ line wins over the earlier warning and the plain line after it. The
  // second has no ❌ line, so the later warning is taken, with its line break shown as ⏎. With
  // neither, a general text is used.
  const std::vector<Case> cases = {
      {{"    普通行", "  ⚠️ 早先的警告", "  ❌ 真正的失败", "    之后的普通行"}, "❌ 真正的失败"},
      {{"    普通行", "  ⚠️ 警告一", "  ⚠️ 警告二\n第二行", "    普通行"}, "⚠️ 警告二⏎第二行"},
      {{"    只有普通行"}, "步骤执行失败"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    ConfigStore store(Paths::make(dir.path(), dir.path()), platform::atomic_write_file);
    HeadlessApp app(store, HeadlessApp::Options{false, false});
    std::vector<Json> sent;
    // The sender keeps each summary for the checks and returns true to report it as sent.
    app.set_result_sender([&sent](const Json& data) {
      sent.push_back(data);
      return true;
    });
    Engine engine;
    engine.executors.add("execute_skill", [&c](StepContext& ctx) {
      for (const std::string& l : c.lines) ctx.log(l);
      // A step passes when its record has a boolean "ok" at all, whatever its value. Step 1
      // therefore passes and step 2 fails although both log the same lines, so the summary must
      // name number 2.
      return StepResult{records::field(ctx.step, "ok").is_boolean(), std::nullopt};
    });
    run_process(engine, app, std::vector<Json>{task("t", R"([{"type":"execute_skill","ok":true,"wait":0},
                                                              {"type":"execute_skill","wait":0}])")});
    ASSERT_EQ(sent.size(), 1u);
    const Json& failed = sent[0]["failed_step"];
    ASSERT_TRUE(failed.is_object()) << sent[0].dump();
    EXPECT_EQ(failed["number"], 2);
    EXPECT_EQ(failed["error"], c.error);
  }
}

}  // namespace
}  // namespace zelvo::rpa_engine
