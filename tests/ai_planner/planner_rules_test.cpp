// The planner's local rules: reply extraction, keyword and pattern tests, the
// saved-workflow guard, document routing, built-in browser commands with their runtime
// memory (an injected clock), and task writes through the shared store.
#include "ai_planner/document_router.hpp"
#include "ai_planner/json_extract.hpp"
#include "ai_planner/planner.hpp"
#include "ai_planner/request_text.hpp"
#include "ai_planner/runtime_commands.hpp"
#include "core/config.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "core/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace zelvo;
using namespace zelvo::ai_planner;

namespace {

// A fence or surrounding prose is cut away and the first bracketed text that really is JSON is
// returned. In "{broken {"ok": 1}" the first brace leads to nothing, so the second start is tried.
// When no start works, the text itself comes back without its fence, which is why the results
// include "plain words".
TEST(PlannerRules, CleanJsonFindsTheFirstValue) {
  struct Case {
    std::string reply, expected;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"好的：\n```json\n{\"a\": 1}\n```\n以上。", "{\"a\": 1}"},
      {"```\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"Here: {\"m\": \"a } b\"} done", "{\"m\": \"a } b\"}"},
      {"x {\"m\": \"q\\\" } {\"} y", "{\"m\": \"q\\\" } {\"}"},  // escaped quote does not end the string
      {"[{\"a\": 1}, {\"b\": 2}] tail", "[{\"a\": 1}, {\"b\": 2}]"},
      {"see [note] then {\"ok\": true}", "{\"ok\": true}"},  // a bracket that is no JSON is skipped
      {"{broken {\"ok\": 1}", "{\"ok\": 1}"},
      {"{\"a\": [1, 2}", "{\"a\": [1, 2}"},  // brackets that never match: the text itself
      {"  ```json\nplain words\n```  ", "plain words"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_json(c.reply), c.expected) << c.reply;
}

TEST(PlannerRules, HostileRepliesAreReadWithinLimits) {
  // Nested deeper than any plan: never a value, and never a stack overflow on the way.
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  // Built in a loop because each level needs its key: 100000 times {"a": , then the 1, then as
  // many closing braces.
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  // parse_json reports input beyond the limit as a discarded value; parse_json_or_throw turns the
  // same refusal into an exception.
  EXPECT_TRUE(parse_json(deep_array).is_discarded());
  EXPECT_TRUE(parse_json(deep_object).is_discarded());
  EXPECT_THROW(parse_json_or_throw(deep_array), std::invalid_argument);
  // Only the innermost levels that the limit allows can be the value.
  const std::string inner = clean_json(deep_array);
  // Starts further out are too deep to be accepted, so the first one that fits lies exactly at the
  // limit: of the 100000 levels only the innermost kMaxJsonDepth remain.
  EXPECT_EQ(json_nesting_depth(inner), kMaxJsonDepth);
  EXPECT_FALSE(parse_json(inner).is_discarded());
  EXPECT_EQ(json_nesting_depth(clean_json(deep_object)), kMaxJsonDepth);
  // Brackets that never close, and strings that never end: no value, the text itself.
  const std::string open(200000, '[');
  // The length matters as much as the result: scanning to the end from each of 200000 starts would
  // take about 2 x 10^10 steps.
  EXPECT_EQ(clean_json(open), open);
  EXPECT_FALSE(balanced_json_end(open, 0));
  // Each round adds an opening bracket, a quote and an escaped quote. No closing bracket ever
  // appears, and whether a bracket lies inside a string depends on where the scan began.
  const std::string quotes = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "[\"\\\"";
    return s;
  }();
  EXPECT_EQ(clean_json(quotes), quotes);
  // A value at the end of a long run of unbalanced brackets is still found.
  EXPECT_EQ(clean_json(std::string(50000, '{') + " {\"ok\": [1, {\"b\": \"]\"}]}"), "{\"ok\": [1, {\"b\": \"]\"}]}");
  // The scanner agrees with a scan from each start on short mixed texts.
  for (const std::string text : {"[\"[\" ]", "{\"a\":\"\\\"}\"}", "[{]}", "[[]", "x[1]y", "\"[1]\"", "[\"\\\\\"]"}) {
    // Each bracket is tried as a start, even one inside quotes: in "[1]" with its quotes, the scan
    // from index 1 knows nothing of the quote before it and ends at 4.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '[' && text[i] != '{') continue;
      const auto end = balanced_json_end(text, i);
      // A plain scan from one start serves as the reference. want is the stack of closers still
      // due, and the result is the index just past the bracket that empties it: for x[1]y from 1
      // that is 4.
      const auto reference = [&]() -> std::optional<std::size_t> {
        std::vector<char> want;
        bool in_string = false;
        for (std::size_t k = i; k < text.size(); ++k) {
          const char c = text[k];
          if (in_string) {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            if (c == '\\') ++k;
            else if (c == '"') in_string = false;
          } else if (c == '"') {
            in_string = true;
          } else if (c == '[' || c == '{') {
            want.push_back(c == '[' ? ']' : '}');
          } else if (c == ']' || c == '}') {
            // A closer of the wrong kind fails the start at once: in [{]} from 0 the stack expects
            // } and meets ].
            if (want.empty() || want.back() != c) return std::nullopt;
            want.pop_back();
            if (want.empty()) return k + 1;
          }
        }
        // The text ran out with brackets or a string still open.
        return std::nullopt;
      }();
      EXPECT_EQ(end, reference) << text << " at " << i;
    }
  }
}

