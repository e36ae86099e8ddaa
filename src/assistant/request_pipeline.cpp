/*
 * Takes a chat request from the send button to its outcome. handle checks it on the user-interface
 * thread, marks the pipeline busy and spawns run_ai on the work pool, which gathers the
 * environment and attachments, asks the planner and lets carry_out act on the answer. Some answers
 * start a second job or a follow-up request, and the busy state then lasts until that one ends in
 * finish_request. Workers do not touch the view directly but go through post, and the shared flags
 * and counters sit behind one mutex.
 */
#include "assistant/request_pipeline.hpp"

#include "ai_planner/planner.hpp"
#include "assistant/attachments.hpp"
#include "assistant/request_environment.hpp"
#include "assistant/run_guard.hpp"
#include "assistant/work_time.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "rpa_engine/browser/chrome_session.hpp"
#include "webapi/ai_client.hpp"
#include "webapi/webapi_auth.hpp"

#include <condition_variable>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelvo::assistant {

namespace {

constexpr const char* kSummaryModel = "deepseek-v4-pro";
constexpr std::size_t kSummaryInputChars = 15000;
constexpr const char* kSummarySystem =
    "你是信息提取助手。只根据给定的搜索结果回答，禁止凭空猜测。如果用户问的是实时/时效性数据（如股价、收盘价），"
    "必须明确对应日期。股票类问题要严格区分：收盘价/昨收/现价/开盘价/最高/最低；用户问“昨日/昨天收盘价”时，"
    "只能返回昨日交易日的收盘价，不能把现价当收盘。若搜索结果里存在多个价格或多个日期，选择与目标日期最匹配的一项；"
    "若缺少日期或信息不足，明确说明缺少什么。";

// The replace handler substitutes invalid UTF-8; the default one would throw and lose the display.
std::string dump_steps(const Json& steps) { return steps.dump(4, ' ', false, Json::error_handler_t::replace); }

// A member as text: texts as they are, other values in their text form, absent as empty.
std::string text_of(const Json& result, const char* key) {
  const auto it = result.find(key);
  if (it == result.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : text::py_str(*it);
}

bool is_search_skill(const std::string& name) {
  return name == "web_lookup" || name == "ws_search" || name == "deep_search";
}

// The user said no to the search (a refusal or a cancelled confirmation): nothing to summarise.
bool search_declined(const std::string& status) {
  // Recognised by phrases inside the skill's status text, so a skill that words its refusal
  // differently would have it summarised as a result.
  return status.find("用户拒绝") != std::string::npos || status.find("用户取消了搜索") != std::string::npos;
}

std::string today_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// Must be owned by a shared_ptr: post takes a weak pointer to it and spawn a shared one, so posted
// calls do not keep it alive but running jobs do.
struct RequestPipeline::Impl : std::enable_shared_from_this<Impl> {
  PipelineParts parts;
  ChatView* view = nullptr;  // user-interface thread only

  // Guards busy, closing, clear_pending, active_jobs and failures; cv is signalled when busy is
  // cleared or a job counts out.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool busy = false;
  bool closing = false;
  // Set when the memory is to be cleared during a request; finish_request carries it out.
  bool clear_pending = false;
  // Jobs counted in by spawn, including those still waiting in the pool.
  int active_jobs = 0;
  int failures = 0;

  explicit Impl(PipelineParts p) : parts(std::move(p)) {}

  AppContext& app() const { return *parts.app; }

  void console(const std::string& line) const {
    if (parts.console)
      parts.console(line);
    else
      std::cerr << line << std::endl;
  }

  void count_failure() {
    std::lock_guard lock(mutex);
    ++failures;
  }

  // Runs fn on the user-interface thread after delay_ms, unless the pipeline is gone by then.
  void post(std::function<void(Impl&)> fn, int delay_ms = 0) {
    std::weak_ptr<Impl> weak = weak_from_this();
    app().after(delay_ms, [weak, fn = std::move(fn)] {
      const std::shared_ptr<Impl> self = weak.lock();
      if (!self) return;
      {
        // Covers the time when the destructor waits while jobs still hold this object: the weak
        // pointer locks, but the view must no longer be used. The lock ends before fn runs,
        // because fn may call finish_request or handle, which take the same non-recursive mutex.
        std::lock_guard lock(self->mutex);
        if (self->closing) return;
      }
      try {
        fn(*self);
      } catch (const std::exception& e) {
        self->console(std::string("[AI] 界面更新失败: ") + e.what());
      }
    });
  }

  void chat(const std::string& text, const std::string& role) {
    post([text, role](Impl& s) {
      if (s.view) s.view->append_chat(text, role);
    });
  }

  // For worker threads, since finish_request changes the view. Code already on the user-interface
  // thread calls finish_request directly.
  void restore() {
    post([](Impl& s) { s.finish_request(); });
  }

  // Changes (when edit is set) and saves the configuration (user-interface thread); a failed
  // save is said in the chat.
  bool save(const std::function<void(Json&)>& edit) {
    try {
      // An empty function means that the configuration already holds the change and only needs
      // writing.
      if (edit)
        app().config().edit_and_save(edit);
      else
        app().config().save();
      return true;
    } catch (const std::exception& e) {
      if (view) view->append_chat(std::string("❌ 保存配置失败: ") + e.what(), "system");
      // False makes the callers skip their success line, so the chat does not report both a
      // failure and a success.
      return false;
    }
  }

  // Ends a request, whichever job or follow-up carried it last. Until this runs, the buttons stay
  // disabled and typed requests are turned away.
  void finish_request() {
    if (view) view->set_busy(false);
    bool clear = false;
    {
      std::lock_guard lock(mutex);
      busy = false;
      // Read and reset under the same lock that clears busy, so clear_memory either sees busy and
      // is picked up here, or sees idle and clears at once.
      clear = clear_pending;
      clear_pending = false;
    }
    // Called after the lock is released, so the planner does not run under the mutex.
    if (clear) parts.planner->clear_memory();
    cv.notify_all();
  }

  // Starts fn as a job of the application's work pool that keeps the pipeline's state
  // alive; the destructor waits for it. Nothing starts once the pipeline is closing. A job
  // that never runs (the pool shut down first) still counts itself out: the count is held
  // by what the job owns.
  bool spawn(std::function<void(Impl&)> fn) {
    {
      std::lock_guard lock(mutex);
      // Checked and counted under one lock. The destructor sets closing under the same mutex, so a
      // job is either refused here or waited for there.
      if (closing) return false;
      ++active_jobs;
    }
    struct Counted {
      std::shared_ptr<Impl> self;
      ~Counted() {
        // The member self is released only after this body, so the mutex is still alive when the
        // guard unlocks it.
        std::lock_guard lock(self->mutex);
        --self->active_jobs;
        self->cv.notify_all();
      }
    };
    // Built in place: a moved-from temporary would count out once too often.
    const std::shared_ptr<Counted> counted(new Counted{shared_from_this()});
    // The job shares ownership of the counter with this frame. If the pool refuses or drops the
    // job, the last owner to go still lowers active_jobs, and the destructor does not wait
    // forever.
    const bool queued = app().work_pool().run("AI 请求", [counted, fn = std::move(fn)] {
      Impl& self = *counted->self;
      try {
        fn(self);
      } catch (const std::exception& e) {
        self.console(std::string("[AI] 后台任务异常: ") + e.what());
      } catch (...) {
        self.console("[AI] 后台任务异常");
      }
    });
    if (!queued) {
      // During shutdown a refusal is expected and is not reported.
      if (!app().shutting_down()) console(std::string("[AI] 无法启动后台任务: ") + kWorkPoolBusy);
      return false;
    }
    return true;
  }

  // Starting a request (user-interface thread).
  void handle(const std::string& typed, bool automatic, const std::vector<std::filesystem::path>& files) {
    const std::string request = automatic ? typed : text::trim(typed);
    if (request.empty()) return;
    {
      std::lock_guard lock(mutex);
      // A follow-up passes while busy because the request that caused it left the flag set on
      // purpose; a typed request is dropped without a message.
      if (closing || (!automatic && busy)) return;
    }
    const rpa_engine::LocalTime now = parts.clock ? parts.clock() : rpa_engine::local_time_now();
    const bool working =
        in_working_time(app().config().get("WorkSchedules"), now, [this](const std::string& l) { console(l); });
    if (!automatic) {
      if (view) {
        view->append_chat("👤 [老板]: " + request, "user");
        view->clear_input();
      }
      // The refused request has been shown and the input emptied by now. Returning before busy is
      // set means there is nothing to restore.
      if (!working) {
        if (view) view->append_chat("🛌 [系统拦截]: 当前时间不在排班范围内，ZELVO正在休息。", "system");
        return;
      }
    }
    {
      std::lock_guard lock(mutex);
      // Requests start on the user-interface thread only, so no second one can slip in between the
      // check above and this line.
      busy = true;
    }
    if (view) view->set_busy(true);
    // Already on the user-interface thread, so a job that could not start is ended directly;
    // otherwise the buttons would stay disabled.
    if (!spawn([request, working, files](Impl& s) { s.run_ai(request, working, files); })) finish_request();
  }

  // Ends the request after the sign-in was taken over: both tokens are dropped, the notice is
  // shown and the buttons come back at once, while the sign-in dialog follows after its own delay.
  // Callers must return without calling restore, as finish_request is part of this.
  void on_kicked_out(const std::string& message) {
    count_failure();
    post([message](Impl& s) {
      if (s.parts.clear_token) s.parts.clear_token();
      webapi::set_ai_token("");
      if (s.view) s.view->append_chat("🔒 " + message, "system");
      s.post(
          [](Impl& t) {
            if (t.view) t.view->show_login_dialog();
          },
          s.parts.login_dialog_delay_ms);
      s.finish_request();
    });
  }

  // The worker of one request.
  void run_ai(const std::string& request, bool working, const std::vector<std::filesystem::path>& files) {
    // Stays false when an exception is thrown, so a failed request gets its buttons back below.
    bool handed_over = false;
    try {
      const std::vector<std::string> skill_names = parts.skills ? parts.skills->names() : std::vector<std::string>{};
      const Json env = build_request_environment(app().config(), working, skill_names);
      const Attachments attached = read_attachments(files);
      // The attachment list is emptied as soon as the files are read, even if some failed, and
      // before the planner answers. This job works on its own copies.
      post([failures = attached.failures](Impl& s) {
        if (!s.view) return;
        for (const std::string& f : failures) s.view->append_chat(f, "system");
        s.view->clear_attachments();
      });
      const Json result = parts.planner->plan_task(planner_message(request, attached.blocks), env, attached.images);
      const std::string thoughts = text_of(result, "thoughts");
      post([thoughts](Impl& s) {
        if (s.view) s.view->update_thoughts(thoughts);
      });
      handed_over = carry_out(request, result);
    } catch (const webapi::KickedOutError& e) {
      // Handled apart from other exceptions because on_kicked_out counts the failure and restores
      // the buttons itself.
      on_kicked_out(e.what());
      return;  // the buttons are restored with the notice
    } catch (const std::exception& e) {
      count_failure();
      chat(std::string("❌ 运行异常: ") + e.what(), "system");
    }
    if (!handed_over) restore();
  }

  // Carries the planner result out; true when a further thread or a follow-up request
  // restores the buttons.
  bool carry_out(const std::string& request, const Json& result) {
    // The answer's type picks the branch. False means the branch is done or has only posted view
    // updates, so run_ai restores the buttons; true means that whatever was started must end in
    // restore or finish_request, or the chat stays busy.
    const std::string type = text_of(result, "type");
    const Json content = result.contains("content") ? result["content"] : Json();
    const std::string task_name = text_of(result, "task_name");
    if (type == "success") {
      post([content, task_name](Impl& s) {
        if (s.view) s.view->show_result(dump_steps(content));
        const bool saved = s.save([&](Json& doc) {
          if (!doc.contains("Tasks") || !doc["Tasks"].is_array()) return;
          for (Json& t : doc["Tasks"]) {
            // The first task of this name gets the new steps; a later one with the same name keeps
            // its own.
            if (t.is_object() && records::task_name(t) == task_name) {
              t["steps"] = content;
              break;
            }
          }
        });
        if (s.view && saved) {
          s.view->refresh_task_list();
          s.view->append_chat("✅ 任务《" + task_name + "》追加动作已完成。", "system");
        }
      });
      return false;
    }
    if (type == "plan_and_run") {
      const std::string name = task_name.empty() ? "临时任务" : task_name;
      post([content, name](Impl& s) {
        if (s.view) {
          s.view->show_result(dump_steps(content));
          s.view->append_chat("🤖 [AI]: 将按一次性任务执行《" + name + "》，不会保存为流程。", "ai");
        }
        // A second job, started from the user-interface thread after the announcement is in the
        // chat. If it cannot start, the request ends here, because run_ai was already told that it
        // is handed over.
        if (!s.spawn([content, name](Impl& t) { t.run_once(name, content); })) s.finish_request();
      });
      return true;
    }
    if (type == "plan_and_save") {
      // The planner saved the task through the shared configuration store already.
      post([content, task_name](Impl& s) {
        if (s.view) s.view->show_result(dump_steps(content));
        const bool saved = s.save({});
        if (s.view && saved) {
          s.view->refresh_task_list();
          s.view->append_chat("✅ 已为你创建并加载全新流程：《" + task_name + "》。", "system");
        }
      });
      return false;
    }
    if (type == "chat") {
      chat("🤖 [AI]: " + text_of(result, "content"), "ai");
      return false;
    }
    if (type == "system_command") return system_command(result);
    if (type == "execute_skill") {
      const std::string skill_name = text_of(result, "skill_name");
      // Skills get an empty object when the planner sent no data.
      const Json skill_data = result.contains("skill_data") ? result["skill_data"] : Json::object();
      post([request, skill_name, skill_data](Impl& s) {
        if (s.view) s.view->append_chat("🔔 [系统]: 正在激活高级技能 " + skill_name + "...", "system");
        if (!s.spawn([request, skill_name, skill_data](Impl& t) { t.run_skill(request, skill_name, skill_data); }))
          s.finish_request();
      });
      return true;
    }
    // An unknown or absent type shows nothing further; the buttons are simply restored.
    return false;
  }

  // The one-off run of planned steps (its own thread).
  void run_once(const std::string& name, const Json& steps) {
    try {
      const std::vector<std::string> items = steps_needing_consent(steps);
      // Asked before the running check, because another task can start while the question is open.
      // Steps that need no consent go ahead without a question.
      if (!items.empty() && !app().confirm(kConsentTitle, consent_question(name, items))) {
        chat("🔔 [系统]: 未确认执行，一次性任务《" + name + "》已取消。", "system");
      } else if (app().is_running()) {
        chat("🔔 [系统]: 当前已有任务在运行，请稍后再试。", "system");
      } else {
        // Steps that are not an array give a task without steps.
        const Json task = records::new_task("临时执行_" + name, steps.is_array() ? steps : Json::array());
        if (!parts.run_task_once) throw std::runtime_error("没有可用的执行器");
        // Another task may have started since is_running was asked; a false result gives the same
        // message as that check.
        if (parts.run_task_once(task))
          chat("🤖 [AI]: 《" + name + "》的一次性执行已结束，未保存为流程。", "ai");
        else
          chat("🔔 [系统]: 当前已有任务在运行，请稍后再试。", "system");
      }
    } catch (const std::exception& e) {
      chat(std::string("❌ 临时执行失败: ") + e.what(), "system");
    }
    restore();
  }

  bool system_command(const Json& result) {
    const std::string command = text_of(result, "command");
    // Missing or malformed args become an empty object, so arg falls back to its defaults.
    const Json args = result.contains("args") && result["args"].is_object() ? result["args"] : Json::object();
    // The first key with a non-empty text wins. With label "" and site_label "Docs", the sign-in
    // command below uses "Docs".
    auto arg = [&](std::initializer_list<const char*> keys, const char* def) {
      for (const char* k : keys) {
        const std::string v = text_of(args, k);
        if (!v.empty()) return v;
      }
      return std::string(def);
    };
    if (command == "launch_chrome") {
      chat("🤖 [AI]: 正在打开 Chrome...", "ai");
      // The follow-up says the browser is ready: only when it started and its debug port answers.
      const bool ok = parts.launch_chrome && parts.launch_chrome(app()) &&
                      rpa_engine::is_chrome_debug_port_ready(parts.skill_env.debug_port);
      if (!ok) {
        chat("❌ Chrome 启动失败，浏览器未就绪。", "system");
        return false;
      }
      // True leaves busy set across the delay. The automatic request then goes through handle in
      // spite of it, and its own end restores the buttons.
      post([](Impl& s) { s.handle(kBrowserReadyMessage, true, {}); }, parts.follow_up_delay_ms);
      return true;
    }
    std::string first, done, failed;
    // Most commands pass the planner's whole answer on; the two "vur" commands replace it with the
    // bare command name.
    Json spec = result;
    if (command == "open_vur" || command == "open_url_in_chrome") {
      const std::string name = arg({"display_name"}, command == "open_vur" ? "ZELVO" : "目标网站");
      first = "🤖 [AI]: 正在打开 " + name + " 网站...";
      done = "🤖 [AI]: " + name + " 网站已尝试打开。";
      failed = "❌ 打开 " + name + " 网站失败。";
      if (command == "open_vur") spec = command;
    } else if (command == "login_site_in_chrome") {
      const std::string name = arg({"label", "site_label"}, "目标网站");
      first = "🤖 [AI]: 正在登录 " + name + "...";
      done = "🤖 [AI]: " + name + " 登录流程已尝试执行。";
      failed = "❌ " + name + " 登录失败。";
    } else if (command == "click_vur_shortcut" || command == "click_chrome_shortcut") {
      const std::string name = arg({"label"}, "ZELVO");
      first = "🤖 [AI]: 正在点击 Chrome 里的 " + name + " 快捷方式...";
      done = "🤖 [AI]: " + name + " 快捷方式已尝试点击。";
      failed = "❌ 点击 " + name + " 快捷方式失败。";
      if (command == "click_vur_shortcut") spec = command;
    } else {
      return false;  // no other command is carried out from the chat
    }
    post([first, done, failed, spec](Impl& s) {
      // Appended before the job is spawned, so the opening line stands above the line that reports
      // the outcome.
      if (s.view) s.view->append_chat(first, "ai");
      const bool started = s.spawn([done, failed, spec](Impl& t) {
        bool ok = false;
        // Caught inside the job so that an exception still leads to the failure line and to
        // restore.
        try {
          ok = t.parts.execute_system_command && t.parts.execute_system_command(t.app(), spec);
        } catch (const std::exception& e) {
          t.console(std::string("[AI] 系统指令异常: ") + e.what());
        }
        t.chat(ok ? done : failed, ok ? "ai" : "system");
        t.restore();
      });
      if (!started) s.finish_request();
    });
    return true;
  }

  // Looks the name up in the registry first. Failing that, it constructs the registered skills one
  // after another and compares the name each gives itself, so this path runs constructors of
  // skills that are not wanted. Null means no match.
  std::unique_ptr<skills::Skill> find_skill(const std::string& name, const skills::SkillEnv& env) const {
    if (!parts.skills) return nullptr;
    if (skills::is_valid_skill_name(name) && parts.skills->contains(name)) return parts.skills->create(name, env);
    for (const std::string& unit : parts.skills->names()) {
      try {
        std::unique_ptr<skills::Skill> skill = parts.skills->create(unit, env);
        if (skill && skill->name() == name) return skill;
      } catch (const std::exception&) {
        // a class that cannot be constructed does not match
      }
    }
    return nullptr;
  }

  std::string summarise(const std::string& request, const std::string& status) const {
    webapi::CompletionRequest call;
    call.model = kSummaryModel;
    // The current date lets the model resolve words such as "yesterday"; the results are cut to
    // the input limit before they go in.
    const std::string user = "今天日期: " + today_iso() + "\n问题: " + request + "\n\n搜索结果:\n" +
                             text::prefix(status, kSummaryInputChars) +
                             "\n\n请从搜索结果中提取答案，必要时给出数据来源/页面标题。";
    call.messages = Json::array({Json{{"role", "system"}, {"content", kSummarySystem}},
                                 Json{{"role", "user"}, {"content", user}}});
    webapi::AIClientProxy client = webapi::get_ai_client();
    // A reply without choices makes at(0) throw, which run_skill reports as a failure.
    return client.chat.completions.create(call).choices.at(0).message.content;
  }

  // The skill thread.
  void run_skill(const std::string& request, const std::string& skill_name, const Json& skill_data) {
    try {
      // A copy for each job, so setting the application does not change the shared parts.
      skills::SkillEnv env = parts.skill_env;
      env.app = parts.app;
      std::unique_ptr<skills::Skill> skill = find_skill(skill_name, env);
      if (skill) {
        const std::string status = skill->execute(skill_data);
        // Only a search that returned something is summarised. An empty or declined result is
        // shown as it is, without a model call.
        if (is_search_skill(skill_name) && !status.empty() && !search_declined(status)) {
          try {
            chat("🤖 [AI]: " + summarise(request, status), "ai");
          } catch (...) {
            count_failure();
            throw;
          }
        } else {
          chat("🤖 [AI]: " + status, "ai");
        }
      } else {
        chat("🔔 [系统]: 未找到名为 '" + skill_name + "' 的技能，已改为直接回答。", "system");
        try {
          const std::string answer = parts.planner->answer_directly(request, skill_name, skill_data);
          // An empty answer counts as a failed call, although nothing was thrown.
          if (answer.empty()) {
            count_failure();
            chat("❌ 未能生成直接回答。", "system");
          } else {
            chat("🤖 [AI]: " + answer, "ai");
          }
        } catch (const webapi::KickedOutError&) {
          // Passed on to the outer handler, which ends the sign-in; the general handler below
          // would show it as an ordinary failure.
          throw;
        } catch (const std::exception& e) {
          count_failure();
          chat(std::string("❌ 直接回答失败: ") + e.what(), "system");
        }
      }
    } catch (const webapi::KickedOutError& e) {
      on_kicked_out(e.what());
      return;
    } catch (const std::exception& e) {
      // Not counted here: a failed summary was counted where it was caught, and an error of the
      // skill itself adds nothing to failures.
      console(std::string("技能加载崩溃堆栈:\n") + e.what());
      chat("❌ 技能模块 [" + skill_name + "] 加载或执行失败: " + e.what(), "system");
    }
    restore();
  }
};

RequestPipeline::RequestPipeline(PipelineParts parts, ChatView* view) {
  // Checked before the move, since the rest of the pipeline uses the application and planner
  // without testing them.
  if (!parts.app) throw std::invalid_argument("RequestPipeline: no application");
  if (!parts.planner) throw std::invalid_argument("RequestPipeline: no planner");
  impl_ = std::make_shared<Impl>(std::move(parts));
  impl_->view = view;
}

// Blocks until the spawned jobs have counted out. The wait releases the mutex so that they can,
// and closing stops new jobs and turns view updates still queued into no-ops, so the view may go
// away afterwards.
RequestPipeline::~RequestPipeline() {
  std::unique_lock lock(impl_->mutex);
  impl_->closing = true;
  impl_->cv.wait(lock, [this] { return impl_->active_jobs == 0; });
}

// For the user-interface thread, where view is read without a lock. Null detaches the view;
// requests still run, but their chat lines are dropped.
void RequestPipeline::set_view(ChatView* view) { impl_->view = view; }

void RequestPipeline::send(const std::string& typed, const std::vector<std::filesystem::path>& attachments) {
  impl_->handle(typed, false, attachments);
}

void RequestPipeline::send_automatic(const std::string& message) { impl_->handle(message, true, {}); }

void RequestPipeline::clear_memory() {
  {
    // During a request the planner may be working with the conversation, so clearing waits for
    // finish_request.
    std::lock_guard lock(impl_->mutex);
    if (impl_->busy) {
      impl_->clear_pending = true;
      return;
    }
  }
  impl_->parts.planner->clear_memory();
}

bool RequestPipeline::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Both conditions are needed: busy falls in a call posted to the user-interface thread while the
  // job counts out on its worker, in either order. Waiting on the user-interface thread itself
  // would hold back that posted call until the timeout.
  return impl_->cv.wait_for(lock, timeout, [this] { return !impl_->busy && impl_->active_jobs == 0; });
}

int RequestPipeline::failed_ai_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failures;
}

}  // namespace zelvo::assistant
