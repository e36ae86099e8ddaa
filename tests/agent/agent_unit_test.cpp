// Machine identity, channel URL and the parsing of remote-run requests.
#include "agent_fixture.hpp"
#include "platform/files.hpp"
#include "app/headless_app.hpp"
#include "core/records.hpp"
#include "rpa_engine/remote/remote_commands.hpp"
#include "webapi/machine_id.hpp"
#include "webapi/ws_client.hpp"

namespace zelvo::agent_test {
namespace {

// Each case writes the two serial files into a fresh directory. The board serial is used first,
// trimmed: "  BSN-123\n" gives "BSN-123". A missing, empty or placeholder board serial falls
// through to the product serial, and if that is no use either, the result is twelve random hex
// digits.
TEST(MachineId, FirmwareSerialsAndTheirPlaceholders) {
  struct Case {
    const char* board;    // nullptr: file missing
    const char* product;
    const char* expected;  // nullptr: a random identifier
  };
  const std::vector<Case> cases = {
      {"  BSN-123\n", "PSN-9", "BSN-123"},
      {"To Be Filled By O.E.M.\n", "PSN-9\n", "PSN-9"},
      {"Default string", "System Serial Number", nullptr},
      {"NONE", nullptr, nullptr},
      {"", "", nullptr},
      {nullptr, "SYSTEM-77", "SYSTEM-77"},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const fs::path dir = temp_dir("dmi");
    // A nullptr leaves the file out altogether, which is a different case from a file that exists
    // and is empty.
    if (c.board) std::ofstream(dir / "board_serial") << c.board;
    if (c.product) std::ofstream(dir / "product_serial") << c.product;
    const std::string id = webapi::_get_board_serial(dir);
    if (c.expected) {
      EXPECT_EQ(id, c.expected);
    } else {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    }
    fs::remove_all(dir);
  }
  // With false as the second argument these words do not count as a placeholder, although the
  // table above rejects them when they are read from product_serial.
  EXPECT_FALSE(webapi::is_placeholder_serial("system serial number", false));
}

TEST(MachineId, RandomFallbackIsStoredAndReused) {
  const fs::path dir = temp_dir("mid");
  // The first store lives only inside this lambda, so the second one can know the identifier only
  // from what was written to disk.
  const std::string first = [&] {
    ConfigStore store(Paths::make(dir, dir), platform::atomic_write_file);
    store.load();
    // The directory "no-dmi" does not exist, so no serial can be read and the random fallback is
    // forced.
    return webapi::get_machine_id(store, dir / "no-dmi");
  }();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{12}")));
  ConfigStore again(Paths::make(dir, dir), platform::atomic_write_file);
  again.load();
  EXPECT_EQ(again.get("MachineId"), first);
  // With an identifier already stored, the call returns it and does not draw a new one; otherwise
  // the machine would appear under another id after each start.
  EXPECT_EQ(webapi::get_machine_id(again, dir / "no-dmi"), first);
  fs::remove_all(dir);
}

TEST(ChannelUrl, SchemesAndEncoding) {
  // https becomes wss and the port is kept; http, further down, becomes ws.
  EXPECT_EQ(webapi::channel_url("https://svc.example.com:8443", "ab12", "pc"),
            "wss://svc.example.com:8443/ws/agent?mid=ab12&name=pc");
  // An empty service address falls back to the local default.
  EXPECT_EQ(webapi::channel_url("", "m", "h"), "ws://127.0.0.1:5208/ws/agent?mid=m&name=h");
  // Each UTF-8 byte outside the unreserved set is escaped in upper-case hex: 财 is the three bytes
  // E8 B4 A2, a space is %20, while - . _ ~ stay as they are.
  EXPECT_EQ(webapi::channel_url("http://10.0.0.2", "a b", "财务-01.x_y~"),
            "ws://10.0.0.2/ws/agent?mid=a%20b&name=%E8%B4%A2%E5%8A%A1-01.x_y~");
}

TEST(ParseMessage, BoundsDepthAndKind) {
  std::string err;
  // The object counts as a level: {, [ and [ make 3, which is just allowed; the next line has a
  // third [ and so reaches 4.
  EXPECT_TRUE(webapi::parse_message(R"({"type":"get_tasks","a":[[1]]})", 3, &err));
  EXPECT_FALSE(webapi::parse_message(R"({"a":[[[1]]]})", 3, &err));
  // Valid JSON and shallow enough, but a message has to be an object.
  EXPECT_FALSE(webapi::parse_message("[]", 3, &err));
  EXPECT_EQ(err, "消息不是 JSON 对象");
  EXPECT_FALSE(webapi::parse_message("{oops", 3, &err));
}

TEST(RemoteRequest, NamesAndParams) {
  using rpa_engine::requested_params;
  using rpa_engine::requested_task_names;
  // Blanks around a name go, then double and then single quotes, so "'丁'" in double quotes ends as
  // 丁. The entry that is blank as sent is dropped.
  EXPECT_EQ(requested_task_names(Json{{"task_names", Json::array({"\"甲\"", "  乙 ", "", "'丙'", "\"'丁'\""})}}),
            (std::vector<std::string>{"甲", "乙", "丙", "丁"}));
  EXPECT_EQ(requested_task_names(Json{{"task_names", "单个"}}), std::vector<std::string>{"单个"});
  EXPECT_EQ(requested_task_names(Json{{"task_name", " 任务 "}}), std::vector<std::string>{"任务"});
  EXPECT_TRUE(requested_task_names(Json::object()).empty());
  // An entry made of nothing but quotes is not blank as sent, so it stays in the list as an empty
  // name, unlike the plain empty string above.
  EXPECT_EQ(requested_task_names(Json{{"task_names", Json::array({"\"\"", "x"})}}),
            (std::vector<std::string>{"", "x"}));  // the first name is empty: refused by the handler

  // Parameters may come as an object or as a string that holds one.
  EXPECT_EQ(requested_params(Json{{"ws_params", Json{{"q", 1}}}}), (Json{{"q", 1}}));
  EXPECT_EQ(requested_params(Json{{"ws_params", "{\"q\": \"a\"}"}}), (Json{{"q", "a"}}));
  // Anything else, including text that parses to an array, gives an empty object and no error.
  for (const Json& bad : {Json("not json"), Json("[1]"), Json(nullptr), Json(5)})
    EXPECT_EQ(requested_params(Json{{"ws_params", bad}}), Json::object()) << bad.dump();
}

}  // namespace
}  // namespace zelvo::agent_test