// An edit word alone is not enough, and neither is a task name alone. "加一步点击导出" is false because
// it names neither the task nor a workflow, and "日报搜索" is false because it asks for no change.
// With an empty task name, general words such as 流程 or workflow can still make the request an
// update.
TEST(PlannerRules, UpdateRequests) {
  struct Case {
    std::string request, task;
    bool update;
  } cases[] = {
      {"给日报搜索加一步：点导出", "日报搜索", true}, {"修改流程：日报", "", true},
      {"把这个任务改一下，最后加个截图", "", true},  {"update the daily task", "", true},
      {"Edit workflow 日报", "", true},              {"在日报搜索里追加一个点击", "日报搜索", true},
      {"打开百度搜索天气", "日报搜索", false},        {"日报搜索", "日报搜索", false},
      {"加一步点击导出", "日报搜索", false},          {"闲聊一下", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(explicitly_requests_workflow_update(c.request, c.task), c.update) << c.request;
}

TEST(PlannerRules, NormalisedTextAndSaveRequests) {
  // Spaces, tabs, line ends and the ideographic space U+3000 all go, and lower-casing reaches past
  // ASCII, so Ä becomes ä.
  EXPECT_EQ(normalize_request_text(" Open\tChrome\u3000ÄB\n"), "openchromeäb");
  // The request has to be about making or keeping a workflow or task: "保存一下文件" saves a file and
  // "运行日报任务" runs a task, so both are false.
  struct Case {
    std::string request;
    bool save;
  } cases[] = {
      {"创建流程：每天打开百度", true},   {"帮我把这个保存成流程", true},
      {"帮我新建一个每天登录的任务", true}, {"Save Workflow please", true},
      {"create a daily task", true},       {"录制一下这个工作流", true},
      {"打开百度搜索天气", false},         {"保存一下文件", false},
      {"运行日报任务", false},
  };
  for (const Case& c : cases) EXPECT_EQ(explicitly_requests_workflow_save(c.request), c.save) << c.request;
}

TEST(PlannerRules, SavedWorkflowGuard) {
  // 日报 is a prefix of 日报搜索 and stands before it, so taking the first name that matches would block
  // the wrong task.
  const std::vector<std::string> names = {"日报", "日报搜索", "zelvo登录"};
  struct Case {
    std::string request;
    std::optional<std::string> blocked;
  } cases[] = {
      {"运行日报搜索", "日报搜索"},            // the longer name wins
      {"日报", "日报"},                        // exactly a task name
      {" 日 报 ", "日报"},                     // compared in the normalised form
      {"运行这个流程", kSavedWorkflowMarker},  // general words
      {"please restart 日报", "日报"},         // "start" counts inside "restart"
      {"跑日报", "日报"},
      {"zelvo 登录", std::nullopt},            // the site login, not the task of that name
      {"日报怎么写", std::nullopt},            // no execution word
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_saved_workflow_execution_request(c.request, names), c.blocked) << c.request;

  // The block is returned as an ordinary chat reply, so the caller can show it like any other
  // answer and nothing is executed.
  const Json named = build_saved_workflow_execution_block("日报");
  EXPECT_EQ(named["type"], "chat");
  EXPECT_EQ(named["content"],
            "已拦截：固化流程《日报》不能通过 AI 对话执行。请在左侧任务列表里勾选对应流程，再点击“开始循环执行打勾任务”。"
            "AI 对话只用于临时操作、创建流程或修改流程。");
  // rfind from position 0 tests for a prefix. The marker stands for "some saved workflow", so this
  // text names no task in 《》.
  EXPECT_EQ(build_saved_workflow_execution_block(kSavedWorkflowMarker)["content"].get<std::string>().rfind(
                "已拦截：固化流程不能", 0),
            0u);

  // Names are trimmed, blanks are dropped, and repeats that differ only in case keep the first
  // spelling: " A ", "", "a", "B" gives A, B. The fallback C is not added, since the first list
  // yields names.
  EXPECT_EQ(existing_task_names(Json{{"tasks", {" A ", "", "a", "B"}}}, {"C"}), (std::vector<std::string>{"A", "B"}));
  // An empty list, like the null below, hands over to the fallback names, which are cleaned in the
  // same way.
  EXPECT_EQ(existing_task_names(Json{{"tasks", Json::array()}}, {"C", " c"}), (std::vector<std::string>{"C"}));
  EXPECT_EQ(existing_task_names(nullptr, {"C"}), (std::vector<std::string>{"C"}));
}

TEST(PlannerRules, DocumentRouting) {
  test::TempDir templates;
  auto touch = [&](const std::string& name) { std::ofstream(templates.path() / name) << "x"; };
  touch("b.docx");
  // A name starting with ~$ is the lock file Word leaves beside an open document; it must not be
  // offered as a template.
  touch("~$lock.docx");
  // The extension is matched without regard to case.
  touch("a.DOCX");
  touch("report.xlsx");
  EXPECT_EQ(list_word_templates(templates.path()), (std::vector<std::string>{"a.DOCX", "b.docx"}));
  // With no Template.docx there yet, the first name in the sorted list is the default.
  EXPECT_EQ(choose_default_word_template(templates.path()), "a.DOCX");
  touch("Template.docx");
  EXPECT_EQ(choose_default_word_template(templates.path()), "Template.docx");
  EXPECT_EQ(choose_default_excel_template(templates.path()), "report.xlsx");

  // The expected members are a subset check. A null value means that the key must be absent, which
  // is stricter than the key being present with the value false. 周报模板.docx is passed on as written
  // in the request although no such file is in the directory.
  struct Case {
    std::string request;
    Json skill;       // null: not routed
    Json expected;    // members of skill_data that must hold (null value: absent)
  } cases[] = {
      {"帮我生成一个 Excel 销售表", "excel_generator",
       {{"description", "帮我生成一个 Excel 销售表"}, {"use_template", false}, {"template_file", nullptr}}},
      {"用模板生成 word 周报", "word_generator",
       {{"use_template", true}, {"template_required", true}, {"template_file", "Template.docx"}}},
      {"按 周报模板.docx 生成 word", "word_generator",
       {{"use_template", true}, {"template_required", true}, {"template_file", "周报模板.docx"}}},
      {"不使用模板，生成word文档", "word_generator",
       {{"no_template", true}, {"use_template", false}, {"template_required", nullptr}}},
      {"生成 word 和 excel 汇总", "excel_generator", {{"use_template", false}}},  // Excel wins
      {"做一份季度汇报 PPT", "ppt_generator", {{"use_template", nullptr}}},
      {"怎么生成 Excel 表格", nullptr, nullptr},        // a question goes to the AI
      {"创建流程：生成 Excel 报表", nullptr, nullptr},  // a save request goes to the AI
      {"打开 excel 生成报表", nullptr, nullptr},        // navigation goes elsewhere
      {"生成一段总结", nullptr, nullptr},               // no file type
      {"generate a wordy summary", nullptr, nullptr},   // "word" only as a whole word
  };
  for (const Case& c : cases) {
    const Json r = build_document_generation_result(c.request, templates.path());
    // A null result is how the router declines a request and leaves it to others.
    if (c.skill.is_null()) {
      EXPECT_TRUE(r.is_null()) << c.request << " -> " << r.dump();
      continue;
    }
    ASSERT_FALSE(r.is_null()) << c.request;
    EXPECT_EQ(r["type"], "execute_skill");
    EXPECT_EQ(r["skill_name"], c.skill) << c.request;
    for (const auto& [key, value] : c.expected.items()) {
      if (value.is_null()) {
        // contains() is needed here because value() would return the same null for an absent key
        // and for one stored as null.
        EXPECT_FALSE(r["skill_data"].contains(key)) << c.request << " " << key;
      } else {
        EXPECT_EQ(r["skill_data"].value(key, Json()), value) << c.request << " " << key;
      }
    }
  }
  // A template wish with no template present names none.
  test::TempDir empty;
  EXPECT_FALSE(build_document_generation_result("用模板生成 word 周报", empty.path())["skill_data"].contains("template_file"));
}

TEST(PlannerRules, AiDocumentSkillCallsAreNormalised) {
  test::TempDir templates;
  // The model chose slides although the request asks for Word. The second slide is not an object
  // and the third has an empty title, so both should vanish.
  Json ai = {{"thoughts", ""}, {"type", "execute_skill"}, {"skill_name", "ppt_generator"},
             {"skill_data", {{"slides", {{{"title", "进展"}, {"bullets", {"a"}}}, 3, {{"title", ""}}}}}}};
  const Json r = prepare_document_skill_result("写一份 word 周报", ai, templates.path());
  EXPECT_EQ(r["skill_name"], "word_generator");
  // The one usable slide is carried over into the Word layout: title becomes heading, bullets
  // become bullet_points, and the absent summary is an empty string.
  EXPECT_EQ(r["skill_data"]["sections"],
            Json::parse(R"([{"heading": "进展", "summary": "", "bullet_points": ["a"]}])"));
  EXPECT_FALSE(r["skill_data"].contains("description"));  // the slides are the material
  EXPECT_EQ(r["skill_data"]["use_template"], false);

  // A skill that is not a document generator comes back unchanged, even with skill_data of an
  // unexpected kind.
  const Json other = {{"type", "execute_skill"}, {"skill_name", "computer_operator"}, {"skill_data", 5}};
  EXPECT_EQ(prepare_document_skill_result("写 word", other, templates.path()), other);
  // A chat answer is not turned into a document, although the request itself speaks of Excel.
  const Json chat = {{"type", "chat"}, {"content", "x"}};
  EXPECT_EQ(prepare_document_skill_result("生成 excel", chat, templates.path()), chat);
}

TEST(PlannerRules, BuiltinRuntimeCommands) {
  (setenv("ZELVO_VUR_LOGIN_URL", "http://127.0.0.1:1/login", 1), setenv("ZELVO_VUR_DOMAIN", "127.0.0.1", 1));
  // The site profile is built from settings, so the new environment values have no effect until
  // they are reloaded.
  reload_settings();
  const std::optional<SiteProfile> zelvo = find_site_profile("zelvo");
  ASSERT_TRUE(zelvo);
  // none knows nothing, chrome says that Chrome was in use a short while ago, and site says the
  // same of the zelvo site.
  const RuntimeContext none{}, chrome{true, std::nullopt}, site{false, zelvo};
  // The context decides between commands for the same words. "打开 zelvo" clicks a shortcut when
  // Chrome was in use, with the login address as fallback, and opens the address directly
  // otherwise. "登录" alone means something only when a site is remembered.
  struct Case {
    std::string request;
    RuntimeContext context;
    Json command;  // null: nothing
    Json args;     // members that must hold
  } cases[] = {
      {"打开Chrome", none, "launch_chrome", nullptr},
      {"打开Chrome", chrome, "launch_chrome", nullptr},  // the label "Chrome" is Chrome itself
      {"打开 zelvo", chrome, "click_chrome_shortcut",
       {{"label", "zelvo"}, {"site_label", "ZELVO"}, {"fallback_url", "http://127.0.0.1:1/login"}, {"url_contains", "127.0.0.1"}}},
      {"打开 zelvo", none, "open_url_in_chrome",
       {{"url", "http://127.0.0.1:1/login"}, {"display_name", "ZELVO"}, {"site_label", "ZELVO"}}},
      {"ZELVO", none, "open_url_in_chrome", {{"site_label", "ZELVO"}}},
      {"登录", site, "login_site_in_chrome",
       {{"label", "ZELVO"}, {"login_url", "http://127.0.0.1:1/login"}, {"username_selector", "#Username"},
        {"submit_selectors", {"#loginbtn", "button[type='submit']"}}}},
      {"登录", none, nullptr, nullptr},
      {"点击 报销系统 快捷方式", none, "click_chrome_shortcut", {{"label", "报销"}, {"site_label", "报销"}}},  // "系统" is cut
      {"click Zelvo shortcut", none, "click_chrome_shortcut", {{"label", "ZELVO"}, {"fallback_url", "http://127.0.0.1:1/login"}}},
      {"打开 Jira 网站", chrome, "click_chrome_shortcut", {{"label", "Jira"}, {"site_label", "Jira"}}},
      {"创建流程：打开 zelvo 登录", none, nullptr, nullptr},
      {"打开百度搜索天气", chrome, nullptr, nullptr},  // not a whole short command
  };
  for (const Case& c : cases) {
    const Json r = match_builtin_runtime_command(c.request, c.context);
    if (c.command.is_null()) {
      EXPECT_TRUE(r.is_null()) << c.request << " -> " << r.dump();
      continue;
    }
    ASSERT_FALSE(r.is_null()) << c.request;
    EXPECT_EQ(r["type"], "system_command");
    EXPECT_EQ(r["command"], c.command) << c.request;
    // Null here means that the command must carry no args member at all.
    if (c.args.is_null()) {
      EXPECT_FALSE(r.contains("args")) << c.request;
      continue;
    }
    for (const auto& [key, value] : c.args.items()) EXPECT_EQ(r["args"].value(key, Json()), value) << c.request << " " << key;
  }
  // 报销 has no site profile, so there is no address to fall back on and the key is left out.
  EXPECT_FALSE(match_builtin_runtime_command("点击 报销系统 快捷方式", none)["args"].contains("fallback_url"));
  // Quotes, spaces, punctuation and a trailing word such as 网站 or Shortcut are removed, and the
  // case of the name itself is kept.
  EXPECT_EQ(sanitize_site_label(" “Zelvo 网站”！"), "Zelvo");
  EXPECT_EQ(sanitize_site_label("OA Shortcut"), "OA");
}

TEST(PlannerRules, OperatorLaunchOfChromeIsRedirected) {
  auto skill = [](Json data) {
    return Json{{"type", "execute_skill"}, {"skill_name", "computer_operator"}, {"skill_data", std::move(data)}};
  };
  // The redirect applies only if launching Chrome is the whole of the steps: with a type_text step
  // after it, replacing the plan would lose that step. steps may also be a single object, and "
  // Open " matches after trimming and lower-casing. Skill data that is a bare string, or another
  // skill, is left alone.
  struct Case {
    Json result;
    bool redirect;
  } cases[] = {
      {skill({{"steps", {{{"action", "launch_app"}, {"app", "chrome"}}}}}), true},
      {skill({{"steps", {{"action", " Open "}, {"command", "Google Chrome"}}}}), true},
      {skill({{"instruction", "Please OPEN CHROME and go on"}}), true},
      {skill({{"steps", {{{"action", "launch_app"}, {"app", "chrome"}}, {{"action", "type_text"}}}}}), false},
      {skill({{"steps", {{{"action", "launch_app"}, {"app", "notepad"}}}}}), false},
      {skill("open chrome"), false},
      {Json{{"type", "execute_skill"}, {"skill_name", "word_generator"}, {"skill_data", {{"instruction", "open chrome"}}}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(should_redirect_to_launch_chrome(c.result), c.redirect) << c.result.dump();
}

// dir comes first, so the files are removed only after the store is gone. The callbacks from
// options() capture this fixture, so it has to be declared before the planner that uses them and
// must not be moved.
struct PlannerFixture {
  test::TempDir dir;
  Paths paths = Paths::make(dir.path() / "data", dir.path() / "resources");
  ConfigStore store{paths, platform::atomic_write_file};
  // In UTC this is Monday 2026-01-05 09:07:30, the time the system instruction test expects to
  // read.
  std::time_t now = 1767604050;
  std::vector<std::string> console;
  AIPlanner::Options options() {
    AIPlanner::Options o;
    // Read anew on each call, so adding to now moves the planner's time without any waiting.
    o.clock = [this] { return now; };
    o.console = [this](const std::string& line) { console.push_back(line); };
    // A request that the local rules do not answer ends in this exception, which makes it plain
    // that it went on to the AI.
    o.complete = [](const Json&, const Json&) -> std::string { throw std::runtime_error("no AI in this test"); };
    return o;
  }
  PlannerFixture() {
    // The directory is created before the store is loaded, so later saves have a place to go.
    std::filesystem::create_directories(paths.data_dir);
    store.load();
  }
};

TEST(PlannerRules, RuntimeMemoryLastsThreeMinutes) {
  (setenv("ZELVO_VUR_LOGIN_URL", "http://127.0.0.1:1/login", 1), reload_settings());
  PlannerFixture f;
  AIPlanner planner(f.store, f.options());
  EXPECT_EQ(planner.plan_task("打开Chrome")["command"], "launch_chrome");
  // Exactly 180 s still counts as recent; the steps of 181 s below are the first that do not.
  f.now += 180;
  EXPECT_EQ(planner.plan_task("打开 zelvo")["command"], "click_chrome_shortcut");
  f.now += 100;  // the click remembered the site: a bare login refers to it
  EXPECT_EQ(planner.plan_task("登录")["args"]["site_label"], "ZELVO");
  // Now 461 s after the start and 181 s after the login at 280, so the Chrome context has expired
  // and the address is opened directly.
  f.now += 181;
  EXPECT_EQ(planner.plan_task("打开 zelvo")["command"], "open_url_in_chrome");  // the Chrome context went stale
  f.now += 181;
  EXPECT_THROW(planner.plan_task("登录"), PlannerError);  // nothing recent: the request goes to the AI
  // each locally answered request is one user and one assistant turn after the system instruction
  EXPECT_EQ(planner.chat_history().size(), 1u + 2 * 4);
  // Index 0 is the system instruction, so the first request is at 1 and its answer at 2. The four
  // local answers give 1 + 2 x 4 = 9 entries; the request that failed left none.
  EXPECT_EQ(planner.chat_history()[1], (Json{{"role", "user"}, {"content", "打开Chrome"}}));
  // The assistant turn holds the command as JSON text, so it has to be parsed before it can be
  // compared.
  EXPECT_EQ(parse_json(planner.chat_history()[2]["content"].get<std::string>())["command"], "launch_chrome");

  planner.clear_memory();
  // The system instruction is cleared along with the turns.
  EXPECT_TRUE(planner.chat_history().empty());
  EXPECT_FALSE(planner._has_recent_chrome_context());
}

TEST(PlannerRules, SystemInstructionWithoutProtocolFile) {
  // The instruction prints local time, so the zone is fixed, and tzset makes the C library take up
  // the change.
  setenv("TZ", "UTC", 1);
  tzset();
  PlannerFixture f;
  // Edited in memory only; the list in the instruction comes from the store. The quote in B's is
  // printed without an escape.
  f.store.edit([](Json& d) { d["Tasks"] = Json::parse(R"([{"name": "A", "steps": []}, {"name": "B's", "steps": []}])"); });
  AIPlanner planner(f.store, f.options());
  const std::string s = planner.build_system_instruction(Json{{"schedule", "全天"}});
  EXPECT_EQ(s.rfind("You are an Autonomous AI Agent. Always respond in JSON format.\n当前系统中已存在的任务列表: ['A', 'B's']。\n\n"
                    "[Desktop Computer Operator Skill]\n",
                    0),
            0u);
  const std::string tail = "\n\n【排班】全天\n【当前状态】工作时间（working=是），正常响应。\n【当前时间】2026年01月05日 09:07 星期一";
  // Guards the subtraction on the next line: with a shorter text the unsigned difference would
  // wrap and substr would throw.
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
}

TEST(PlannerRules, TaskWritesKeepOtherWritersChanges) {
  PlannerFixture f;
  AIPlanner planner(f.store, f.options());
  // another writer (a remote push) changes the configuration after the planner was made
  f.store.edit_and_save([](Json& d) { d["Tasks"].push_back({{"name", "推送任务"}, {"steps", Json::array()}}); });
  planner.solidify_process("新任务", Json::parse(R"([{"type": "web", "action": "open_url", "url": "https://a"}])"));
  // The name is matched after trimming. The click is appended to the open_url step, which makes
  // two steps.
  EXPECT_TRUE(planner.modify_task_inplace(" 新任务 ", Json::parse(R"([{"type": "mouse", "action": "click"}])")));
  // 目标网址 is a placeholder and not a real address, so the change is refused and a console line is
  // written.
  EXPECT_FALSE(planner.modify_task_inplace("新任务", Json::parse(R"([{"url": "目标网址"}])")));
  EXPECT_FALSE(planner.modify_task_inplace("新任务", Json::array()));  // nothing to append
  // An unknown name is refused and no task is created for it.
  EXPECT_FALSE(planner.modify_task_inplace("没有这个", Json::parse(R"([{"a": 1}])")));
  // A single step object is accepted like an array of one. Repeating the step already at the end
  // reports success but adds nothing, so the count stays at 2.
  EXPECT_TRUE(planner.modify_task_inplace("新任务", Json::parse(R"({"type": "mouse", "action": "click"})")));  // repeat
  EXPECT_EQ(planner.last_final_steps().size(), 2u);

  // Reads the file itself, so the checks cover what was saved and not what the store holds in
  // memory.
  const config::ReadResult read = config::read_config(f.paths);
  ASSERT_EQ(read.document["Tasks"].size(), 2u);
  // The pushed task comes first and is still there: the planner added its own to the current
  // document. Writing back a copy taken when the planner was made would have lost it.
  EXPECT_EQ(read.document["Tasks"][0]["name"], "推送任务");
  EXPECT_EQ(read.document["Tasks"][1]["name"], "新任务");
  EXPECT_EQ(read.document["Tasks"][1]["steps"].size(), 2u);
  EXPECT_EQ(read.document["Tasks"][1]["keep_alive"], false);
  EXPECT_NE(std::find(f.console.begin(), f.console.end(), "❌ 拦截到 AI 生成的占位符动作。"), f.console.end());
}

}  // namespace
