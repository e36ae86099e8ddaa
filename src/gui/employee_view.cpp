/*
 * Shows the machines as cards on the left and, on the right, tabs that turn their inputs into
 * commands for the selected one. refresh() stores the token and starts a background load; its
 * answer fills employees_, which supplies the cards, the machine names and the check in relay(). A
 * click on a card or tab changes selected_ or current_tab_ and rebuilds the right side through
 * render_tab(), so input pointers are null while their tab is not shown. Commands leave through
 * relay(), and replies arrive later in on_relay_answer(). set_calls() has to come before
 * refresh(), because a load copies the calls it needs when it starts.
 */
#include "gui/employee_view.hpp"

#include "core/ignored.hpp"
#include "core/records.hpp"
#include "core/team_forms.hpp"
#include "core/text.hpp"
#include "gui/gui_style.hpp"
#include "rpa_engine/history/run_record.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zelvo::gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The style sheet selects by object name, so the background and radius stay on the panel and do
// not spread to the widgets inside it. WA_StyledBackground makes Qt draw that background on a bare
// QWidget. The panel has no parent yet; the layout or scroll area it is put into takes it over.
QWidget* panel(const QString& name, const QString& background, int radius) {
  auto* w = new QWidget;
  w->setObjectName(name);
  w->setAttribute(Qt::WA_StyledBackground, true);
  w->setStyleSheet(QStringLiteral("#%1 { background-color: %2; border-radius: %3px; }").arg(name, background).arg(radius));
  return w;
}

QPushButton* button(const QString& text, const QString& color, const char* name) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setFont(yahei(11, true));
  b->setMinimumHeight(30);
  b->setCursor(Qt::PointingHandCursor);
  style_button(b, color);
  return b;
}

// The key is the text current_tab_ holds for a tab; the colour is the button's background while
// that tab is the current one.
struct Tab {
  const char* key;
  const char* color;
};
// One run of GET /api/runs: "12-21 09:30  日报  有失败步骤 (1/3)  第 2 步 mouse: …".
QString run_line(const Json& run) {
  const std::string started = records::text_field(run, "started");
  // "2024-12-21T09:30:05" has 19 characters: substr(5, 11) cuts out "12-21T09:30" and the T
  // becomes a space. A text under 16 characters is too short for this cut and is shown as it came.
  const QString when = started.size() >= 16 ? q(started.substr(5, 11)).replace('T', ' ') : q(started);
  const auto outcome = rpa_engine::outcome_from_name(records::text_field(run, "outcome"));
  // One arg() call fills all three places in a single pass, so a "%1" inside a task name is not
  // taken for a place. An outcome that outcome_from_name() does not know is shown by its raw name.
  QString line = QStringLiteral("%1  %2  %3").arg(when, q(records::text_field(run, "task")),
                                                  outcome ? QString::fromUtf8(rpa_engine::outcome_label(*outcome))
                                                          : q(records::text_field(run, "outcome")));
  // A count that to_whole() cannot read is taken as 0, so the bracket appears only when at least
  // one step failed: 1 failed of 3 adds " (1/3)".
  const long long failed = records::to_whole(records::field(run, "stepsFailed")).value_or(0);
  if (failed > 0)
    line += QStringLiteral(" (%1/%2)").arg(failed).arg(records::to_whole(records::field(run, "stepsTotal")).value_or(0));
  // A run with a failed step takes a second, indented line. Its error text is shortened so that
  // one long message cannot crowd out the other runs in the label.
  const Json& step = records::field(run, "failedStep");
  if (step.is_object())
    line += QStringLiteral("\n      第 %1 步 %2: %3")
                .arg(records::text_field(step, "number").c_str(), q(records::text_field(step, "type")),
                     q(text::prefix(records::text_field(step, "error"), 120)));
  return line;
}

// switch_tab() pairs its buttons with these entries by position, so the order tasks, run, schedule
// has to stay. The constructor names the same colours again for the first painting of the buttons;
// change both together.
constexpr Tab kTabs[] = {{"tasks", "#6A5ACD"}, {"run", "#2B719E"}, {"schedule", "#555555"}};

}  // namespace

