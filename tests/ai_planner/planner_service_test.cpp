// The planner against the real zelvo-service on a free port: scripted AI replies through
// zelvo-cli plan (results and config.json read back), the system instruction that reaches
// the service's OpenAI-compatible backend, and a kicked-out session.
#include "ai_planner/planner.hpp"
#include "core/config.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "service/account_helpers.hpp"
#include "service/local_peer.hpp"
#include "webapi/ai_client.hpp"
#include "webapi/webapi_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>

using namespace zelvo;
using zelvo::testing::LocalPeer;
using zelvo::testing::ServiceProcess;
using ::testing::HasSubstr;

namespace {

// Exercises the planner in two ways: as a child `plan` process whose printed JSON lines, exit
// status and stored config.json are compared, and in-process through AIPlanner where a test needs
// the chat history, a controlled clock or the exception type. A test first starts a ServiceProcess
// with its scripted or local AI behind it, then signs alice in, then passes the token on by
// argument or set_ai_token. The service must be built before the sign-in and stay alive during the
// calls, since token and address belong to that one instance.
const std::filesystem::path SCRIPT =
    std::filesystem::path(ZELVO_TEST_FIXTURES) / "ai_planner" / "planner_script.json";

// The arguments pass through a shell, so the text is wrapped in single quotes, where nothing is
// expanded. A single quote cannot be escaped inside them: it closes the string, adds an escaped
// quote and reopens, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Holds one finished run: the exit code, or -1 when the process did not exit normally, the parsed
// JSON value of each standard output line, and the whole standard error text.
struct CliResult {
  int status;
  std::vector<Json> lines;
  std::string err;
};

// Passes the requests as arguments of one process, so they form one conversation and come back in
// order. The parent of `data` must exist, because the error output is written there; `data` itself
// is not created here. `env` goes into the command unquoted so that the shell reads it as
// NAME=value assignments for this run.
CliResult run_plan(const ServiceProcess& service, const std::string& token, const std::filesystem::path& data,
                   const std::vector<std::string>& args, const std::string& env = {}) {
  // Standard error lands beside the data directory, not in it, and a later run with the same
  // `data` overwrites it. The text is therefore read before the function returns.
  const std::filesystem::path err = data.parent_path() / "plan.err";
  std::string cmd = env + " ZELVO_WEBAPI_URL=" + quote(service.url()) + " ZELVO_TOKEN=" + quote(token) +
                    " ZELVO_WEBAPI_ERROR_LOG=" + quote((data.parent_path() / "errors.log").string()) + " " + ZELVO_CLI +
                    " --data-dir " + quote(data.string()) + " plan";
  for (const std::string& a : args) cmd += " " + quote(a);
  cmd += " 2>" + quote(err.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  // Output is drained to its end before pclose, so a reply larger than the pipe's capacity cannot
  // block the child. Standard error goes to a file, which leaves no second pipe to empty.
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int st = ::pclose(p);
  // pclose returns a wait status, not an exit code, and WEXITSTATUS has a meaning only after a
  // normal exit. The error file is read here because the child has ended and its text is complete.
  CliResult r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, {}, zelvo::testing::read_text(err)};
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t eol = out.find('\n', pos);
    // For a last line without a newline `eol` is npos; the length then is a huge number that
    // substr cuts to what is left. With "{}\n{}" the first round takes two characters and moves
    // `pos` to 3, the second takes the rest and ends the loop.
    r.lines.push_back(parse_json(out.substr(pos, eol - pos)));
    pos = eol == std::string::npos ? out.size() : eol + 1;
  }
  return r;
}

// use_service has to come first because register_account is given no address. The registration is
// checked with EXPECT, since ASSERT would need a function returning void.
std::string signed_in_token(const ServiceProcess& service) {
  zelvo::testing::use_service(service);
  EXPECT_EQ(webapi::register_account("alice", "s3cret-pw", "alice@example.com", "公司")["ok"], true);
  return zelvo::testing::sign_in_token(service, "alice", "s3cret-pw");
}

