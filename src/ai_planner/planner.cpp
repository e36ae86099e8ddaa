/*
 * Turns a chat request into one result object by trying fixed rules first and the AI last: a
 * request to run a saved workflow, a document request, a built-in browser command, then the AI
 * service. The paths share one conversation history, which plan_task opens with the system
 * instruction and sends whole to the AI. The kind an AI reply claims is narrowed by what the user
 * asked for before a task is written through the store. Remembered commands and site labels,
 * stamped with the injected clock, let a short follow-up refer to the browser or site just used.
 */
#include "ai_planner/planner.hpp"

#include "ai_planner/document_router.hpp"
#include "ai_planner/json_extract.hpp"
#include "ai_planner/request_text.hpp"
#include "core/text.hpp"
#include "webapi/ai_client.hpp"
#include "webapi/webapi_auth.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace zelvo::ai_planner {

namespace fs = std::filesystem;

namespace {

// The included text is pasted in as the initializer, so it has to be a string literal expression
// without a semicolon of its own.
constexpr const char* kExtraInstruction =
#include "ai_planner/extra_instruction.inc"
    ;

constexpr const char* kBaseInstruction = "You are an Autonomous AI Agent. Always respond in JSON format.";
// Marker texts that show a step was never filled in; plan_with_ai drops such steps before it runs
// or saves a plan. modify_task_inplace does its own test and does not read this list.
constexpr const char* kPlaceholders[] = {"目标网址", "输入内容", "某个选择器"};

// Returns empty text for a non-object, a missing key and a null alike, so callers test empty() and
// go on to their next fallback. Other value types are turned into text instead of being rejected.
std::string text_member(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return {};
  const Json& v = o[key];
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : text::py_str(v);
}

// `a`, else `b` (a missing, null or empty member counts as absent).
Json member_or(const Json& o, const char* a, const char* b) {
  // The order is the priority: {"target_task_name": "", "task_name": "A"} gives "A". A number or
  // other non-string value counts as present and is returned as it is.
  for (const char* key : {a, b}) {
    if (o.contains(key) && !o[key].is_null() && !(o[key].is_string() && o[key].get<std::string>().empty())) return o[key];
  }
  return nullptr;
}

std::string format_local_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d年%02d月%02d日 %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  static const char* const kDays[] = {"一", "二", "三", "四", "五", "六", "日"};
  // tm_wday counts from Sunday = 0 while the table starts at Monday, hence the shift: Monday gives
  // (1 + 6) % 7 = 0, "一", and Sunday gives 6, "日".
  return std::string(buffer) + " 星期" + kDays[(tm.tm_wday + 6) % 7];
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool contains_placeholder(const Json& step) {
  // Searching the serialized step finds a marker at any nesting depth, in keys as well as values.
  // This relies on dump_compact writing Chinese characters unescaped.
  const std::string s = dump_compact(step);
  for (const char* p : kPlaceholders) {
    if (s.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Keeps a reference to the store, which must therefore outlive the planner. Callbacks left empty
// are filled in here, so the other methods call them without a check.
AIPlanner::AIPlanner(ConfigStore& store, Options options) : store_(store), options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::time(nullptr); };
  if (!options_.console) options_.console = [](const std::string& line) { std::cerr << line << std::endl; };
  if (!options_.complete) {
    options_.complete = [](const Json& messages, const Json& extras) {
      webapi::CompletionRequest request;
      request.model = kModel;
      request.messages = messages;
      request.extras = extras;
      // The client is fetched for each completion and not kept between calls.
      webapi::AIClientProxy client = webapi::get_ai_client();
      return client.chat.completions.create(request).choices.at(0).message.content;
    };
  }
}

std::string AIPlanner::_clean_json(const std::string& reply) { return clean_json(reply); }
std::string AIPlanner::_normalize_request_text(const std::string& text) { return normalize_request_text(text); }
bool AIPlanner::_explicitly_requests_workflow_save(const std::string& request) {
  return explicitly_requests_workflow_save(request);
}

std::vector<std::string> AIPlanner::saved_task_names() const {
  std::vector<std::string> names;
  for (const TaskRef& t : store_.tasks()) names.push_back(t.name());
  return names;
}

// Joins the protocol file or base sentence, the task list, the extra instruction, the optional
// program status and the time, in that order. plan_task calls this only while the history is
// empty, so the names, status and time are a snapshot that stays in use until clear_memory.
std::string AIPlanner::build_system_instruction(const Json& environment) const {
  std::string context;
  // The task list is optional context: if reading the store throws, the instruction is built
  // without it and planning goes on.
  try {
    std::string list = "[";
    bool first = true;
    for (const std::string& n : saved_task_names()) {
      if (!first) list += ", ";
      list += "'" + n + "'";
      first = false;
    }
    context = "\n当前系统中已存在的任务列表: " + list + "]。";
  } catch (const std::exception&) {
    context.clear();
  }
  std::error_code ec;
  // The error_code overload reports a file system error as false instead of throwing, which
  // selects the base sentence.
  const bool has_protocol = !options_.protocol_path.empty() && fs::is_regular_file(options_.protocol_path, ec);
  std::string instruction = (has_protocol ? read_file(options_.protocol_path) : std::string(kBaseInstruction)) + context +
                            kExtraInstruction;
  if (environment.is_object()) {
    const std::string program_info = text_member(environment, "program_info");
    const std::string schedule = text_member(environment, "schedule");
    std::string working = text_member(environment, "working_now");
    if (working.empty()) working = "是";
    if (!program_info.empty()) instruction += "\n\n【当前程序状态】\n" + program_info;
    // The working state is printed only together with a schedule; without one, working_now has no
    // effect on the instruction.
    if (!schedule.empty()) {
      instruction += "\n\n【排班】" + schedule + "\n【当前状态】工作时间（working=" + working + "），正常响应。";
    }
  }
  instruction += "\n【当前时间】" + format_local_time(options_.clock());
  return instruction;
}

// Adds a locally made answer to the history as a user and assistant pair, so later AI calls see it
// as part of the conversation. The result is stored as JSON text, the format the AI itself is
// asked to reply in.
void AIPlanner::_record_builtin_result(const std::string& request, const Json& result) {
  chat_history_.push_back({{"role", "user"}, {"content", request}});
  chat_history_.push_back({{"role", "assistant"}, {"content", dump_compact(result)}});
  _remember_runtime_context_from_result(result);
}

void AIPlanner::_remember_runtime_command(const std::string& command) {
  // Trimmed and lower-cased because _has_recent_chrome_context compares it exactly with the names
  // in kChromeCommands.
  last_runtime_command_ = text::lower(text::trim(command));
  last_runtime_command_at_ = options_.clock();
}

void AIPlanner::_remember_site_context(const std::string& label) {
  const std::string clean = sanitize_site_label(label);
  // A label that cleans to nothing leaves the previous site and its time stamp in place, so a
  // command without a site does not end the current site context.
  if (clean.empty()) return;
  last_site_label_ = clean;
  last_site_context_at_ = options_.clock();
}

void AIPlanner::_remember_runtime_context_from_result(const Json& result) {
  // Reading the member as Json lets a type that is missing or not a string compare unequal instead
  // of raising a type error.
  if (!result.is_object() || result.value("type", Json()) != "system_command") return;
  _remember_runtime_command(text_member(result, "command"));
  const Json args = result.contains("args") && result["args"].is_object() ? result["args"] : Json::object();
  // The first non-empty of the three names wins. The builders for site commands set site_label;
  // the other two cover args written by the AI. A Chrome launch has none of them, so it renews the
  // command memory but not the site.
  std::string label = text_member(args, "site_label");
  if (label.empty()) label = text_member(args, "label");
  if (label.empty()) label = text_member(args, "display_name");
  _remember_site_context(label);
}

bool AIPlanner::_has_recent_chrome_context() const {
  bool chrome = false;
  for (const char* c : kChromeCommands) chrome = chrome || last_runtime_command_ == c;
  // Only the latest command counts, and the limit is inclusive: a command remembered at 1000 is
  // still recent at 1180 and no longer at 1181.
  return chrome && options_.clock() - last_runtime_command_at_ <= kRuntimeMemorySeconds;
}

// Only the label is stored; the profile is looked up again on each call, and a label that finds no
// profile gives no recent site.
std::optional<SiteProfile> AIPlanner::_get_recent_site_profile() const {
  if (last_site_label_.empty() || options_.clock() - last_site_context_at_ > kRuntimeMemorySeconds) return std::nullopt;
  return find_site_profile(last_site_label_);
}

Json AIPlanner::_match_builtin_runtime_command(const std::string& request) const {
  return match_builtin_runtime_command(request, RuntimeContext{_has_recent_chrome_context(), _get_recent_site_profile()});
}

// Emptying the history also makes the next plan_task build a new system instruction with current
// task names and time. last_final_steps_ is left as it was.
void AIPlanner::clear_memory() {
  chat_history_ = Json::array();
  last_runtime_command_.clear();
  last_site_label_.clear();
  last_runtime_command_at_ = 0;
  last_site_context_at_ = 0;
}

Json AIPlanner::plan_task(const std::string& request, const Json& environment, const std::vector<std::string>& images) {
  if (chat_history_.empty()) {
    chat_history_.push_back({{"role", "system"}, {"content", build_system_instruction(environment)}});
  }
  // The order of the next three checks is their priority, and the first match ends the request
  // without an AI call. Each of them records its own user and assistant entries, so the user
  // message is appended here only for the AI path.
  const std::vector<std::string> names = existing_task_names(environment, saved_task_names());
  if (const auto blocked = match_saved_workflow_execution_request(request, names)) {
    Json result = build_saved_workflow_execution_block(*blocked);
    _record_builtin_result(request, result);
    return result;
  }
  if (Json document = build_document_generation_result(request, options_.templates_dir); !document.is_null()) {
    _record_builtin_result(request, document);
    return document;
  }
  if (Json builtin = _match_builtin_runtime_command(request); !builtin.is_null()) {
    _record_builtin_result(request, builtin);
    return builtin;
  }
  // Must come before plan_with_ai, which sends the history as it stands and takes the request only
  // to test its wording.
  chat_history_.push_back({{"role", "user"}, {"content", request}});
  try {
    return plan_with_ai(request, images);
  } catch (const webapi::KickedOutError&) {
    chat_history_.erase(chat_history_.size() - 1);
    throw;
  } catch (const std::exception& e) {
    chat_history_.erase(chat_history_.size() - 1);
    throw PlannerError(std::string("AI 解析异常: ") + e.what());
  }
}

// Settles what a reply may do by rewriting kind in several steps, then acts on the final value.
// The order of the rewrites matters, since each one tests the result of those before it.
Json AIPlanner::plan_with_ai(const std::string& request, const std::vector<std::string>& images) {
  const bool feedback = request.find("[环境变更]") != std::string::npos ||
                        request.find("[系统反馈]") != std::string::npos || request.find("[异常]") != std::string::npos;
  Json image_list = Json::array();
  for (const std::string& i : images) image_list.push_back(i);
  const std::string reply =
      options_.complete(chat_history_, Json{{"response_format", {{"type", "json_object"}}}, {"images", image_list}});
  chat_history_.push_back({{"role", "assistant"}, {"content", reply}});

  Json parsed = parse_json(clean_json(reply));
  // A reply that is not JSON is still an answer: it is shown to the user word for word as chat.
  if (parsed.is_discarded()) return {{"thoughts", ""}, {"type", "chat"}, {"content", reply}};
  // Of a list only the first element is used. An empty list stays an array and is refused by the
  // next check, which plan_task reports as a PlannerError.
  if (parsed.is_array() && !parsed.empty()) parsed = parsed[0];
  if (!parsed.is_object()) throw std::runtime_error("AI 回复不是 JSON 对象");

  std::string kind = text_member(parsed, "type");
  if (kind.empty()) kind = text_member(parsed, "action");
  if (kind.empty()) kind = "chat";
  const std::string thoughts = text_member(parsed, "thoughts");
  // Judged from the user's words and not from the reply, so the AI cannot grant itself permission
  // to save.
  const bool explicit_save = explicitly_requests_workflow_save(request);

  // A request carrying a feedback marker can lead to nothing but chat, including when the AI
  // proposes a skill or a system command. The console line appears just for the three kinds that
  // carry steps.
  if (feedback) {
    if (kind == "update_task" || kind == "plan_and_save" || kind == "plan_and_run") {
      options_.console("⚠️ 已拦截报错后的自动改写，强制降级为聊天模式以保护现有配置。");
    }
    kind = "chat";
  }

  const std::vector<std::string> saved = saved_task_names();
  const Json name_value = member_or(parsed, "target_task_name", "task_name");
  const std::string task_name = name_value.is_null() ? "AI任务" : (name_value.is_string() ? name_value.get<std::string>()
                                                                                          : text::py_str(name_value));
  // Steps may come under "steps" or, if that is missing or empty, under "content". A content that
  // is plain text gives an empty step list below.
  Json raw_steps = parsed.contains("steps") && text::truthy(parsed["steps"])
                      ? parsed["steps"]
                      : (parsed.contains("content") ? parsed["content"] : Json());
  if (raw_steps.is_object()) raw_steps = Json::array({raw_steps});
  // Only step records go on; numbers, texts or nulls inside the list are dropped here.
  Json steps = Json::array();
  if (raw_steps.is_array()) {
    for (const Json& s : raw_steps) {
      if (s.is_object()) steps.push_back(s);
    }
  }

  // Has to run before the saved-name rule, which spares plan_and_run. For a saved task,
  // plan_and_save without save words becomes a one-off run and the task is untouched; with save
  // words it becomes update_task and passes the permission check below.
  if (kind == "plan_and_save" && !explicit_save) kind = "plan_and_run";
  bool is_saved = false;
  for (const std::string& n : saved) is_saved = is_saved || text::trim(n) == text::trim(task_name);
  if (is_saved && kind != "chat" && kind != "execute_skill" && kind != "system_command" && kind != "plan_and_run") {
    kind = "update_task";
  }

  // A saved task changes only when the user asked for it; otherwise the reply runs once, with
  // the questions a one-off run asks, and the task stays as it is.
  if (kind == "update_task" && !explicit_save && !explicitly_requests_workflow_update(request, task_name)) {
    options_.console("⚠️ 请求中没有修改流程的指示，AI 的改写改为一次性执行，已保存的任务《" + task_name + "》保持不变。");
    kind = "plan_and_run";
  }

  if (kind == "update_task") {
    // If the change is refused or fails, control leaves this chain and the reply ends as chat at
    // the bottom.
    if (modify_task_inplace(task_name, steps)) {
      return {{"thoughts", thoughts}, {"type", "success"}, {"task_name", task_name}, {"content", last_final_steps_}};
    }
  } else if (kind == "plan_and_run" || kind == "plan_and_save") {
    Json kept = Json::array();
    for (const Json& s : steps) {
      if (!contains_placeholder(s)) kept.push_back(s);
    }
    // Reached with no steps at all or with markers in each of them; a partly filled plan goes on
    // with its usable steps, so three steps with one marker leave two.
    if (kept.empty()) {
      options_.console("⚠️ AI 返回了空步骤或占位内容，已拒绝保存空壳任务。");
      return {{"thoughts", "步骤提取失败或全是无效占位内容，已拦截。"},
              {"type", "chat"},
              {"content", "请补充更完整的网址、元素 ID 或业务描述后再试。"}};
    }
    if (kind == "plan_and_save") solidify_process(task_name, kept);
    return {{"thoughts", thoughts}, {"type", kind}, {"task_name", task_name}, {"content", kept}};
  } else if (kind == "execute_skill") {
    Json skill_name = parsed.contains("skill_name") ? parsed["skill_name"] : Json();
    Json skill_data = parsed.contains("skill_data") ? parsed["skill_data"] : Json::object();
    Json result = {{"thoughts", thoughts}, {"type", "execute_skill"}, {"skill_name", skill_name}, {"skill_data", skill_data}};
    // Runs before the redirect test, so that the test judges the skill call in its final form.
    result = prepare_document_skill_result(request, std::move(result), options_.templates_dir);
    if (should_redirect_to_launch_chrome(result)) {
      Json launch = {{"thoughts", thoughts.empty() ? "This request should use the dedicated automation Chrome launcher."
                                                   : thoughts},
                     {"type", "system_command"},
                     {"command", "launch_chrome"}};
      // Remembering the launch lets a following request that names just a site be treated as a
      // shortcut click in the open browser.
      _remember_runtime_context_from_result(launch);
      return launch;
    }
    return result;
  } else if (kind == "system_command") {
    Json result = {{"thoughts", thoughts},
                   {"type", "system_command"},
                   {"command", text_member(parsed, "command")},
                   {"args", parsed.contains("args") && !parsed["args"].is_null() ? parsed["args"] : Json::object()}};
    _remember_runtime_context_from_result(result);
    return result;
  }
  // Also the end for an unknown kind and for an update that was not applied; the thoughts stand in
  // when the reply has no message.
  std::string message = text_member(parsed, "message");
  if (message.empty()) message = thoughts;
  return {{"thoughts", thoughts}, {"type", "chat"}, {"content", message}};
}

// Appends one step to the first task whose trimmed name matches. Returns true when the step was
// added or already stood last, with last_final_steps_ holding the full list, and false when
// nothing matched, the step was unusable or an exception occurred.
bool AIPlanner::modify_task_inplace(const std::string& task_name, const Json& steps) {
  try {
    const std::string wanted = text::trim(task_name);
    // Only the last step is considered: from [a, b, c] just c can be added. An empty list is
    // passed on as itself and is refused below because it is not an object.
    const Json new_step = steps.is_array() && !steps.empty() ? steps.back() : steps;
    bool found = false, changed = false;
    // The callback reports through found and changed, which are read once edit has returned.
    store_.edit([&](Json& document) {
      if (!document.contains("Tasks") || !document["Tasks"].is_array()) return;
      for (Json& task : document["Tasks"]) {
        if (!task.is_object() || text::trim(text_member(task, "name")) != wanted) continue;
        found = true;
        if (!task.contains("steps") || !task["steps"].is_array()) task["steps"] = Json::array();
        Json& list = task["steps"];
        // Compares with the final step only, so an action that occurs earlier in the task may be
        // added again.
        if (!list.empty() && dump_compact(list.back()) == dump_compact(new_step)) {
          options_.console("⚠️ 检测到重复动作，已拦截，防止重启后越改越多。");
          last_final_steps_ = list;
        } else if (!new_step.is_object()) {
          // Nothing usable to append: an empty or non-record step is never stored.
          found = false;
        } else if (const std::string text = dump_compact(new_step);
                   text.find("目标网址") != std::string::npos || text.find("输入内容") != std::string::npos) {
          options_.console("❌ 拦截到 AI 生成的占位符动作。");
          found = false;
        } else {
          list.push_back(new_step);
          last_final_steps_ = list;
          changed = true;
        }
        return;
      }
    });
    // found is also reset for a rejected step, so false here covers both an unknown task and a
    // step that must not be stored.
    if (!found) return false;
    // A repeated step leaves changed false, so nothing is written although the call succeeds.
    if (changed) store_.save();
    return true;
  } catch (const std::exception& e) {
    options_.console(std::string("DEBUG: 修改失败: ") + e.what());
    return false;
  }
}

// Replaces the whole step list of the first task with this trimmed name and keeps its other
// fields, in contrast to modify_task_inplace, which appends. An unknown name creates a new task
// with keep_alive off.
void AIPlanner::solidify_process(const std::string& task_name, const Json& steps) {
  const std::string wanted = text::trim(task_name);
  store_.edit_and_save([&](Json& document) {
    // A missing or malformed task list is replaced by an empty one so that the loop and the append
    // below have an array to work on.
    if (!document.contains("Tasks") || !document["Tasks"].is_array()) document["Tasks"] = Json::array();
    for (Json& task : document["Tasks"]) {
      if (task.is_object() && text::trim(text_member(task, "name")) == wanted) {
        task["steps"] = steps;
        return;
      }
    }
    document["Tasks"].push_back({{"name", task_name}, {"steps", steps}, {"keep_alive", false}});
  });
}

// Uses its own two messages instead of the conversation history and passes no extras, so no JSON
// reply format is requested. Exceptions from the completion reach the caller unwrapped.
std::string AIPlanner::answer_directly(const std::string& request, const std::optional<std::string>& unavailable_skill,
                                       const Json& skill_data) {
  const Json payload = {{"user_request", request},
                        {"unavailable_skill", unavailable_skill.value_or("")},
                        {"skill_data", skill_data.is_null() ? Json::object() : skill_data}};
  const Json messages = Json::array(
      {{{"role", "system"},
        {"content",
         "You are an AI assistant inside a desktop automation app. A requested local skill is unavailable, so you should "
         "answer the user's request directly in natural language. Do not output JSON. Do not ask to call or install a "
         "local skill. Be honest about uncertainty. If the request depends on real-time market data, news, or other "
         "unavailable live information, say so clearly and give a cautious general answer instead. Respond in the "
         "user's language."}},
       {{"role", "user"}, {"content", dump_compact(payload)}}});
  return text::trim(options_.complete(messages, Json::object()));
}

}  // namespace zelvo::ai_planner
