// The `system` step inside real runs: launch followed by the late attach, the
// specification handed to the catalogue, the commands the runner keeps for itself, and
// a shell command that proves it ran.
#include "rpa_engine/steps/system_steps.hpp"

#include "system/fake_browser.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace zelvo;
using namespace zelvo::rpa_engine;
using zelvo::test::has_line;
using zelvo::test::joined;
using zelvo::test::line_index;

namespace {

// Runs short step lists through fx.run against a fake web and judges them by the returned log
// lines, by counters and by what was sent. step() turns a few fields into a `system` step and sets
// its wait to 0 unless the caller gave one, as two of the sleep tests do. The fixture registers
// lambdas for launching Chrome and opening an address, so these record calls instead of starting a
// browser. Flags on the fixture and on the fake web have to be set before fx.run, because the
// lambdas and the connector read them during the run. The last test makes no run and checks the
// splitting of command texts directly.
Json step(Json fields) {
  fields["type"] = "system";
  if (!fields.contains("wait")) fields["wait"] = 0;
  return fields;
}

struct SystemSteps : ::testing::Test {
  test::RunFixture fx;
  test::FakeWeb web;
  std::vector<Json> specs_seen;  // what open_url_in_chrome was asked, as {url, display}
  int launches = 0;
  // Read when the launch lambda is called, not when it is registered, so a test can still change
  // it after SetUp.
  bool launch_result = true;

  void SetUp() override {
    // The connector and the launch lambda work on the same web object. That is how a launch in one
    // step becomes visible to the attach that follows it.
    fx.engine.browser = std::make_shared<test::FakeConnector>(web);
    web.default_page.text = "页面正文";
    SystemStepOptions options;
    // Marks the browser as running only on success. After a failed launch the fake web stays as it
    // was, so there is nothing to attach to.
    options.commands.browser.launch_chrome = [this](AppContext&) {
      ++launches;
      if (launch_result) web.browser_running = true;
      return launch_result;
    };
    options.commands.browser.open_url_in_chrome = [this](AppContext&, const std::optional<std::string>& url,
                                                         const std::string& display) {
      // A missing address is recorded as JSON null, which keeps it apart from an empty string.
      specs_seen.push_back(Json{{"url", url ? Json(*url) : Json()}, {"display", display}});
      return true;
    };
    // The options are moved into the registration, so both lambdas must be set before this call.
    register_system_executors(fx.engine.executors, std::move(options));
  }
};

}  // namespace

TEST_F(SystemSteps, LaunchChromeThenAttachesSoWebStepsCanFollow) {
  // With no browser at the start, the runner's own attachment fails with the warning checked
  // below, and the attach after the launch is the one under test.
  web.browser_running = false;
  const auto lines = fx.run(Json::array({
      step({{"command", ""}, {"action", "launch_chrome"}, {"bind_var", "ok"}}),
      Json{{"type", "ws_result"}},
  }));
  EXPECT_EQ(launches, 1);
  EXPECT_TRUE(has_line(lines, "⚠️ 未检测到运行中的浏览器。")) << joined(lines);
  // The position is kept, not just the presence, because the attach has to come after the launch
  // command in the log.
  const int attached = line_index(lines, "      ✅ Chrome 挂载成功。");
  ASSERT_GE(attached, 0) << joined(lines);
  EXPECT_LT(line_index(lines, "    ⚙️ 执行系统指令: launch_chrome..."), attached);
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [ok] = True"));
  // The next step found the new browser's tab.
  EXPECT_TRUE(has_line(lines, "    📤 ws_result: page=ok")) << joined(lines);
  // Stops the test here if nothing was sent, since the next line reads the first element.
  ASSERT_EQ(fx.sent.size(), 1u);
  EXPECT_EQ(fx.sent[0]["output"], "页面正文");
}

TEST_F(SystemSteps, AFailedLaunchFailsTheStepAndDoesNotAttach) {
  web.browser_running = false;
  launch_result = false;
  const auto lines = fx.run(Json::array({step({{"action", "launch_chrome"}, {"bind_var", "ok"}})}));
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [ok] = False")) << joined(lines);
  EXPECT_FALSE(has_line(lines, "挂载成功"));
  // Zero covers both moments: the start, when no browser was running, and the time after the
  // failed launch.
  EXPECT_EQ(web.attaches, 0);
}

TEST_F(SystemSteps, AnAttachedRunDoesNotAttachAgain) {
  const auto lines = fx.run(Json::array({step({{"action", "launch_chrome"}})}));
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(web.attaches, 1);  // the runner's own attachment at the start
  EXPECT_FALSE(has_line(lines, "挂载成功")) << joined(lines);
}

TEST_F(SystemSteps, StepWithArgumentsIsHandedOverWhole) {
  fx.run(Json::array({
      step({{"command", "open_url_in_chrome"}, {"args", {{"url", "https://oa.example"}, {"display_name", "OA"}}}}),
      // Arguments given as a list are no arguments.
      step({{"command", "open_url_in_chrome"}, {"args", Json::array({"https://oa.example"})}}),
  }));
  ASSERT_EQ(specs_seen.size(), 2u);
  EXPECT_EQ(specs_seen[0], (Json{{"url", "https://oa.example"}, {"display", "OA"}}));
  // A list does not fail the step. The command still runs, with a null address and the default
  // display name.
  EXPECT_EQ(specs_seen[1], (Json{{"url", nullptr}, {"display", "目标网站"}}));
}