namespace zelvo::agent_test {
namespace {

using namespace std::chrono_literals;

// The handler alone, with the headless application object and no channel.
struct Handler {
  // The order of these members matters: each one is built from those above it and holds on to
  // them, and destruction runs the other way, so commands goes before robot, app and store.
  fs::path dir = temp_dir("remote");
  ConfigStore store{Paths::make(dir, dir), platform::atomic_write_file};
  HeadlessApp app{store, HeadlessApp::Options{false, true}};
  rpa_engine::RobotController robot{app, std::make_shared<const rpa_engine::Engine>()};
  rpa_engine::RemoteCommands commands{app, robot, "my-pc"};
  Handler() {
    // Only edits the document in memory. No config.json exists until a command saves, which lets a
    // test tell whether a save took place.
    store.edit([](Json& d) { d["Tasks"] = Json::array({task("甲"), task("乙")}); });
  }
  ~Handler() {
    // The run is stopped and waited for, and the posted calls are drained, before the directory
    // goes, since both may still use the store. These calls come first because the members are
    // destroyed after this body.
    robot.stop_robot();
    robot.wait_idle(5s);
    app.drain_ui();
    std::error_code ec;
    // The error_code form does not report a failed removal by throwing, which in a destructor
    // would end the program.
    fs::remove_all(dir, ec);
  }
  // Wraps a sub-command in the envelope in which an administrator's command arrives.
  std::optional<Json> relay(const Json& cmd) {
    return commands._on_ws_command("relay_cmd", Json{{"type", "relay_cmd"}, {"from", "x"}, {"cmd", cmd}});
  }
};

TEST(RemoteCommands, FieldsOfTheWrongKindRaiseAndChangeNothing) {
  Handler h;
  // From the top: cmd is not an object, task is not an object, tasks is not an array, an entry of
  // tasks is not an object, schedules is not an array.
  for (const Json& bad : {Json{{"type", "relay_cmd"}, {"cmd", "push_task"}},
                          Json{{"type", "relay_cmd"}, {"cmd", Json{{"type", "push_task"}, {"task", "甲"}}}},
                          Json{{"type", "relay_cmd"}, {"cmd", Json{{"type", "admin_run"}, {"tasks", "甲"}}}},
                          Json{{"type", "relay_cmd"}, {"cmd", Json{{"type", "admin_run"}, {"tasks", Json::array({"甲"})}}}},
                          Json{{"type", "relay_cmd"}, {"cmd", Json{{"type", "set_schedule"}, {"schedules", Json::object()}}}}}) {
    EXPECT_THROW(h.commands._on_ws_command("relay_cmd", bad), std::invalid_argument) << bad.dump();
  }
  // Lets anything that was posted before the exception run now, so the checks below would see its
  // effects.
  h.app.drain_ui();
  EXPECT_TRUE(h.app.log_lines().empty());
  EXPECT_FALSE(fs::exists(h.dir / "config.json"));
  EXPECT_FALSE(h.app.stop_event().is_set());
}

TEST(RemoteCommands, UnknownMessagesAndSubCommands) {
  Handler h;
  // No value means that there is nothing to answer.
  EXPECT_FALSE(h.commands._on_ws_command("task_result", Json{{"type", "task_result"}}));
  EXPECT_FALSE(h.commands._on_ws_command("", Json::object()));
  // An unknown sub-command is still acknowledged with status ok, and its type is echoed in cmd.
  EXPECT_EQ(*h.relay(Json{{"type", "reboot"}}),
            (Json{{"type", "relay_result"}, {"from", "my-pc"}, {"status", "ok"}, {"cmd", "reboot"}}));
  // Without a cmd member the echo is an empty string, not an error.
  EXPECT_EQ((*h.commands._on_ws_command("relay_cmd", Json{{"type", "relay_cmd"}}))["cmd"], "");
}

TEST(RemoteCommands, RefusedRunStillReplacesTheRemoteContext) {
  Handler h;
  h.commands._on_ws_command("run_task", Json{{"task_name", "乙"}, {"ws_params", Json{{"a", 1}}}, {"_req_id", "r1"}});
  // An empty list is refused, but only after the context was replaced: the unreadable "{bad" has
  // become {} and r2 has taken the place of r1. The task accepted under r1 stays pending.
  const auto refused = h.commands._on_ws_command("run_task", Json{{"task_names", Json::array()}, {"ws_params", "{bad"}, {"_req_id", "r2"}});
  EXPECT_EQ((*refused)["output"], "未指定任务");
  EXPECT_EQ(h.app.remote_run().ws_task_params, Json::object());
  EXPECT_EQ(h.app.remote_run().ws_req_id, "r2");
  EXPECT_EQ(h.commands.pending_tasks(), std::vector<std::string>{"乙"});
}

TEST(RemoteCommands, PushOfAnExistingNameStillSavesAndClearsTheTicks) {
  Handler h;
  h.commands._on_ws_command("run_loop", Json{{"task_names", Json::array({"乙"})}});
  ASSERT_TRUE(h.app.wait_for_log("🤖 模式: 🚀 正常工作", 5s));
  // Ticks are kept by position in the task list, here 甲 then 乙.
  EXPECT_EQ(h.commands.ticks(), (std::vector<bool>{false, true}));
  EXPECT_EQ(h.app.remote_run().ws_task_name, "乙");

  h.relay(Json{{"type", "push_task"}, {"task", Json{{"name", "甲"}, {"steps", Json::array()}}}});
  ASSERT_TRUE(h.app.wait_for_log("📋 管理员下发任务: 甲 (add)", 5s));
  // The save clears the ticks even though the pushed name already existed and the list did not
  // grow.
  EXPECT_EQ(h.commands.ticks(), (std::vector<bool>{false, false}));
  const Json saved = parse_json(read_text(h.dir / "config.json"));
  // The file now exists, so the push did save, and it holds the two original tasks with no second
  // 甲.
  EXPECT_EQ(saved["Tasks"], Json::array({task("甲"), task("乙")}));
  EXPECT_TRUE(h.app.is_running());  // the loop goes on
}

TEST(RemoteCommands, StopWithNothingRunningOnlySetsTheStopEvent) {
  Handler h;
  h.relay(Json{{"type", "admin_run"}, {"action", "stop"}});
  ASSERT_TRUE(h.app.wait_for_log("🛑 管理员停止当前任务", 5s));
  EXPECT_TRUE(h.app.stop_event().is_set());
  // The event is set, yet the robot never left its stopped state.
  EXPECT_EQ(h.robot.state(), rpa_engine::RobotController::State::stopped);
}

}  // namespace
}  // namespace zelvo::agent_test