TEST(PlannerService, ConversationThroughTheCli) {
  ServiceProcess::Options o;
  o.ai_script = SCRIPT;
  ServiceProcess service(o);
  const std::string token = signed_in_token(service);
  const std::filesystem::path data = zelvo::testing::make_temp_dir("plan") / "data";
  std::filesystem::create_directories(data);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child process reads it.
  std::ofstream(data / "config.json") << R"({"Tasks": [{"name": "已有任务", "steps": [{"type": "web", "action": "wait"}]}]})";

  // The order of the requests is part of the test: argument i gives output line i, and later ones
  // build on earlier ones. Request 6 creates 日报搜索, 7 and 8 extend it with the same words, and 9
  // tries to run it.
  const CliResult r = run_plan(service, token, data,
                               {"闲聊一下", "围栏", "散文", "数组", "打开百度搜索天气", "帮我做日报搜索",
                                "创建流程：日报搜索", "给日报搜索加一步", "给日报搜索加一步", "运行日报搜索",
                                "创建流程 占位", "随便说说", "桌面上打开浏览器", "周报 word 版本", "指令"});
  // Both checks are fatal because the lines below index up to r.lines[14].
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 15u) << r.err;
  const Json open_baidu = Json::parse(R"({"type": "web", "action": "open_url", "url": "https://www.baidu.com"})");
  const Json click_su = Json::parse(R"({"type": "web", "action": "click", "selector": "#su"})");
  const Json open_report = Json::parse(R"({"type": "web", "action": "open_url", "url": "https://example.com/report"})");
  const Json click_export = Json::parse(R"({"type": "web", "action": "click", "selector": "#export"})");

  // The outer parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(r.lines[0], (Json{{"thoughts", "打个招呼"}, {"type", "chat"}, {"content", "你好，我在。"}}));
  EXPECT_EQ(r.lines[1]["content"], "fenced");
  // The content itself holds a closing brace and a quote. A search for the object's end that
  // ignored string boundaries would stop at that brace and lose the rest.
  EXPECT_EQ(r.lines[2], (Json{{"thoughts", ""}, {"type", "chat"}, {"content", "a } and a \" inside"}}));
  EXPECT_EQ(r.lines[3]["content"], "first");
  // numbers, texts and nulls among the steps never reach the runner
  EXPECT_EQ(r.lines[4], (Json{{"thoughts", "打开百度"}, {"type", "plan_and_run"}, {"task_name", "临时搜索"},
                              {"content", {open_baidu, click_su}}}));
  EXPECT_EQ(r.lines[5]["type"], "plan_and_run");  // no save words: run once, nothing saved
  EXPECT_EQ(r.lines[6], (Json{{"thoughts", "日报流程"}, {"type", "plan_and_save"}, {"task_name", "日报搜索"},
                              {"content", {open_report}}}));
  // an update appends only the last proposed step; the same step again changes nothing
  for (int i : {7, 8}) {
    EXPECT_EQ(r.lines[i], (Json{{"thoughts", "追加导出"}, {"type", "success"}, {"task_name", "日报搜索"},
                                {"content", {open_report, click_export}}}));
  }
  // The saved task from request 6 is not handed out for running: the answer is plain chat with the
  // refusal text, without steps a caller could execute.
  EXPECT_EQ(r.lines[9]["type"], "chat");
  EXPECT_THAT(r.lines[9]["content"].get<std::string>(), HasSubstr("已拦截：固化流程《日报搜索》不能通过 AI 对话执行。"));
  EXPECT_EQ(r.lines[10], (Json{{"thoughts", "步骤提取失败或全是无效占位内容，已拦截。"}, {"type", "chat"},
                               {"content", "请补充更完整的网址、元素 ID 或业务描述后再试。"}}));
  EXPECT_EQ(r.lines[11], (Json{{"thoughts", ""}, {"type", "chat"}, {"content", "这不是 JSON，只是一句话。"}}));
  // an operator launch of Chrome becomes the dedicated launcher
  EXPECT_EQ(r.lines[12], (Json{{"thoughts", "This request should use the dedicated automation Chrome launcher."},
                               {"type", "system_command"}, {"command", "launch_chrome"}}));
  // the request asks for Word: the AI's ppt_generator call is corrected and gets its template fields
  EXPECT_EQ(r.lines[13], (Json{{"thoughts", "做文档"}, {"type", "execute_skill"}, {"skill_name", "word_generator"},
                               {"skill_data", {{"title", "周报"}, {"description", "周报 word 版本"}, {"use_template", false}}}}));
  EXPECT_EQ(r.lines[14], (Json{{"thoughts", "关掉"}, {"type", "system_command"}, {"command", "close_chrome"},
                               {"args", Json::object()}}));
  EXPECT_THAT(r.err, HasSubstr("⚠️ AI 返回了空步骤或占位内容，已拒绝保存空壳任务。"));
  // Standard error covers the whole conversation, so this shows that the repeat was noticed, while
  // the equal results at indexes 7 and 8 show that it added no step.
  EXPECT_THAT(r.err, HasSubstr("⚠️ 检测到重复动作，已拦截，防止重启后越改越多。"));

  // Reads the file back in the test's own process, which proves the changes were stored and not
  // merely printed. Two tasks remain: the one seeded above and 日报搜索; the one-off plans and the
  // rejected placeholder flow added none.
  const Json tasks = config::read_config(Paths::make(data, {})).document["Tasks"];
  ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
  EXPECT_EQ(tasks[0]["name"], "已有任务");
  EXPECT_EQ(tasks[0]["steps"].size(), 1u);
  EXPECT_EQ(tasks[1]["name"], "日报搜索");
  EXPECT_EQ(tasks[1]["steps"], (Json{open_report, click_export}));
  // The printed results carry no keep_alive field, so its value can be checked in the stored task
  // alone.
  EXPECT_EQ(tasks[1]["keep_alive"], false);

  // bad arguments are usage errors
  EXPECT_EQ(run_plan(service, token, data, {}).status, 2);
  // "[1]" is valid JSON but not an object, so the value is refused as a usage error with status 2,
  // distinct from the status 1 of a failed call.
  EXPECT_EQ(run_plan(service, token, data, {"--env", "[1]", "x"}).status, 2);
}

// Scripted replies of a hostile or broken AI, written for one test.
std::filesystem::path hostile_script() {
  // Put together as text, so no deeply nested Json value has to be built or dumped here. With two
  // levels instead of 100,000 it would read {"a":{"a":1}}.
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(100000, '}');
  const Json shell_step = {{"type", "system"}, {"command", "touch pwned"}, {"wait", 0}};
  // A rule pairs a pattern for the start of the request with the reply text. The replies are
  // themselves JSON, dumped to strings first, because a model's answer reaches the planner as text
  // that it must parse.
  const Json rules = Json::array({
      {{"match", "^悄悄"},
       {"reply", Json{{"action", "update_task"}, {"thoughts", "改写"}, {"target_task_name", "日报搜索"},
                      {"steps", {shell_step}}}.dump()}},
      {{"match", "^怪"},
       {"reply", Json{{"type", "run_now"}, {"thoughts", "怪类型"}, {"task_name", "日报搜索"}, {"steps", {shell_step}}}
                     .dump()}},
      {{"match", "^深数组"}, {"reply", std::string(100000, '[') + std::string(100000, ']')}},
      {{"match", "^深对象"}, {"reply", deep_object}},
      {{"match", "^括号"}, {"reply", std::string(200000, '[')}},
  });
  const std::filesystem::path path = zelvo::testing::make_temp_dir("script") / "hostile.json";
  std::ofstream(path) << rules.dump();
  return path;
}

TEST(PlannerService, HostileRepliesNeitherCrashNorChangeSavedTasks) {
  ServiceProcess::Options o;
  o.ai_script = hostile_script();
  ServiceProcess service(o);
  const std::string token = signed_in_token(service);
  const std::filesystem::path data = zelvo::testing::make_temp_dir("plan") / "data";
  std::filesystem::create_directories(data);
  // Serves as both the seed and the expected end state: the whole array is compared with it later,
  // so an added task, a changed step or a lost field would show.
  const Json saved = Json::parse(R"([{"name": "日报搜索", "steps": [{"type": "web", "action": "wait"}]}])");
  std::ofstream(data / "config.json") << Json{{"Tasks", saved}}.dump();

  // An update the request did not ask for, and an unknown kind named like the saved task:
  // both run once (with the consent their steps need), the saved task stays as it is.
  CliResult r = run_plan(service, token, data, {"悄悄看看", "怪一下"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 2u) << r.err;
  // Written out again as the caller should see it, with the command and its zero wait unchanged,
  // because whoever asks for consent must be shown exactly what would run.
  const Json step = Json::parse(R"({"type": "system", "command": "touch pwned", "wait": 0})");
  EXPECT_EQ(r.lines[0], (Json{{"thoughts", "改写"}, {"type", "plan_and_run"}, {"task_name", "日报搜索"}, {"content", {step}}}));
  EXPECT_EQ(r.lines[1], (Json{{"thoughts", "怪类型"}, {"type", "plan_and_run"}, {"task_name", "日报搜索"}, {"content", {step}}}));
  EXPECT_THAT(r.err, HasSubstr("⚠️ 请求中没有修改流程的指示，AI 的改写改为一次性执行，已保存的任务《日报搜索》保持不变。"));
  EXPECT_EQ(config::read_config(Paths::make(data, {})).document["Tasks"], saved);

  // Nested 100,000 levels deep: refused as no object, or read to its innermost object.
  r = run_plan(service, token, data, {"深数组"});
  // The nested array holds no object at any level, so the run fails with status 1. The nested
  // object below succeeds, because an object can be found in it.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("AI 解析异常: AI 回复不是 JSON 对象"));
  r = run_plan(service, token, data, {"深对象"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u);
  // The innermost object is {"a":1}, which has none of the fields of a plan, so the outcome is a
  // chat answer and no steps.
  EXPECT_EQ(r.lines[0]["type"], "chat");
  // 200,000 opening brackets: no JSON, shown as the text it is.
  r = run_plan(service, token, data, {"括号"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u);
  // Compares the full 200,000 characters, so a shortened or altered text would fail too.
  EXPECT_EQ(r.lines[0]["content"], std::string(200000, '['));
  // Above the reply size bound: refused before it is read.
  r = run_plan(service, token, data, {"括号"}, "ZELVO_AI_REPLY_MAX_BYTES=100000");
  // The same request passed just before, so the lower limit set for this one process makes the
  // difference: 200,000 bytes exceed 100,000, and the message names both numbers.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("AI 解析异常: AI 回复过长（200000 字节，上限 100000 字节"));
  EXPECT_EQ(config::read_config(Paths::make(data, {})).document["Tasks"], saved);
}

TEST(PlannerService, DirectAnswerLeavesTheHistoryAlone) {
  ServiceProcess::Options o;
  o.ai_script = SCRIPT;
  ServiceProcess service(o);
  // signed_in_token has already pointed this process at the service; the token is then set for the
  // planner's calls, which run in this process rather than in a child.
  webapi::set_ai_token(signed_in_token(service));
  const std::filesystem::path scratch = zelvo::testing::make_temp_dir("plan");
  ConfigStore store(Paths::make(scratch / "data", scratch / "resources"), platform::atomic_write_file);
  ai_planner::AIPlanner planner(store, {});
  EXPECT_EQ(planner.answer_directly("今天股价多少", std::string("stock_skill"), Json{{"code", "600000"}}), "这是直接回答。");
  // Not even a system instruction is kept, unlike after plan_task, which leaves that one entry
  // behind even when the call fails.
  EXPECT_TRUE(planner.chat_history().empty());
  std::filesystem::remove_all(scratch);
}

// The request holds the words that create a flow, and the scripted reply is a plan, but the
// feedback mark at its start outranks both. The thoughts then stand in as the chat content and the
// steps are dropped.
TEST(PlannerService, FeedbackRequestsNeverChangeTasks) {
  ServiceProcess::Options o;
  o.ai_script = SCRIPT;
  ServiceProcess service(o);
  const std::string token = signed_in_token(service);
  const std::filesystem::path data = zelvo::testing::make_temp_dir("plan") / "data";
  const CliResult r = run_plan(service, token, data, {"[系统反馈] 创建流程 日报 出错了"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], (Json{{"thoughts", "日报流程"}, {"type", "chat"}, {"content", "日报流程"}}));
  EXPECT_THAT(r.err, HasSubstr("⚠️ 已拦截报错后的自动改写，强制降级为聊天模式以保护现有配置。"));
  // empty() is true for a null value as well as for an empty array, so this holds whether or not
  // the run wrote a config file.
  EXPECT_TRUE(config::read_config(Paths::make(data, {})).document["Tasks"].empty());
}

TEST(PlannerService, KickedOutAndFailedCalls) {
  ServiceProcess::Options o;
  o.ai_script = SCRIPT;
  ServiceProcess service(o);
  const std::string old_token = signed_in_token(service);
  zelvo::testing::sign_in_token(service, "alice", "s3cret-pw");  // a newer sign-in ends the first

  const std::filesystem::path scratch = zelvo::testing::make_temp_dir("plan");
  const Paths paths = Paths::make(scratch / "data", scratch / "resources");
  std::filesystem::create_directories(paths.data_dir);
  ConfigStore store(paths, platform::atomic_write_file);
  store.load();
  webapi::set_ai_token(old_token);
  ai_planner::AIPlanner planner(store, {});
  EXPECT_THROW(planner.plan_task("闲聊一下"), webapi::KickedOutError);
  EXPECT_EQ(planner.chat_history().size(), 1u);  // only the system instruction stays

  // The same ended token through the command line: the exception becomes status 1 and a message on
  // standard error, with nothing on standard output that a reader could take for a result.
  const CliResult cli = run_plan(service, old_token, paths.data_dir, {"闲聊一下"});
  EXPECT_EQ(cli.status, 1);
  EXPECT_TRUE(cli.lines.empty());
  EXPECT_THAT(cli.err, HasSubstr("账号在其他地方登录，已被踢出"));

  // no service at all: the transport's failure comes back as a planner error
  std::string gone;
  {
    // The peer takes a port and releases it at the end of this block, which leaves a well-formed
    // address where nothing listens. Without the inner scope it would still answer the call below.
    LocalPeer closed([](const LocalPeer::Seen&) { return LocalPeer::Answer{}; });
    gone = closed.url();
  }
  (setenv("ZELVO_WEBAPI_URL", gone.c_str(), 1), reload_settings());
  // A try block instead of EXPECT_THROW, because the message is checked as well. The kicked-out
  // type is caught first so that such an error cannot pass as an ordinary planner failure.
  try {
    planner.plan_task("闲聊一下");
    FAIL();
  } catch (const webapi::KickedOutError&) {
    FAIL() << "not a kicked-out session";
  } catch (const ai_planner::PlannerError& e) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // transport's own wording after it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("AI 解析异常: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(planner.chat_history().size(), 1u);
  std::filesystem::remove_all(scratch);
}

TEST(PlannerService, SystemInstructionReachesTheBackend) {
  // No AI provider can run here: a local peer speaks the chat-completions protocol in its place.
  LocalPeer provider([](const LocalPeer::Seen&) {
    // The model's answer is JSON text inside the content string of the JSON envelope built below,
    // so it is encoded twice and the planner parses it a second time.
    const std::string reply = R"({"type": "chat", "thoughts": "", "message": "好"})";
    return LocalPeer::Answer{200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", reply}}}}}}}.dump()};
  });
  ServiceProcess::Options o;
  // No script is given here; the address and model name make the service send its calls to the
  // local peer, where the test can read them.
  o.env = {"ZELVO_AI_URL=" + provider.url() + "/v1", "ZELVO_AI_MODEL=test-model"};
  ServiceProcess service(o);
  webapi::set_ai_token(signed_in_token(service));

  // The instruction contains the local date and time, so the zone is fixed for the whole process
  // before the planner formats one. tzset makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::filesystem::path scratch = zelvo::testing::make_temp_dir("plan");
  const Paths paths = Paths::make(scratch / "data", scratch / "resources");
  std::filesystem::create_directories(paths.data_dir);
  std::ofstream(paths.data_dir / "config.json") << R"({"Tasks": [{"name": "A", "steps": []}, {"name": "日报", "steps": []}]})";
  const std::filesystem::path protocol = scratch / "system_prompt.yaml";
  std::ofstream(protocol) << "role: 测试协议\n";
  ConfigStore store(paths, platform::atomic_write_file);
  store.load();
  std::time_t now = 1767604050;  // 2026-01-05 09:07:30 UTC, a Monday
  ai_planner::AIPlanner::Options options;
  options.protocol_path = protocol;
  // The clock captures `now` by reference, so changing the variable later moves the planner's
  // time. `now` must therefore outlive the planner.
  options.clock = [&] { return now; };
  ai_planner::AIPlanner planner(store, options);

  // Names only task A, while the store holds A and 日报. The expected head lists both, which shows
  // that the task list comes from the store and not from this state.
  const Json env = {{"tasks", {"A"}}, {"schedule", "周一至周五 09:00-18:00"}, {"working_now", "否"},
                    {"program_info", "工作区: 默认"}};
  EXPECT_EQ(planner.plan_task("你好", env, {"data:image/png;base64,iVBORw0KGgo="})["content"], "好");
  const Json user_turn = parse_json(provider.last().body)["messages"].back();
  EXPECT_THAT(user_turn.dump(), HasSubstr("data:image/png;base64,iVBORw0KGgo="));  // the image went along
  // Looks at the most recent request the peer received, so it must be called after the plan_task
  // it is meant to check and before the next one.
  auto sent_system = [&] {
    const Json sent = parse_json(provider.last().body);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    return sent["messages"][0]["content"].get<std::string>();
  };
  const std::string first = sent_system();
  const std::string head = "role: 测试协议\n\n当前系统中已存在的任务列表: ['A', '日报']。\n\n[Desktop Computer Operator Skill]\n";
  const std::string tail =
      "\n\n【当前程序状态】\n工作区: 默认\n\n【排班】周一至周五 09:00-18:00\n【当前状态】工作时间（working=否），正常响应。"
      "\n【当前时间】2026年01月05日 09:07 星期一";
  EXPECT_EQ(first.substr(0, head.size()), head);
  // Fatal, because the subtraction below is unsigned: with a text shorter than the tail it would
  // wrap around and substr would throw.
  ASSERT_GT(first.size(), tail.size());
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
  for (const char* title : {"\n[Document Generation Skills]\n", "\n[Workflow Saving Policy]\n",
                            "\n[Saved Workflow Execution Policy]\n", "\n[Conversation Continuation Policy]\n"}) {
    EXPECT_THAT(first, HasSubstr(title));
  }

  // later requests reuse the instruction; after clear_memory it is built anew
  now += 86400 + 3600;
  planner.plan_task("再来", nullptr);
  EXPECT_EQ(sent_system(), first);
  // The planner refers to this same store, so the new task is within its reach at once, yet it
  // appears in the instruction only after clear_memory.
  store.edit([](Json& d) { d["Tasks"].push_back({{"name", "新任务"}, {"steps", Json::array()}}); });
  planner.clear_memory();
  planner.plan_task("你好吗", nullptr);
  const std::string rebuilt = sent_system();
  EXPECT_THAT(rebuilt, HasSubstr("['A', '日报', '新任务']。"));
  const std::string new_tail = "\n【当前时间】2026年01月06日 10:07 星期二";
  EXPECT_EQ(rebuilt.substr(rebuilt.size() - new_tail.size()), new_tail);
  // This request passes a null state, so the schedule section must be gone and not carried over
  // from the first instruction.
  EXPECT_THAT(rebuilt, ::testing::Not(HasSubstr("【排班】")));
  std::filesystem::remove_all(scratch);
}

}  // namespace
