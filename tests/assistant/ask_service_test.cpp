// The request pipeline through the real zelvo-cli ask against zelvo-service on a free port:
// scripted AI answers, the one-off runs and their confirmation, saved tasks read back from
// config.json, skills with the summarising call and the direct-answer fallback, working time
// and a taken-over sign-in; attachments as the service's AI backend receives them.
#include "core/config.hpp"
#include "core/settings.hpp"
#include "service/account_helpers.hpp"
#include "service/local_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>

using namespace zelvo;
using zelvo::testing::LocalPeer;
using zelvo::testing::ServiceProcess;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Sends typed requests to a child `ask` process and checks the chat lines it prints, its exit
// status and what it leaves on disk. A test calls start_service first, which provides the service,
// the token and the directories that write_config and ask rely on. Requests in one ask call share
// a process and a conversation; separate calls start anew and share the data directory and the
// service. Standard input is empty, so a question is answered with no unless --yes is given. Where
// the scripted AI is not enough, a LocalPeer plays the outside server.
const std::filesystem::path SCRIPT = std::filesystem::path(ZELVO_TEST_FIXTURES) / "assistant" / "ask_script.json";

// Closes the quoted string, adds an escaped quote and reopens it for a single quote in the text.
// It serves two shells: the one that starts zelvo-cli, and the one that would run a command
// written into a scripted step.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Keeps the raw output next to the derived lines, so that a failed check can print everything the
// run wrote.
struct AskResult {
  int status;
  std::string out;
  std::string err;
  // The standard output lines without the time prefix of log lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::size_t pos = 0;
    // A final newline adds no empty entry, while a blank line in the middle stays as an empty
    // string. Exact comparisons of the whole list depend on this.
    while (pos < out.size()) {
      const std::size_t eol = out.find('\n', pos);
      std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      // The prefix is 11 bytes: in "[09:07:30] text" the brackets stand at 0 and 9, a space at 10,
      // and the text starts at 11. Lines without this shape stay as they are.
      if (line.size() > 11 && line[0] == '[' && line[9] == ']') line = line.substr(11);
      v.push_back(line);
      pos = eol == std::string::npos ? out.size() : eol + 1;
    }
    return v;
  }
};