EmployeeView::EmployeeView(AppContext& app, QWidget* parent) : QWidget(parent), app_(app), worker_(app) {
  setObjectName("employee_view");
  auto* h = new QHBoxLayout(this);
  // The window may be narrowed below this view's natural width (the assistant's compact
  // mode): the view then clips instead of holding the window wide.
  h->setSizeConstraint(QLayout::SetNoConstraint);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  h->setContentsMargins(10, 10, 10, 10);
  h->setSpacing(12);

  QWidget* left = panel("emp_left", "#1E1E2E", 8);
  auto* lv = new QVBoxLayout(left);
  lv->setContentsMargins(10, 10, 10, 10);
  lv->addWidget(make_label(QStringLiteral("👥 在线员工"), ui_font("Microsoft YaHei", 14, true), "#FFD700"));
  auto* scroll = new QScrollArea;
  scroll->setObjectName("emp_list_scroll");
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet("#emp_list_scroll { background-color: #1A1A2E; border: none; }");
  QWidget* list = panel("emp_list", "#1A1A2E", 0);
  list_layout_ = new QVBoxLayout(list);
  list_layout_->setContentsMargins(6, 6, 6, 6);
  list_layout_->setSpacing(6);
  list_layout_->setAlignment(Qt::AlignTop);
  loading_ = make_label(QStringLiteral("加载中..."), yahei(12), "#888888");
  loading_->setObjectName("emp_loading");
  loading_->setWordWrap(true);
  list_layout_->addWidget(loading_);
  scroll->setWidget(list);
  lv->addWidget(scroll, 1);
  h->addWidget(left, 2);

  auto* right = new QWidget;
  auto* rv = new QVBoxLayout(right);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(8);
  auto* tabs = new QHBoxLayout;
  tab_tasks_ = button(QStringLiteral("📋 任务管理"), "#6A5ACD", "emp_tab_tasks");
  tab_run_ = button(QStringLiteral("▶️ 执行调度"), "#2B719E", "emp_tab_run");
  tab_schedule_ = button(QStringLiteral("🕐 排班管理"), "#555555", "emp_tab_schedule");
  // Each handler keeps its own QString copy of the key. Passing this as the context object ends
  // the connection when the view goes.
  for (auto [b, key] : {std::pair{tab_tasks_, "tasks"}, std::pair{tab_run_, "run"}, std::pair{tab_schedule_, "schedule"}}) {
    tabs->addWidget(b, 1);
    connect(b, &QPushButton::clicked, this, [this, key = QString(key)] { switch_tab(key); });
  }
  rv->addLayout(tabs);
  hint_ = make_label(QStringLiteral("👈 请先选择员工"), yahei(13), "#888888");
  hint_->setObjectName("emp_hint");
  rv->addWidget(hint_);
  QWidget* content = panel("emp_content", "#1A1A2E", 8);
  content_layout_ = new QVBoxLayout(content);
  content_layout_->setContentsMargins(14, 12, 14, 12);
  content_layout_->setSpacing(8);
  content_layout_->setAlignment(Qt::AlignTop);
  rv->addWidget(content, 1);
  status_ = make_label({}, yahei(11), "#888888");
  status_->setObjectName("emp_status");
  status_->setWordWrap(true);
  rv->addWidget(status_);
  h->addWidget(right, 8);
  // Has to follow the creation of content_layout_, which it fills. As nothing is selected yet, it
  // only shows the prompt to choose a machine.
  render_tab();
}

EmployeeView::~EmployeeView() = default;

// An exception thrown while the call is being scheduled ends here and does not reach the caller.
void EmployeeView::after_safe(std::function<void()> fn) {
  try {
    app_.after(0, std::move(fn));
  } catch (...) {
    ignore_exception("界面调度");
  }
}

// The token is kept and not just passed on, because load_runs() needs it again whenever the run
// tab is built or its refresh button is pressed.
void EmployeeView::refresh(const std::string& token) {
  token_ = token;
  load();
}

// The job gets copies of the call and the token, so it never reads members of the view from the
// background. The result handler touches widgets and so belongs on the UI thread; the QPointer
// turns null if the view is deleted before the answer comes.
void EmployeeView::load() {
  auto call = calls_.online_machines;
  auto error_text = calls_.error_text;
  const std::string token = token_;
  QPointer<EmployeeView> self(this);
  worker_.run([call, token] { return call(token); },
              [self, error_text](const CallOutcome& out) {
                if (!self) return;
                const Json& data = records::field(out.envelope, "data");
                // An array is a usable answer even when it is empty: the list is then cleared. Any
                // other answer leaves employees_ as it was, so names and relay() keep working with
                // the last good list.
                if (!out.raised && data.is_array()) {
                  self->employees_ = data;
                  self->render_list();
                  return;
                }
                if (!self->loading_) return;  // a list shown earlier stays
                // Without a reason, from either the exception or error_text, the label shows the
                // plain failure text with no colon after it.
                QString why = out.raised ? q(out.error) : q(error_text ? error_text(out.envelope) : "");
                self->loading_->setText(why.isEmpty() ? QStringLiteral("加载失败")
                                                      : QStringLiteral("加载失败: %1").arg(why));
              });
}