TEST_F(SystemSteps, ShellCommandStepRuns) {
  // The file serves as proof from outside the log: it exists only if a shell really ran the touch
  // command.
  const auto out = fx.dir.path() / "step-ran";
  const auto lines =
      fx.run(Json::array({step({{"command", "touch '" + out.string() + "'"}, {"bind_var", "ok"}})}));
  EXPECT_TRUE(has_line(lines, "    🌟 状态结算 -> [ok] = True")) << joined(lines);
  // The file may appear later than the step's result, so its presence is polled for up to 250 × 20
  // ms = 5 seconds.
  for (int i = 0; i < 250 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(SystemSteps, SleepAndCloseTabStayWithTheRunner) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto lines = fx.run(Json::array({
      step({{"command", "sleep"}, {"wait", 0.3}}),
      step({{"action", "close_tab"}}),
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_TRUE(has_line(lines, "    😴 等待 0.3 秒...")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ✅ 当前标签页已关闭"));
  EXPECT_FALSE(has_line(lines, "执行系统指令"));
}

TEST_F(SystemSteps, SleepIsCappedAtSixtySecondsAndWakesOnStop) {
  // Without this stop the capped sleep would last a full minute. Stopping after 300 ms leaves a
  // wide margin below the 30 seconds allowed further down.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fx.app.stop_event().set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto lines = fx.run(Json::array({step({{"command", "sleep"}, {"wait", 90}})}));
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the process.
  stopper.join();
  EXPECT_TRUE(has_line(lines, "    😴 等待 60.0 秒...")) << joined(lines);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  fx.app.stop_event().clear();
}

// The editor offers "open_url_in_chrome 网址" and "sleep 秒数": the text after the name is the
// argument. A text whose argument does not fit stays a command line, as before.
TEST_F(SystemSteps, ArgumentWrittenAfterTheCommandName) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto lines = fx.run(Json::array({
      step({{"command", "open_url_in_chrome  http://127.0.0.1:8000/报表.html "}}),
      step({{"command", "sleep 0.4"}, {"wait", 0}}),
      // A step with its own args keeps them; the text is only the name then.
      step({{"command", "open_url_in_chrome"}, {"args", {{"url", "https://oa.example"}}}}),
      step({{"command", "open_url_in_chrome"}}),
  }));
  // The second step has wait 0 but "sleep 0.4" as text, so only the number in the text can account
  // for these 400 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_TRUE(has_line(lines, "    😴 等待 0.4 秒...")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "    ⚙️ 执行系统指令: open_url_in_chrome...")) << joined(lines);
  // Four steps but three records: the sleep does not reach the lambda that opens addresses.
  ASSERT_EQ(specs_seen.size(), 3u) << joined(lines);
  // The two spaces before the address and the one after it are trimmed off.
  EXPECT_EQ(specs_seen[0], (Json{{"url", "http://127.0.0.1:8000/报表.html"}, {"display", "目标网站"}}));
  EXPECT_EQ(specs_seen[1]["url"], "https://oa.example");
  EXPECT_EQ(specs_seen[2]["url"], nullptr);
}

TEST(CommandArgument, OnlyCommandsThatTakeOneSplit) {
  struct Case {
    const char* text;
    const char* name;  // nullptr: not split
    const char* argument;
  };
  // The name must match exactly and belong to a command that takes an argument, and the rest must
  // not be blank. A tab separates as well as a space, and inner spaces stay in the argument. For
  // sleep the rest must also be a number that is not negative: 0 splits, -1 and "soon" do not.
  const Case cases[] = {
      {"open_url_in_chrome https://a.example/x?q=1", "open_url_in_chrome", "https://a.example/x?q=1"},
      {"click_chrome_shortcut 百度 一下", "click_chrome_shortcut", "百度 一下"},
      {"sleep\t2.5", "sleep", "2.5"},
      {"sleep 0", "sleep", "0"},
      {"sleep -1", nullptr, nullptr},
      {"sleep soon", nullptr, nullptr},
      {"open_url_in_chrome", nullptr, nullptr},
      {"open_url_in_chrome   ", nullptr, nullptr},
      {"Open_url_in_chrome https://a.example", nullptr, nullptr},  // names are case-sensitive
      {"launch_chrome now", nullptr, nullptr},
      {"calc", nullptr, nullptr},
      {"xdg-open https://a.example", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto got = split_command_argument(c.text);
    if (!c.name) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->argument, c.argument);
  }
  // The argument is stored under the key its command expects, here "label". A text that does not
  // split comes back as a plain JSON string, not as an object.
  EXPECT_EQ(command_text_spec("click_chrome_shortcut 百度"),
            (Json{{"command", "click_chrome_shortcut"}, {"args", {{"label", "百度"}}}}));
  EXPECT_EQ(command_text_spec("calc"), Json("calc"));
}