// Setup is an explicit call and not SetUp, because a test chooses its script and environment
// before the service starts.
class AskTest : public ::testing::Test {
 protected:
  void start_service(ServiceProcess::Options o = {}) {
    // The shared script is a fallback for a test that sets neither a script nor an environment.
    // One that sets the environment and still wants scripted answers must name the script itself,
    // as the search test does; the attachment test leaves it out so that its own peer answers.
    if (o.ai_script.empty() && o.env.empty()) o.ai_script = SCRIPT;
    service_ = std::make_unique<ServiceProcess>(o);
    // Must precede the registration, which is given no address of its own.
    zelvo::testing::use_service(*service_);
    EXPECT_EQ(webapi::register_account("alice", "s3cret-pw", "alice@example.com", "公司")["ok"], true);
    token_ = zelvo::testing::sign_in_token(*service_, "alice", "s3cret-pw");
    scratch_ = zelvo::testing::make_temp_dir("ask");
    data_ = scratch_ / "data";
    std::filesystem::create_directories(data_);
  }
  void TearDown() override {
    // TearDown also runs when start_service was never called; the path is then empty and there is
    // nothing to remove.
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // Needs start_service before it, for the address, the token and the scratch directory. Each call
  // is a new process, so what one call leaves for the next is on disk or in the service.
  AskResult ask(const std::vector<std::string>& args) const {
    const std::filesystem::path err = scratch_ / "ask.err";
    // cli_env_ is inserted unquoted so that the shell sees its assignments. The Chrome path names
    // a file that does not exist, so a run cannot start a browser through that setting.
    std::string cmd = cli_env_ + " ZELVO_WEBAPI_URL=" + quote(service_->url()) + " ZELVO_TOKEN=" + quote(token_) +
                      " ZELVO_CHROME_PATH=/nonexistent/chrome ZELVO_WEBAPI_ERROR_LOG=" +
                      quote((scratch_ / "errors.log").string()) + " " + ZELVO_CLI + " --data-dir " +
                      quote(data_.string()) + " ask";
    for (const std::string& a : args) cmd += " " + quote(a);
    // With standard input at /dev/null a confirmation question meets the end of input at once
    // instead of waiting. The tests rely on this counting as a refusal.
    cmd += " 2>" + quote(err.string()) + " </dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    const int st = ::pclose(p);
    // The wait status is turned into an exit code, with -1 for a process that did not exit
    // normally. The error file is complete by now, because pclose has waited for the child.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, zelvo::testing::read_text(err)};
  }

  // Call it after start_service, which creates the directory, and before ask. It replaces the
  // whole file, and the stream is closed on return.
  void write_config(const std::string& json) const { std::ofstream(data_ / "config.json") << json; }

  // A pointer, because the service starts with options chosen in the test body, after the fixture
  // has been constructed.
  std::unique_ptr<ServiceProcess> service_;
  // Belongs to the sign-in made by start_service; a later sign-in of the same account ends it,
  // while this member keeps the old value.
  std::string token_;
  std::string cli_env_;  // "NAME=value …" for zelvo-cli
  std::filesystem::path scratch_, data_;
};

// Index of the first line containing `needle` at or after `from`; -1 when none.
long find_line(const std::vector<std::string>& lines, const std::string& needle, long from = 0) {
  // Signed indexes leave room for -1 as the result. `from` must not be negative, since the cast
  // would turn it into a huge index; callers that pass on an earlier result therefore assert first
  // that it was found.
  for (long i = from; i < static_cast<long>(lines.size()); ++i)
    if (lines[static_cast<std::size_t>(i)].find(needle) != std::string::npos) return i;
  return -1;
}

TEST_F(AskTest, ChatAndSavedTaskInOneConversation) {
  start_service();
  write_config(R"({"Tasks": [{"name": "已有任务", "steps": []}]})");
  // The three requests share one conversation, so the third can extend the flow that the second
  // has just saved.
  const AskResult r = ask({"闲聊一下", "创建流程：日报搜索", "给日报搜索加一步"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> expected = {"👤 [老板]: 闲聊一下",
                                             "🧠 打个招呼",
                                             "🤖 [AI]: 你好，我在。",
                                             "👤 [老板]: 创建流程：日报搜索",
                                             "🧠 日报流程",
                                             "✅ 已为你创建并加载全新流程：《日报搜索》。",
                                             "👤 [老板]: 给日报搜索加一步",
                                             "🧠 追加导出",
                                             "✅ 任务《日报搜索》追加动作已完成。"};
  // The whole output is compared, so an extra log line or a missing chat line fails as well as a
  // changed one.
  EXPECT_EQ(r.lines(), expected) << r.out;
  const Json tasks = config::read_config(Paths::make(data_, {})).document["Tasks"];
  ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
  EXPECT_EQ(tasks[1]["name"], "日报搜索");
  ASSERT_EQ(tasks[1]["steps"].size(), 2u) << tasks.dump();
  // The first step comes from the creation and the second from the update, so their order shows
  // that the update appended and did not replace.
  EXPECT_EQ(tasks[1]["steps"][0]["url"], "https://example.com/report");
  EXPECT_EQ(tasks[1]["steps"][1]["selector"], "#export");
}

TEST_F(AskTest, OneOffRunOfCatalogueStepsRunsAtOnce) {
  start_service();
  const AskResult r = ask({"跑一下"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = r.lines();
  const long announce = find_line(lines, "🤖 [AI]: 将按一次性任务执行《等一等》，不会保存为流程。");
  const long ended = find_line(lines, "🤖 [AI]: 《等一等》的一次性执行已结束，未保存为流程。");
  // Fatal, because `announce` is the starting index of the searches below.
  ASSERT_GE(announce, 0) << r.out;
  ASSERT_GT(ended, announce) << r.out;
  // the run's log lines come between the two chat lines
  EXPECT_GT(find_line(lines, "试运行跑通", announce), announce) << r.out;
  // A missing line would give -1 and pass this check by itself; the check before it rules that
  // out.
  EXPECT_LT(find_line(lines, "试运行跑通", announce), ended) << r.out;
  EXPECT_EQ(find_line(lines, "未确认执行"), -1) << r.out;
  // a one-off run is never saved
  EXPECT_TRUE(config::read_config(Paths::make(data_, {})).document["Tasks"].empty());
}

TEST_F(AskTest, ShellCommandOfTheAiNeedsConsent) {
  start_service();
  const std::filesystem::path marker = data_ / "ask_marker.txt";
  const AskResult refused = ask({"执行命令"});
  // Declining is a normal outcome and not an error, so the status stays 0 and the cancellation is
  // told in the chat.
  ASSERT_EQ(refused.status, 0) << refused.out << refused.err;
  EXPECT_GE(find_line(refused.lines(), "🔔 [系统]: 未确认执行，一次性任务《写文件》已取消。"), 0) << refused.out;
  EXPECT_EQ(find_line(refused.lines(), "一次性执行已结束"), -1) << refused.out;
  // Checked before the second run, which is meant to create the same file; afterwards its absence
  // could no longer be shown.
  EXPECT_FALSE(std::filesystem::exists(marker));

  const AskResult allowed = ask({"--yes", "执行命令"});
  ASSERT_EQ(allowed.status, 0) << allowed.out << allowed.err;
  EXPECT_GE(find_line(allowed.lines(), "🤖 [AI]: 《写文件》的一次性执行已结束，未保存为流程。"), 0) << allowed.out;
  // The command may still be at work when ask has returned, so the file is awaited for up to 5
  // seconds, in 50 rounds of 100 ms.
  for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(std::filesystem::exists(marker)) << allowed.out;
}

// Replies of a hostile AI for one test, as --ai-script rules.
std::filesystem::path write_script(const Json& rules,
                                   const std::filesystem::path& dir = zelvo::testing::make_temp_dir("script")) {
  // The default directory is made anew at each call. A caller passes its own when the rules must
  // contain a path inside it, which has to be known before the script is written.
  const std::filesystem::path path = dir / "script.json";
  std::ofstream(path) << rules.dump();
  return path;
}

TEST_F(AskTest, AnAiReplyChangesASavedTaskOnlyWhenAsked) {
  const std::filesystem::path script_dir = zelvo::testing::make_temp_dir("script");
  const std::filesystem::path marker = script_dir / "unasked_update.txt";
  // The marker's full path is part of the command, so the check does not depend on the directory a
  // command would run in. The path is quoted because a shell reads it.
  const Json shell_step = {{"type", "system"}, {"command", "touch " + quote(marker.string())}, {"wait", 0}};
  ServiceProcess::Options o;
  o.ai_script = write_script(Json::array({
      {{"match", "^看看"},
       {"reply", Json{{"action", "update_task"}, {"thoughts", "改写"}, {"target_task_name", "日报搜索"},
                      {"steps", {shell_step}}}.dump()}},
      {{"match", "^修改日报搜索"},
       {"reply", Json{{"action", "update_task"}, {"thoughts", "按要求修改"}, {"target_task_name", "日报搜索"},
                      {"steps", {{{"type", "web"}, {"action", "click"}, {"selector", "#export"}}}}}.dump()}},
  }), script_dir);
  start_service(o);
  const Json saved = Json::parse(R"([{"name": "日报搜索", "steps": [{"type": "web", "action": "wait"}]}])");
  write_config(Json{{"Tasks", saved}}.dump());

  // Not asked for: carried out once, with the question its shell step needs (answered no).
  const AskResult r = ask({"看看"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = r.lines();
  EXPECT_GE(find_line(lines, "🤖 [AI]: 将按一次性任务执行《日报搜索》，不会保存为流程。"), 0) << r.out;
  EXPECT_GE(find_line(lines, "🔔 [系统]: 未确认执行，一次性任务《日报搜索》已取消。"), 0) << r.out;
  EXPECT_EQ(find_line(lines, "追加动作已完成"), -1) << r.out;
  // The stored tasks still equal the seed, although the reply named 日报搜索 as its target: what
  // counts is whether the user's words ask for a change.
  EXPECT_EQ(config::read_config(Paths::make(data_, {})).document["Tasks"], saved);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Asked for: the task is extended as before.
  const AskResult asked = ask({"修改日报搜索：最后点导出"});
  ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
  EXPECT_GE(find_line(asked.lines(), "✅ 任务《日报搜索》追加动作已完成。"), 0) << asked.out;
  // The seeded wait step plus the appended click make two; replacing the steps would leave one.
  EXPECT_EQ(config::read_config(Paths::make(data_, {})).document["Tasks"][0]["steps"].size(), 2u);
}

TEST_F(AskTest, AnEndlessOneOffPlanStopsAtItsBudget) {
  ServiceProcess::Options o;
  o.ai_script = write_script(Json::array({
      // A jump to itself without a pause, and a pause far longer than any budget.
      {{"match", "^转圈"},
       {"reply", Json{{"type", "plan_and_run"}, {"thoughts", ""}, {"task_name", "转圈"},
                      {"steps", {{{"type", "jump"}, {"target_step", 1}, {"wait", 0}}}}}.dump()}},
      {{"match", "^久等"},
       {"reply", Json{{"type", "plan_and_run"}, {"thoughts", ""}, {"task_name", "久等"},
                      {"steps", {{{"type", "jump"}, {"target_step", 1}, {"wait", 3600}}}}}.dump()}},
  }));
  start_service(o);
  // Set for the ask process and not for the service. Both limits apply to both runs: the jump
  // without a pause has to reach 500 steps within the second, and the long pause meets the time
  // limit first.
  cli_env_ = "ZELVO_AI_RUN_MAX_STEPS=500 ZELVO_AI_RUN_MAX_SECONDS=1";
  const AskResult spin = ask({"转圈"});
  ASSERT_EQ(spin.status, 0) << spin.err;
  auto lines = spin.lines();
  EXPECT_GE(find_line(lines, "⏱️ 一次性任务已执行 500 步，达到步数上限 (ZELVO_AI_RUN_MAX_STEPS)，已停止执行。"), 0)
      << spin.out.substr(spin.out.size() > 2000 ? spin.out.size() - 2000 : 0);
  // A step prints one such line, so exactly 500 means that the limit let step 500 run and stopped
  // before step 501.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "    🟪 [步1] 无条件强制跳转！"), 500);
  EXPECT_GE(find_line(lines, "🤖 [AI]: 《转圈》的一次性执行已结束，未保存为流程。"), 0);
  EXPECT_EQ(find_line(lines, "试运行跑通"), -1) << "a stopped run is not reported as a success";

  // Its single step pauses for 3600 seconds, so the time limit has to cut a pause short. A check
  // made merely between steps would leave the test waiting for an hour.
  const AskResult wait = ask({"久等"});
  ASSERT_EQ(wait.status, 0) << wait.err;
  lines = wait.lines();
  EXPECT_GE(find_line(lines, "⏱️ 一次性任务运行已达 1.0 秒的时间上限 (ZELVO_AI_RUN_MAX_SECONDS)，已停止执行。"), 0)
      << wait.out;
  EXPECT_GE(find_line(lines, "🤖 [AI]: 《久等》的一次性执行已结束，未保存为流程。"), 0) << wait.out;
}

TEST_F(AskTest, DeepRepliesNeverCrashTheAssistant) {
  // Nests the key "type", which a reader of replies looks for, so the field is present but holds
  // another object. Two levels would read {"type":{"type":1}}.
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += "{\"type\":";
  deep_object += "1" + std::string(100000, '}');
  ServiceProcess::Options o;
  o.ai_script = write_script(Json::array({
      {{"match", "^深数组"}, {"reply", std::string(100000, '[') + std::string(100000, ']')}},
      {{"match", "^深对象"}, {"reply", deep_object}},
  }));
  start_service(o);
  const AskResult r = ask({"深数组", "深对象"});
  // Accepts whatever exit code a normal end gives, since the first request does fail; -1 would
  // mean that the process did not exit normally.
  ASSERT_GE(r.status, 0) << "ended by a signal";
  const auto lines = r.lines();
  EXPECT_GE(find_line(lines, "❌ 运行异常: AI 解析异常: AI 回复不是 JSON 对象"), 0) << r.out;
  // The second request is echoed although the first ended in an error, so one bad reply does not
  // end the conversation. How the nested object itself is answered is left open.
  EXPECT_GE(find_line(lines, "👤 [老板]: 深对象"), 0) << r.out;
}

TEST_F(AskTest, SearchSkillIsSummarisedUnlessTheUserDeclines) {
  // No outside search engine can run here: a local peer answers the service's search call.
  LocalPeer engine([](const LocalPeer::Seen&) {
    return LocalPeer::Answer{200, "结果一: 明天晴\n结果二", "text/plain; charset=utf-8", 0};
  });
  ServiceProcess::Options o;
  o.ai_script = SCRIPT;
  // Set together with the script, because the fallback in start_service does not apply once an
  // environment is given.
  o.env = {"ZELVO_SEARCH_URL=" + engine.url() + "/s?q={q}"};
  start_service(o);

  const AskResult yes = ask({"--yes", "查一下天气"});
  ASSERT_EQ(yes.status, 0) << yes.out << yes.err;
  const std::vector<std::string> expected = {"👤 [老板]: 查一下天气", "🧠 去搜索",
                                             "🔔 [系统]: 正在激活高级技能 ws_search...", "🤖 [AI]: 总结：明天晴。"};
  std::vector<std::string> chat;
  // Keeps the lines that start with one of the four chat symbols, so other log output of the skill
  // cannot disturb the comparison of order and wording.
  for (const std::string& l : yes.lines())
    if (l.rfind("👤", 0) == 0 || l.rfind("🧠", 0) == 0 || l.rfind("🔔", 0) == 0 || l.rfind("🤖", 0) == 0) chat.push_back(l);
  EXPECT_EQ(chat, expected) << yes.out;

  // declined: the cancellation is shown as it is and never handed to the summarising call
  const AskResult no = ask({"查一下天气"});
  ASSERT_EQ(no.status, 0) << no.out << no.err;
  EXPECT_GE(find_line(no.lines(), "🤖 [AI]: 用户取消了搜索"), 0) << no.out;
  // The summary's text would show that the summarising call had taken place, so its absence
  // matters as much as the cancellation line above.
  EXPECT_EQ(find_line(no.lines(), "总结"), -1) << no.out;
}

TEST_F(AskTest, MissingSkillFallsBackToADirectAnswer) {
  start_service();
  const AskResult r = ask({"做幻灯片"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> expected = {"👤 [老板]: 做幻灯片", "🧠 做 PPT",
                                             "🔔 [系统]: 正在激活高级技能 slides_maker...",
                                             "🔔 [系统]: 未找到名为 'slides_maker' 的技能，已改为直接回答。",
                                             "🤖 [AI]: 这是直接回答。"};
  // The whole output is fixed: the missing skill is named once, and the answer follows without a
  // failure status.
  EXPECT_EQ(r.lines(), expected) << r.out;
}

TEST_F(AskTest, OutsideWorkingHoursTypedRequestsRest) {
  start_service();
  // a schedule without days_of_week never covers a moment
  write_config(R"({"Tasks": [], "WorkSchedules": [{"start_time": "00:00", "end_time": "23:59"}]})");
  const AskResult r = ask({"闲聊一下"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> expected = {"👤 [老板]: 闲聊一下", "🛌 [系统拦截]: 当前时间不在排班范围内，ZELVO正在休息。"};
  // No 🧠 line and no answer follow the request, so it ends at the schedule check. The status is
  // still 0, because resting is not a failure.
  EXPECT_EQ(r.lines(), expected) << r.out;
}

TEST_F(AskTest, KickedOutAndFailedCalls) {
  start_service();
  zelvo::testing::sign_in_token(*service_, "alice", "s3cret-pw");  // a newer sign-in ends ours
  const AskResult r = ask({"闲聊一下"});
  EXPECT_EQ(r.status, 1) << r.out;
  const auto lines = r.lines();
  // Fatal, because both lines are indexed below. Two lines also mean that nothing was printed as
  // an answer before the sign-in was found to have ended.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "👤 [老板]: 闲聊一下");
  EXPECT_EQ(lines[1].rfind("🔒 ", 0), 0u) << lines[1];
  EXPECT_THAT(lines[1], HasSubstr("账号在其他地方登录，已被踢出"));

  // bad arguments are usage errors
  EXPECT_EQ(ask({}).status, 2);
  EXPECT_EQ(ask({"--attach"}).status, 2);
  // The token has ended by now, yet the status is 2 and not 1, so the arguments are judged before
  // a call to the service can fail.
  EXPECT_EQ(ask({"--bogus", "x"}).status, 2);
}

TEST_F(AskTest, AttachmentsReachTheAiBackend) {
  // No AI provider can run here: a local peer speaks the chat-completions protocol behind the service.
  LocalPeer provider([](const LocalPeer::Seen&) {
    const std::string reply = R"({"type": "chat", "thoughts": "", "message": "收到附件。"})";
    return LocalPeer::Answer{200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", reply}}}}}}}.dump()};
  });
  ServiceProcess::Options o;
  o.env = {"ZELVO_AI_URL=" + provider.url() + "/v1", "ZELVO_AI_MODEL=test-model"};
  start_service(o);

  const std::filesystem::path png = scratch_ / "pixel.png";
  // The length is given because the bytes contain zeros, at which a plain C string would end: 8
  // bytes of signature, 4 of length and 4 of chunk name make 16.
  const std::string png_bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::ofstream(png, std::ios::binary) << png_bytes;
  const std::filesystem::path note = scratch_ / "note.txt";
  std::ofstream(note) << "会议纪要：周五交付 ✅";
  // a two-page PDF written by LibreOffice from an HTML page with a page break
  const std::filesystem::path html = scratch_ / "pages.html";
  std::ofstream(html) << "<html><head><meta charset=\"utf-8\"></head><body><p>第一页内容</p>"
                     "<p style=\"page-break-before: always\">Second page text</p></body></html>";
  // Runs in the scratch directory so that the PDF is written there, and with HOME set to it so
  // that LibreOffice keeps its profile out of the real home directory. soffice must be on the
  // PATH.
  const std::string convert = "cd " + quote(scratch_.string()) + " && HOME=" + quote(scratch_.string()) +
                              " soffice --headless --convert-to pdf:writer_web_pdf_Export pages.html >/dev/null 2>&1";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  const std::filesystem::path pdf = scratch_ / "pages.pdf";
  // An exit status of 0 does not prove that a file was written, so the file is checked before its
  // pages are counted.
  ASSERT_TRUE(std::filesystem::exists(pdf));
  const std::string pages = "pdfinfo " + quote(pdf.string()) + " | grep -q '^Pages: *2$'";
  ASSERT_EQ(std::system(pages.c_str()), 0) << "the fixture PDF has two pages";

  // gone.txt is never created. It must cost no more than a warning, while the other three files
  // still go out with the first of the two requests.
  const AskResult r = ask({"--attach", png.string(), "--attach", note.string(), "--attach", pdf.string(),
                           "--attach", (scratch_ / "gone.txt").string(), "看附件", "闲聊"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = r.lines();
  EXPECT_GE(find_line(lines, "⚠️ 文件处理失败 gone.txt: "), 0) << r.out;
  EXPECT_GE(find_line(lines, "🤖 [AI]: 收到附件。"), 0) << r.out;

  const std::vector<LocalPeer::Seen> seen = provider.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The last message is the user's current turn; the instruction and earlier turns come before it.
  const Json first = parse_json(seen[0].body)["messages"].back();
  const std::string sent = first.dump();
  // 16 bytes are five groups of three and one byte over, which gives 24 characters ending in two
  // equals signs.
  EXPECT_THAT(sent, HasSubstr("data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="));
  std::string text;
  for (const Json& part : first["content"])
    if (part.value("type", "") == "text") text += part.value("text", "");
  // the image travels as a data URL, the text and the PDF's pages as text blocks
  EXPECT_THAT(text, HasSubstr("看附件\n\n【附件内容】\n=== note.txt ===\n会议纪要：周五交付 ✅\n\n=== pages.pdf ===\n"));
  // One phrase from each page is looked for, without fixing how the extracted text is laid out.
  EXPECT_THAT(text, HasSubstr("第一页内容"));
  EXPECT_THAT(text, HasSubstr("Second page text"));
  // the attachment list is empty for the next request
  const Json second = parse_json(seen[1].body)["messages"].back();
  // Looks at the newest turn alone, so it tells whether the files were attached again, not whether
  // the earlier turn is still in the history.
  EXPECT_THAT(second.dump(), Not(HasSubstr("base64")));
  EXPECT_THAT(second.dump(), Not(HasSubstr("【附件内容】")));
}

}  // namespace