// Clearing the layout also deletes the loading label, so loading_ must become null here; load()
// takes that as the sign that a list has been shown. selected_ is left alone, so a selection
// outlives a reload even if its machine has gone from the list.
void EmployeeView::render_list() {
  clear_layout(list_layout_);
  loading_ = nullptr;
  shown_list_ = true;
  for (const Json& m : employees_) {
    const auto c = forms::machine_card(m);
    // An entry that machine_card() cannot turn into a card is skipped, and the others are still
    // shown.
    if (!c) continue;
    QWidget* card = panel("emp_card", "#1E1E2E", 6);
    card->setProperty("mid", q(c->id));
    card->setCursor(Qt::PointingHandCursor);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(8, 6, 8, 6);
    v->setSpacing(2);
    QLabel* name = make_label(q(c->name), ui_font("Microsoft YaHei", 13), c->online ? "#4ade80" : "#888");
    name->setObjectName("emp_card_name");
    // The signed-in account beside the name: machines of the same name stay apart.
    QLabel* user = make_label(c->user.empty() ? QString() : QStringLiteral("👤 %1").arg(q(c->user)), yahei(10),
                              "#AAB4C0");
    user->setObjectName("emp_card_user");
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(name);
    top->addWidget(user);
    top->addStretch(1);
    QLabel* status = make_label(q(c->status), yahei(10), "#888888");
    status->setObjectName("emp_card_status");
    status->setWordWrap(true);
    v->addLayout(top);
    v->addWidget(status);
    // A mouse event goes first to the child under the cursor, so the labels need the filter as
    // well as the card. Each carries the id itself because eventFilter() reads it from the object
    // that was hit.
    for (QWidget* w : {card, static_cast<QWidget*>(name), static_cast<QWidget*>(user), static_cast<QWidget*>(status)}) {
      w->setProperty("mid", q(c->id));
      w->installEventFilter(this);
    }
    list_layout_->addWidget(card);
  }
}