namespace zelvo::agent_test {
namespace {

TEST(RemoteCommands, WindowBoardThroughSetTicksAndTheTickHook) {
  fs::path dir = temp_dir("remote-board");
  ConfigStore store{Paths::make(dir, dir), platform::atomic_write_file};
  store.edit([](Json& d) { d["Tasks"] = Json::array({task("甲"), task("乙"), task("丙")}); });
  HeadlessApp app{store, HeadlessApp::Options{false, true}};
  rpa_engine::RobotController robot{app, std::make_shared<const rpa_engine::Engine>()};
  std::vector<std::size_t> ticked_by_remote;
  int rebuilt = 0;
  // The hooks stand in for a window: tick receives the positions ticked by a remote run, and
  // config_saved is where a window would rebuild its task list.
  rpa_engine::RemoteCommands::Hooks hooks;
  hooks.tick = [&](const std::vector<std::size_t>& idx) { ticked_by_remote = idx; };
  hooks.config_saved = [&] { ++rebuilt; };
  rpa_engine::RemoteCommands commands{app, robot, "pc", hooks};

  commands.set_ticks({true, false, false});  // the user ticked 甲
  // The output member is itself JSON in a string, so it is parsed a second time.
  const Json list = parse_json((*commands._on_ws_command("get_tasks", Json::object()))["output"].get<std::string>());
  EXPECT_EQ(list["checked"], Json::array({"甲"}));

  commands._on_ws_command("run_loop", Json{{"task_name", "丙"}});
  ASSERT_TRUE(app.wait_for_log("▶️ 执行任务: [丙]", std::chrono::seconds(5)));
  // The hook gets only the position the remote command added, 2 for 丙, while ticks() holds that
  // one together with the user's own tick at 0.
  EXPECT_EQ(ticked_by_remote, std::vector<std::size_t>{2});
  EXPECT_EQ(commands.ticks(), (std::vector<bool>{true, false, true}));
  // The loop runs whatever is ticked, so the user's 甲 is executed along with the remote 丙.
  EXPECT_TRUE(app.wait_for_log("▶️ 执行任务: [甲]", std::chrono::seconds(1)));

  // A missing schedules member counts as an empty list, whereas one of the wrong kind is refused
  // with an exception.
  commands._on_ws_command("relay_cmd", Json{{"cmd", Json{{"type", "set_schedule"}}}});
  ASSERT_TRUE(app.wait_for_log("🕐 管理员更新排班 (0条)", std::chrono::seconds(5)));
  EXPECT_EQ(rebuilt, 1);
  EXPECT_EQ(commands.ticks(), (std::vector<bool>{false, false, false}));
  // The hooks refer to locals of this test, so the run has to end and the posted calls have to be
  // drained before the test returns.
  robot.stop_robot();
  robot.wait_idle(std::chrono::seconds(5));
  app.drain_ui();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvo::agent_test

namespace zelvo::agent_test {
namespace {

using namespace std::chrono_literals;

// The handler goes before the run it started and before the UI-thread calls it posted.
TEST(RemoteCommands, ItsRunsAndPostedCallsOutliveIt) {
  const fs::path dir = temp_dir("remote-life");
  ConfigStore store{Paths::make(dir, dir), platform::atomic_write_file};
  HeadlessApp app{store, HeadlessApp::Options{false, true}};
  auto e = std::make_shared<rpa_engine::Engine>();
  std::mutex mu;
  std::vector<std::string> actions;
  StopEvent searched;
  // Stub executors take the place of the real browser steps. They are called from the run and not
  // from the test body, hence the lock around actions.
  e->executors.add("system", [&](rpa_engine::StepContext& ctx) {
    std::lock_guard lock(mu);
    actions.push_back(records::text_field(ctx.step, "action"));
    return rpa_engine::StepResult{true, std::nullopt};
  });
  e->executors.add("deep_search", [&](rpa_engine::StepContext&) {
    searched.set();
    return rpa_engine::StepResult{true, std::nullopt};
  });
  rpa_engine::RobotController robot{app, e};
  auto commands = std::make_unique<rpa_engine::RemoteCommands>(app, robot, "my-pc");

  // A run is in progress: the administrator's built-in search waits for it to end.
  const auto claim = app.run_flag().try_claim();
  // The run flag is already claimed, so the built-in search can only wait. It has to keep all it
  // needs, because the handler that started it is destroyed further down.
  commands->_on_ws_command(
      "relay_cmd", Json{{"type", "relay_cmd"},
                        {"cmd", Json{{"type", "admin_run"}, {"tasks", Json::array({Json{{"name", "搜索网络"}}})}}}});
  ASSERT_TRUE(app.wait_for_log("🛑 管理员停止当前任务", 5s));
  std::this_thread::sleep_for(300ms);
  app.drain_ui();  // the waiting single run holds the built-in task now

  // A posted configuration change that has not run yet.
  StopEvent gate;
  // This call holds up the posted calls for at most 10 s, so the schedule change posted next is
  // still queued when the handler goes.
  app.after(0, [&gate] { gate.wait_for(10.0); });
  commands->_on_ws_command(
      "relay_cmd", Json{{"type", "relay_cmd"},
                        {"cmd", Json{{"type", "set_schedule"}, {"schedules", Json::array({Json::object()})}}}});
  // The handler must go before the gate opens; in the other order the schedule change could run
  // while its handler still existed.
  commands.reset();
  gate.set();
  app.drain_ui();
  EXPECT_FALSE(app.wait_for_log("管理员更新排班", 200ms));  // dropped with its handler
  EXPECT_EQ(store.get("WorkSchedules"), Json::array());

  // Releasing the claim lets the waiting search begin, now without a handler.
  app.run_flag().release(claim);
  ASSERT_TRUE(searched.wait_for(10.0)) << "the built-in search did not run";
  {
    std::lock_guard lock(mu);
    // Read under the lock; the system step that launches Chrome was recorded before the search
    // step was reached.
    EXPECT_EQ(actions, std::vector<std::string>{"launch_chrome"});
  }
  robot.stop_robot();
  ASSERT_TRUE(robot.wait_idle(10s));
  app.drain_ui();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zelvo::agent_test