// A release of any mouse button selects the machine, and returning true stops the event there, so
// it is not handled a second time by the card behind a label. select() rebuilds only the tab side,
// so the clicked card still exists when it returns.
bool EmployeeView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    const QVariant mid = watched->property("mid");
    if (mid.isValid()) {
      select(mid.toString().toStdString());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QString EmployeeView::machine_name(const std::string& id) const {
  for (const Json& m : employees_) {
    const auto c = forms::machine_card(m);
    if (c && c->id == id) return q(c->name);
  }
  // An id that is not in the list is shown as it is, for example when an answer comes from a
  // machine that a reload has since removed.
  return q(id);
}

// The id is not checked here; relay() does that before anything is sent. selected_ is set before
// render_tab(), which reads it and may start loading this machine's runs. The status line is
// emptied so that a message about the previous machine does not stand under the new one.
void EmployeeView::select(const std::string& machine_id) {
  selected_ = machine_id;
  hint_->setText(QStringLiteral("已选: %1  (%2)").arg(machine_name(machine_id), q(machine_id)));
  style_label(hint_, "#FFD700");
  set_status({}, "#888888");
  render_tab();
}

void EmployeeView::switch_tab(const QString& tab) {
  current_tab_ = tab;
  const std::pair<QPushButton*, const Tab*> buttons[] = {{tab_tasks_, &kTabs[0]}, {tab_run_, &kTabs[1]},
                                                         {tab_schedule_, &kTabs[2]}};
  // For "run" the second button gets #2B719E and the other two #444. A key that matches no entry
  // greys all three, and render_tab() then builds the task tab.
  for (const auto& [b, t] : buttons) style_button(b, tab == t->key ? QString(t->color) : QStringLiteral("#444"));
  render_tab();
}

void EmployeeView::render_tab() {
  // The old inputs are deleted here, so the pointers to them are reset before the early return
  // below. Text typed into a tab is lost with each rebuild, whether by a tab switch or by a new
  // selection.
  clear_layout(content_layout_);
  task_name_ = task_steps_ = run_names_ = nullptr;
  runs_ = nullptr;
  schedule_text_ = nullptr;
  if (!selected_) {
    auto* none = make_label(QStringLiteral("请选择员工"), yahei(14), "#888888");
    none->setObjectName("emp_none");
    content_layout_->addWidget(none);
    content_layout_->addStretch(1);
    return;
  }
  auto heading = [&](const QString& text) {
    content_layout_->addWidget(make_label(text, ui_font("Microsoft YaHei", 14, true), "#A294FB"));
  };
  if (current_tab_ == "run") {
    heading(QStringLiteral("执行调度"));
    run_names_ = new QLineEdit;
    run_names_->setObjectName("emp_run_names");
    run_names_->setPlaceholderText(QStringLiteral("任务名, 用逗号分隔"));
    content_layout_->addWidget(run_names_);
    auto* row = new QHBoxLayout;
    QPushButton* stop = button(QStringLiteral("停止当前任务"), "#C0392B", "emp_stop");
    QPushButton* once = button(QStringLiteral("执行(单次)"), "green", "emp_run_once");
    connect(stop, &QPushButton::clicked, this, [this] { send_stop(); });
    connect(once, &QPushButton::clicked, this, [this] { send_run_once(); });
    row->addWidget(stop, 1);
    row->addWidget(once, 1);
    content_layout_->addLayout(row);
    auto* runs_head = new QHBoxLayout;
    runs_head->addWidget(make_label(QStringLiteral("📜 最近运行"), yahei(12, true), "#DCE4EE"));
    runs_head->addStretch(1);
    QPushButton* reload = button(QStringLiteral("🔄 刷新"), "#444", "emp_runs_refresh");
    connect(reload, &QPushButton::clicked, this, [this] { load_runs(); });
    runs_head->addWidget(reload);
    content_layout_->addLayout(runs_head);
    runs_ = make_label(QStringLiteral("加载中..."), mono(11), "#C8C8C8");
    runs_->setObjectName("emp_runs");
    runs_->setWordWrap(true);
    runs_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content_layout_->addWidget(runs_);
    // Has to come after runs_ is set, as load_runs() returns at once without the label.
    load_runs();
  } else if (current_tab_ == "schedule") {
    heading(QStringLiteral("排班管理"));
    schedule_text_ = new QPlainTextEdit;
    schedule_text_->setObjectName("emp_schedule_text");
    schedule_text_->setFixedHeight(120);
    schedule_text_->setFont(mono(12));
    // The example shows the expected form. send_schedule() parses whatever the field holds,
    // whether edited or not.
    schedule_text_->setPlainText(QString::fromUtf8(forms::kScheduleExample));
    content_layout_->addWidget(schedule_text_);
    QPushButton* send = button(QStringLiteral("下发排班"), "green", "emp_send_schedule");
    connect(send, &QPushButton::clicked, this, [this] { send_schedule(); });
    content_layout_->addWidget(send, 0, Qt::AlignLeft);
  } else {
    heading(QStringLiteral("任务管理"));
    auto* row = new QHBoxLayout;
    task_name_ = new QLineEdit;
    task_name_->setObjectName("emp_task_name");
    task_name_->setPlaceholderText(QStringLiteral("任务名"));
    task_name_->setFixedWidth(150);
    task_steps_ = new QLineEdit;
    task_steps_->setObjectName("emp_task_steps");
    task_steps_->setPlaceholderText(QStringLiteral("步骤JSON [{\"type\":\"mouse\",...}]"));
    task_steps_->setFixedWidth(300);
    QPushButton* add = button(QStringLiteral("新增"), "green", "emp_add_task");
    add->setFixedWidth(60);
    connect(add, &QPushButton::clicked, this, [this] { send_new_task(); });
    row->addWidget(task_name_);
    row->addWidget(task_steps_);
    row->addWidget(add);
    row->addStretch(1);
    content_layout_->addLayout(row);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("emp_task_list");
    scroll->setFixedHeight(200);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet("#emp_task_list { background-color: #1E1E2E; border: none; border-radius: 6px; }");
    auto* hint = make_label(QStringLiteral("选择员工后加载任务列表"), yahei(11), "#888888");
    hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hint->setContentsMargins(8, 8, 8, 8);
    scroll->setWidget(hint);
    content_layout_->addWidget(scroll);
  }
  content_layout_->addStretch(1);
}

// Called when the run tab is built and by its refresh button. It does nothing unless a machine is
// selected and the label exists.
void EmployeeView::load_runs() {
  if (!selected_ || !runs_) return;
  if (!calls_.machine_runs) {
    runs_->setText(QStringLiteral("运行记录不可用"));
    return;
  }
  auto call = calls_.machine_runs;
  auto error_text = calls_.error_text;
  const std::string token = token_, mid = *selected_;
  QPointer<EmployeeView> self(this);
  worker_.run([call, mid, token] { return call(mid, token); },
              [self, mid, error_text](const CallOutcome& out) {
                // The answer for a machine or tab no longer shown is dropped.
                if (!self || !self->runs_ || self->selected_ != mid) return;
                // runs_ is read from the view at this moment and not captured, so an answer for
                // the same machine that arrives after a rebuild goes into the new label.
                const Json& data = records::field(out.envelope, "data");
                // The order matters: "ok" must be known to be a boolean before get<bool>() reads
                // it. A raised call, an "ok" that is false or no boolean, or data that is no array
                // all count as failure.
                if (out.raised || !records::field(out.envelope, "ok").is_boolean() ||
                    !out.envelope["ok"].get<bool>() || !data.is_array()) {
                  const QString why = out.raised ? q(out.error) : q(error_text ? error_text(out.envelope) : "");
                  self->runs_->setText(QStringLiteral("加载失败: %1").arg(why));
                  return;
                }
                QStringList lines;
                for (const Json& run : data) lines << run_line(run);
                self->runs_->setText(lines.isEmpty() ? QStringLiteral("还没有运行记录") : lines.join('\n'));
              });
}

void EmployeeView::set_status(const QString& text, const QString& color) {
  status_->setText(text);
  style_label(status_, color);
}

// Common path of all four send actions. The result tells the caller only whether the frame was
// handed over, not whether the machine carried it out.
bool EmployeeView::relay(const Json& cmd) {
  if (!selected_) return false;
  // Only a machine of the list the service returned for this company.
  bool listed = false;
  for (const Json& m : employees_) {
    const auto c = forms::machine_card(m);
    if (c && c->id == *selected_) listed = true;
  }
  // The selection can outlive its entry, since a reload replaces the list and keeps selected_.
  // Such a machine gets no command.
  if (!listed) {
    set_status(QStringLiteral("❌ 所选机器不在在线员工列表中，未发送"), "#FF6666");
    return false;
  }
  // Both functions are tested for being set before they are called, and the frame is built only
  // once the channel reports a connection. A send that returns false is reported like a missing
  // connection.
  if (!calls_.send_frame || !calls_.channel_connected || !calls_.channel_connected() ||
      !calls_.send_frame(forms::relay_frame(*selected_, cmd))) {
    set_status(QStringLiteral("❌ 未连接到服务，指令未发送"), "#FF6666");
    return false;
  }
  set_status(QStringLiteral("📤 已发送给 %1，等待回复…").arg(machine_name(*selected_)), "#888888");
  return true;
}

// The answer may come from a machine that is no longer selected, so the success text names the
// sender, looked up by its id. Messages of other types leave the status line unchanged.
void EmployeeView::on_relay_answer(const Json& message) {
  const std::string type = records::text_field(message, "type");
  if (type == "relay_refused") {
    set_status(QStringLiteral("❌ 服务拒绝转发: %1").arg(q(records::text_field(message, "error"))), "#FF6666");
  } else if (type == "relay_result") {
    set_status(QStringLiteral("✅ %1 已执行: %2")
                   .arg(machine_name(records::text_field(message, "from")), q(records::text_field(message, "cmd"))),
               "#4ade80");
  }
}

void EmployeeView::send_new_task() {
  // render_tab() sets and resets both inputs of this tab together, so this one test covers
  // task_steps_ too.
  if (!task_name_) return;
  const std::string name = text::trim(task_name_->text().toStdString());
  if (name.empty()) {
    set_status(QStringLiteral("❌ 请填写任务名"), "#FF6666");
    return;
  }
  // The steps are parsed before anything is sent; steps.value is read only after the test below
  // has passed.
  const forms::Parsed steps = forms::parse_task_steps(task_steps_->text().toStdString());
  if (!steps) {
    set_status(QStringLiteral("❌ %1，未发送").arg(q(steps.error)), "#FF6666");
    return;
  }
  // The fields are cleared only after a successful send, so the input stays for another try when
  // relay() refuses.
  if (relay(forms::push_task_command(name, *steps.value))) {
    task_name_->clear();
    task_steps_->clear();
  }
}

// Stopping uses the same command as a run, only without task names.
void EmployeeView::send_stop() { relay(forms::admin_run_command({})); }

void EmployeeView::send_run_once() {
  if (!run_names_) return;
  relay(forms::admin_run_command(forms::split_task_names(run_names_->text().toStdString())));
}

// Text that does not parse is reported and nothing is sent. The field keeps its text after a send,
// unlike the inputs of the task tab.
void EmployeeView::send_schedule() {
  if (!schedule_text_) return;
  const forms::Parsed schedules = forms::parse_schedules(schedule_text_->toPlainText().toStdString());
  if (!schedules) {
    set_status(QStringLiteral("❌ %1，未发送").arg(q(schedules.error)), "#FF6666");
    return;
  }
  relay(forms::set_schedule_command(*schedules.value));
}

}  // namespace zelvo::gui
