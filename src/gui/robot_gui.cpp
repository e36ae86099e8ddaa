/*
 * Builds the main window and turns clicks, configuration changes and engine events into updates of
 * its widgets. Three side columns stand beside a stack of content panels, where placeholders give
 * way to real views when show_frame first needs them. Widgets belong to the window's thread, so
 * reports from other threads cross over through run_on_ui or after. The task board, its
 * index-to-box map and the remembered names must change together, since a run is started from
 * ticks read by index. Signing in stores the session, builds the role menu and then shows the
 * window.
 */
#include "gui/robot_gui.hpp"

#include "core/config.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "core/workspaces.hpp"
#include "gui/ai_agent_workspace.hpp"
#include "gui/background.hpp"
#include "gui/confirm_dialog.hpp"
#include "gui/employee_view.hpp"
#include "gui/staff_view.hpp"
#include "gui/gui_style.hpp"
#include "gui/run_history_view.hpp"
#include "gui/settings_view.hpp"
#include "webapi/ai_client.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QSignalBlocker>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QThread>
#include <QVBoxLayout>

#include <utility>

namespace zelvo::gui {

namespace {

// Shared by the button's construction and set_start_button, so the idle text is the same before
// the first run and after a stop.
const QString kStartText = QStringLiteral("▶️ 开始循环执行打勾任务");
const char* const kNothingTicked = "⚠️ 没有打勾的任务：请先在左侧看板勾选要执行的任务，再点击开始。";
const QString kStopText = QStringLiteral("⏹️ 停止流程");

QString q(const std::string& s) { return QString::fromStdString(s); }

QPushButton* make_button(const QString& text, const QString& color, const QString& hover = {}) {
  auto* b = new QPushButton(text);
  b->setFont(yahei(11, true));
  b->setMinimumHeight(34);
  b->setCursor(Qt::PointingHandCursor);
  style_button(b, color, hover);
  return b;
}

// Paths compared as the output-folder label does: absolute, separators normalised,
// letter case ignored.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Both sides become absolute first, relative paths counting from the working directory, and
  // cleanPath then drops "..", doubled and trailing slashes. "/data/Output/" and
  // "/data/x/../output" therefore compare equal. The comparison is purely textual: symbolic links
  // are not followed, and the folders need not exist.
  const QString x = QDir::cleanPath(QFileInfo(q(a.string())).absoluteFilePath());
  const QString y = QDir::cleanPath(QFileInfo(q(b.string())).absoluteFilePath());
  return x.compare(y, Qt::CaseInsensitive) == 0;
}

}  // namespace

// The order matters: the build functions create the labels, the board and the workspace list that
// the refresh calls at the end fill in, and the panel stack must hold its placeholders before
// set_panel can swap one out. The callbacks registered here capture this window, so the destructor
// has to take them back.
RobotGUI::RobotGUI(AppContext& app, SessionState& session, QWidget* parent)
    : QWidget(parent), app_(app), session_(session) {
  setWindowTitle(QStringLiteral("ZELVO Pro - V%1").arg(APP_VERSION));
  setObjectName("RobotGUI");
  resize(1500, 900);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centres the window by its starting size: on a 1920x1080 screen the corner lands at (210,
    // 90). On a screen smaller than the window the offsets turn negative and the overhang is
    // shared between both sides.
    const QRect g = screen->geometry();
    move((g.width() - 1500) / 2, (g.height() - 900) / 2);
  }
  setAutoFillBackground(true);

  app_.config().set_log_sink([this](const std::string& m) { app_.write_log(m); });

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->addWidget(build_left_menu(), 0, 0);
  grid->addWidget(build_sidebar(), 0, 1);
  grid->addWidget(build_workspace_sidebar(), 0, 2);

  auto* content_frame = new QWidget;
  auto* content_layout = new QVBoxLayout(content_frame);
  content_layout->setContentsMargins(20, 20, 20, 20);
  content_ = new QStackedWidget;
  content_layout->addWidget(content_);
  grid->addWidget(content_frame, 0, 3);
  // The content column and the single row take all spare space, so resizing the window leaves the
  // three fixed-width side columns as they are.
  grid->setColumnStretch(3, 1);
  grid->setRowStretch(0, 1);

  log_ = new QPlainTextEdit;
  log_->setObjectName("log_panel");
  log_->setReadOnly(true);
  log_->setFont(mono(12));
  // Bounds the panel's memory: past 50000 lines the oldest are dropped from the top.
  log_->setMaximumBlockCount(50000);
  panels_["log"] = log_;
  for (const char* key : {"ai", "set", "emp", "staff", "history"}) {
    auto* placeholder = new QWidget;
    placeholder->setObjectName(QStringLiteral("panel_%1").arg(key));
    panels_[key] = placeholder;
  }
  for (const auto& [key, w] : panels_) content_->addWidget(w);
  // The chat workspace is shown first; the other views are built when first needed.
  ai_workspace_ = new AIAgentWorkspace(view_links());
  // The placeholder is not the current page by design but may be, as a stack shows its first page
  // by itself; set_panel handles both cases, and show_frame at the end makes the choice explicit.
  set_panel("ai", ai_workspace_);
  // Questions from worker threads (a skill's network request, AI-written commands) become a
  // modal dialog on this thread.
  app_.set_confirm_asker(gui::dialog_confirm_asker(this, [this](std::function<void()> fn) { after(0, std::move(fn)); }));
  // Changes made elsewhere (remote pushes, the recorder, the assistant) redraw the board
  // and the views once the UI thread is free; several changes in a row redraw once.
  app_.config().set_change_listener([this] {
    // exchange returns the old value: the first change finds false and posts a refresh, while
    // changes arriving before it runs find true and leave. The flag is atomic because changes may
    // come from other threads.
    if (refresh_posted_.exchange(true)) return;
    after(0, [this] {
      // Cleared before the configuration is read, not after: a change that arrives during the
      // refresh then posts another one instead of being lost.
      refresh_posted_ = false;
      refresh_changed_views();
    });
  });

  update_output_dir_label();
  refresh_task_checkboxes();
  _refresh_workspace_display();
  show_frame("ai");
}

// Takes the window out of everything that could still call it. The application, its configuration
// and the engine live on, and a callback left behind would run with a dangling window pointer.
RobotGUI::~RobotGUI() {
  // The team views go first: their service calls post back to this window until then.
  delete std::exchange(staff_view_, nullptr);
  // exchange empties the member before the delete begins, so code that runs during the view's
  // destruction sees no view rather than a half-destroyed one.
  delete std::exchange(employee_view_, nullptr);
  // The map holds plain pointers and does not notice the deletes above, so the two entries are
  // removed by hand and panel() answers null for them.
  panels_.erase("staff");
  panels_.erase("emp");
  // The application's runs outlive the window: nothing of it may be reached from them.
  if (controller_) controller_->set_state_callback(nullptr);
  if (recorder_) {
    recorder_->set_button_callback(nullptr);
    recorder_->set_saved_callback(nullptr);
  }
  app_.set_confirm_asker(nullptr);
  app_.config().set_change_listener(nullptr);
  app_.config().set_log_sink(nullptr);
}

// Can be called after views exist: a history view built earlier receives the new records here, one
// built later picks them up in history_view(). The pointers are not owned, and the destructor uses
// them again, so both objects must outlive the window.
void RobotGUI::attach_engine(rpa_engine::RobotController* controller, rpa_engine::Recorder* recorder,
                             std::shared_ptr<rpa_engine::RunHistory> history) {
  history_ = std::move(history);
  if (history_view_) history_view_->set_history(history_);
  controller_ = controller;
  recorder_ = recorder;
  // Emptied first, so that the teaching button does nothing when either object is missing instead
  // of reaching an earlier recorder.
  on_start_learning = nullptr;
  if (!controller_ || !recorder_) return;
  // The state is captured by value because the lambda may run later, on the window's thread, when
  // the callback's argument is gone. Every state other than running shows the start look.
  controller_->set_state_callback([this](rpa_engine::RobotController::State state) {
    run_on_ui([this, state] { set_start_button(state == rpa_engine::RobotController::State::running); });
  });
  // The look is copied into the inner lambda for the same reason: the reference is good only
  // during the callback.
  recorder_->set_button_callback([this](const rpa_engine::Recorder::ButtonLook& look) {
    run_on_ui([this, look] {
      btn_learn->setText(q(look.text));
      style_button(btn_learn, q(look.color));
    });
  });
  recorder_->set_saved_callback([this] { run_on_ui([this] { refresh_task_checkboxes(); }); });
  // Set last, when the recorder's callbacks are in place, so a lesson started from the button can
  // report its look and its saved result.
  on_start_learning = [this] { recorder_->start_learning(); };
}

// Without an attached controller the request is dropped silently.
void RobotGUI::run_task_once_for_test(const Json& task) {
  if (controller_) controller_->run_task_once_for_test(task);
}

// Builds the menu in its collapsed form, matching menu_expanded being false: narrow column, hidden
// body. The role area stays empty until a sign-in fills it through _setup_role_menu.
QWidget* RobotGUI::build_left_menu() {
  left_menu_ = new QWidget;
  left_menu_->setObjectName("left_menu");
  left_menu_->setAttribute(Qt::WA_StyledBackground, true);
  left_menu_->setStyleSheet("#left_menu { background-color: #1E1E2E; }");
  left_menu_->setFixedWidth(menu_collapsed_width);
  auto* v = new QVBoxLayout(left_menu_);
  v->setContentsMargins(5, 5, 5, 5);
  auto* toggle = new QPushButton(QStringLiteral("☰"));
  toggle->setObjectName("btn_left_menu");
  toggle->setFixedSize(26, 26);
  toggle->setFont(ui_font("Microsoft YaHei", 14));
  style_button(toggle, "transparent", "#444444");
  connect(toggle, &QPushButton::clicked, this, [this] { _toggle_left_menu(); });
  v->addWidget(toggle, 0, Qt::AlignLeft | Qt::AlignTop);

  left_menu_body_ = new QWidget;
  auto* body = new QVBoxLayout(left_menu_body_);
  body->setContentsMargins(0, 10, 0, 0);
  tenant_label_ = make_label(QStringLiteral("企业办公"), yahei(14, true), "#FFD700");
  tenant_label_->setObjectName("tenant_label");
  tenant_label_->setWordWrap(true);
  body->addWidget(tenant_label_);
  role_menu_area_ = new QWidget;
  role_menu_area_->setObjectName("role_menu_area");
  // The layout installs itself on the widget given as its parent, so no pointer is kept.
  // _setup_role_menu fetches it again and casts it to QVBoxLayout, so the layout type here must
  // not change on its own.
  new QVBoxLayout(role_menu_area_);
  body->addWidget(role_menu_area_);
  body->addStretch(1);
  left_menu_body_->hide();
  v->addWidget(left_menu_body_, 1);
  v->addStretch(0);
  return left_menu_;
}

// The buttons test their hooks at the moment of the click rather than now, so the hooks may be
// assigned, replaced or emptied after the window is built; an empty hook makes the click do
// nothing.
QWidget* RobotGUI::build_sidebar() {
  auto* side = new QWidget;
  side->setObjectName("command_sidebar");
  side->setFixedWidth(250);
  auto* v = new QVBoxLayout(side);
  v->setContentsMargins(10, 15, 10, 10);
  v->setSpacing(8);

  auto* title = make_label(QStringLiteral("🧠 Agent 指挥中心"), yahei(20, true), "#A294FB");
  title->setAlignment(Qt::AlignCenter);
  v->addWidget(title);

  auto* ai = make_button(QStringLiteral("✨ AI 智能实验室"), "#6A5ACD", "#483D8B");
  connect(ai, &QPushButton::clicked, this, [this] { show_frame("ai"); });
  v->addWidget(ai);
  auto* log = make_button(QStringLiteral("📊 运行日志"), "#1F6AA5", "#144870");
  connect(log, &QPushButton::clicked, this, [this] { show_frame("log"); });
  v->addWidget(log);
  auto* runs = make_button(QStringLiteral("📜 运行记录"), "#1F6AA5", "#144870");
  runs->setObjectName("btn_history");
  connect(runs, &QPushButton::clicked, this, [this] { show_frame("history"); });
  v->addWidget(runs);
  auto* set = make_button(QStringLiteral("⚙️ 流程配置"), "#1F6AA5", "#144870");
  connect(set, &QPushButton::clicked, this, [this] { show_frame("set"); });
  v->addWidget(set);
  auto* db = make_button(QStringLiteral("🗄️ 数据库配置"), "#2B719E");
  db->setObjectName("btn_db");
  connect(db, &QPushButton::clicked, this, [this] {
    if (on_database_settings) on_database_settings();
  });
  v->addWidget(db);

  auto* files = make_label(QStringLiteral("--- 文件输出 ---"), yahei(10), "#888888");
  files->setAlignment(Qt::AlignCenter);
  v->addWidget(files);
  auto* out = make_button(QStringLiteral("📂 设置输出目录"), "#2F5E3A", "#3F7A4E");
  connect(out, &QPushButton::clicked, this, [this] { choose_output_directory(); });
  v->addWidget(out);
  output_dir_label_ = make_label({}, yahei(11), "#C8C8C8");
  output_dir_label_->setObjectName("output_dir_label");
  output_dir_label_->setWordWrap(true);
  output_dir_label_->setFixedWidth(210);
  output_dir_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  v->addWidget(output_dir_label_);

  auto* board_title = make_label(QStringLiteral("✅ 任务看板"), yahei(12, true), "#DCE4EE");
  v->addWidget(board_title);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("task_board");
  scroll->setFixedHeight(180);
  // Lets the board follow the scroll area's width and grow with its rows; the fixed height above
  // then leads to scrolling instead of pushing the buttons below down.
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet("#task_board { background-color: #2B2B2B; border-radius: 6px; }");
  board_ = new QWidget;
  board_layout_ = new QVBoxLayout(board_);
  board_layout_->setContentsMargins(6, 6, 6, 6);
  board_layout_->setAlignment(Qt::AlignTop);
  scroll->setWidget(board_);
  v->addWidget(scroll);

  auto* ops = make_label(QStringLiteral("--- 操作指令 ---"), yahei(10), "#888888");
  ops->setAlignment(Qt::AlignCenter);
  v->addWidget(ops);
  auto* chrome = make_button(QStringLiteral("手动启动浏览器"), "#1F6AA5", "#144870");
  chrome->setObjectName("btn_launch_chrome");
  connect(chrome, &QPushButton::clicked, this, [this] {
    if (on_launch_chrome) on_launch_chrome();
  });
  v->addWidget(chrome);
  chrome_light = make_label(QStringLiteral("🔴 视角未连接"), ui_font("Microsoft YaHei", 13, true), "#FF4444");
  chrome_light->setObjectName("chrome_light");
  chrome_light->setAlignment(Qt::AlignCenter);
  v->addWidget(chrome_light);
  btn_coords = make_button(QStringLiteral("📍 开启坐标探测 (F8)"), "#444444");
  btn_coords->setObjectName("btn_coords");
  connect(btn_coords, &QPushButton::clicked, this, [this] {
    if (on_toggle_coords) on_toggle_coords();
  });
  v->addWidget(btn_coords);
  btn_learn = make_button(QStringLiteral("🧠 动作教学 (F9)"), "#B8860B");
  btn_learn->setObjectName("btn_learn");
  connect(btn_learn, &QPushButton::clicked, this, [this] {
    if (on_start_learning) on_start_learning();
  });
  v->addWidget(btn_learn);
  btn_start = make_button(kStartText, "green");
  btn_start->setObjectName("btn_start");
  connect(btn_start, &QPushButton::clicked, this, [this] { toggle_robot(); });
  v->addWidget(btn_start);
  v->addStretch(1);
  return side;
}

// Built expanded, in step with ws_expanded being true. The list and the path label stay empty
// until _refresh_workspace_display runs at the end of the constructor.
QWidget* RobotGUI::build_workspace_sidebar() {
  ws_sidebar_ = new QWidget;
  ws_sidebar_->setObjectName("workspace_sidebar");
  ws_sidebar_->setAttribute(Qt::WA_StyledBackground, true);
  ws_sidebar_->setStyleSheet("#workspace_sidebar { background-color: #1A1A2E; }");
  ws_sidebar_->setFixedWidth(ws_width);
  auto* v = new QVBoxLayout(ws_sidebar_);
  v->setContentsMargins(3, 5, 5, 5);
  auto* toggle = new QPushButton(QStringLiteral("☰"));
  toggle->setObjectName("btn_ws_toggle");
  toggle->setFixedSize(26, 26);
  toggle->setFont(ui_font("Microsoft YaHei", 12));
  style_button(toggle, "transparent", "#444444");
  connect(toggle, &QPushButton::clicked, this, [this] { _toggle_workspace_sidebar(); });
  v->addWidget(toggle, 0, Qt::AlignLeft | Qt::AlignTop);

  ws_body_ = new QWidget;
  auto* body = new QVBoxLayout(ws_body_);
  body->setContentsMargins(2, 6, 2, 2);
  body->addWidget(make_label(QStringLiteral("📁 工作区"), yahei(12, true), "#FFD700"));
  auto* list = new QWidget;
  list->setObjectName("workspace_list");
  ws_list_layout_ = new QVBoxLayout(list);
  ws_list_layout_->setContentsMargins(0, 0, 0, 0);
  ws_list_layout_->setAlignment(Qt::AlignTop);
  body->addWidget(list);
  auto* add = make_button(QStringLiteral("+ 添加"), "#2F5E3A", "#3F7A4E");
  connect(add, &QPushButton::clicked, this, [this] { _add_workspace(); });
  body->addWidget(add);
  ws_path_label_ = make_label({}, mono(10), "#666");
  ws_path_label_->setObjectName("workspace_path");
  ws_path_label_->setWordWrap(true);
  ws_path_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  body->addWidget(ws_path_label_);
  body->addStretch(1);
  v->addWidget(ws_body_, 1);
  return ws_sidebar_;
}

// On the window's own thread the function runs at once, before the caller goes on; from another
// thread it is queued and the caller does not wait. A caller therefore cannot count on the effect
// being visible when this returns. Queued calls are bound to the window, so Qt discards them if it
// is destroyed first.
void RobotGUI::run_on_ui(std::function<void()> fn) {
  if (QThread::currentThread() == thread()) {
    fn();
  } else {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
  }
}

void RobotGUI::show_log_line(const std::string& msg) {
  // The time is taken at the call; every line is queued (never a blocking call), so
  // the panel shows lines in the order of the calls, each thread's order included.
  show_stamped_log_line(format_log_line(text::make_valid_utf8(msg)));
}

void RobotGUI::show_stamped_log_line(const std::string& line) {
  // The text is converted before posting and moves into the lambda as its own copy, so the
  // caller's string may end right after the call.
  QMetaObject::invokeMethod(this, [this, text = q(line)] { append_log_line(text); }, Qt::QueuedConnection);
}

void RobotGUI::append_log_line(const QString& line) {
  log_->appendPlainText(line);
  // Jumps to the newest line on every append, even if the user has scrolled up to read older ones.
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void RobotGUI::after(int delay_ms, std::function<void()> fn) {
  // After shutdown posted calls are dropped, also those queued before it.
  post_after(this, app_, delay_ms, std::move(fn));
}

// A widget belongs to the thread that created it, so this compares with that thread rather than
// with a stored id.
bool RobotGUI::on_ui_thread() const { return QThread::currentThread() == thread(); }

void RobotGUI::iconify() {
  run_on_ui([this] { showMinimized(); });
}

void RobotGUI::deiconify() {
  // All three steps are needed: showNormal brings back a hidden or minimised window, raise puts it
  // above the others, and activateWindow asks for the keyboard focus. The sign-in relies on this
  // to reveal the window.
  run_on_ui([this] {
    showNormal();
    raise();
    activateWindow();
  });
}

void RobotGUI::withdraw() {
  run_on_ui([this] { hide(); });
}

// Called from the controller's state callback and not from the click, so the button shows what the
// engine reports rather than what was asked for.
void RobotGUI::set_start_button(bool running) {
  btn_start->setText(running ? kStopText : kStartText);
  style_button(btn_start, running ? "red" : "green");
}

void RobotGUI::toggle_robot() {
  // A press without ticks starts nothing; the log says why.
  const auto ticked = selected_tasks();
  // The ticks are checked here too, so that a user without ticks reads about the missing ticks
  // before hearing that the engine is not ready.
  if (!controller_) {
    app_.write_log(ticked.empty() ? kNothingTicked : "⚠️ 运行引擎未就绪，无法启动流程。");
    return;
  }
  // The ticked tasks are handed over on every press, whether it starts or stops; the controller
  // decides which, and its answer "nothing" is what leads to the hint.
  if (controller_->toggle_robot(ticked) == rpa_engine::RobotController::Toggle::nothing) app_.write_log(kNothingTicked);
}

// Matches boxes to tasks by index, not by name, and the map's ordering yields board order. The
// configuration can shrink before the board is redrawn: with boxes 0 to 3 and three tasks left, a
// tick on box 3 is skipped instead of reading past the end.
std::vector<TaskRef> RobotGUI::selected_tasks() const {
  std::vector<TaskRef> out;
  const auto tasks = app_.config().tasks();
  for (const auto& [index, box] : task_vars) {
    if (box->isChecked() && index >= 0 && static_cast<std::size_t>(index) < tasks.size()) {
      out.push_back(tasks[static_cast<std::size_t>(index)]);
    }
  }
  return out;
}

// Besides writing the file this redraws the board, which clears its ticks.
void RobotGUI::save_config_file() {
  app_.config().save();
  refresh_after_config_change();
}

void RobotGUI::refresh_after_config_change() {
  // Unlike refresh_changed_views this runs unconditionally, so every tick is cleared even when no
  // name has changed.
  refresh_task_checkboxes();
  update_output_dir_label();
  if (settings_view_) settings_view_->refresh_ui();
}

void RobotGUI::refresh_changed_views() {
  // The board keeps its ticks unless the list of task names changed.
  std::vector<std::string> names;
  for (const auto& t : app_.config().tasks()) names.push_back(t.name());
  // Order counts in this comparison: a swap from A, B to B, A redraws the board, while an edit
  // inside a task that keeps its name does not. The remembered names come from the last
  // refresh_task_checkboxes.
  if (names != board_names_) refresh_task_checkboxes();
  update_output_dir_label();
  if (settings_view_) settings_view_->refresh_ui();
}

// Brings the board in line with the configuration by one of two ways: reuse the boxes when their
// number fits, or rebuild them all. Both end with no tick set and one report to on_ticks_changed,
// so callers need not know which was taken.
void RobotGUI::refresh_task_checkboxes() {
  const auto tasks = app_.config().tasks();
  board_names_.clear();
  for (const auto& t : tasks) board_names_.push_back(t.name());
  // The keys are distinct and sorted, so the right count together with first key 0 and last key
  // n-1 proves they are exactly 0 to n-1. For three tasks that means size 3, first 0 and last 2,
  // and the at() below cannot throw.
  if (!tasks.empty() && task_vars.size() == tasks.size() && task_vars.begin()->first == 0 &&
      task_vars.rbegin()->first == static_cast<int>(tasks.size()) - 1) {
    // As many tasks as boxes (a rename, a toggle): the boxes stay, their texts follow and
    // every tick is cleared, as a rebuild would leave them.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      QCheckBox* box = task_vars.at(static_cast<int>(i));
      const QString text = q(board_names_[i]);
      if (box->text() != text) box->setText(text);
      // Without the blocker each cleared box would report through its toggled signal, and the
      // listener would see half-cleared boards; the single report after the loop replaces them.
      const QSignalBlocker quiet(box);
      box->setChecked(false);
    }
    report_ticks();
    return;
  }
  clear_layout(board_layout_);
  // The map's pointers refer to the boxes just taken off the board, so they must go before
  // anything reads the ticks again.
  task_vars.clear();
  // The notice is not entered in task_vars. When the first task arrives, zero boxes do not match
  // one task, so the rebuild path runs and removes it.
  if (tasks.empty()) {
    auto* empty = make_label(QStringLiteral("暂无流程，请添加或录制"), yahei(11), "#888888");
    empty->setObjectName("board_empty");
    board_layout_->addWidget(empty);
    report_ticks();
    return;
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto* box = new QCheckBox(q(tasks[i].name()));
    box->setFont(yahei(11));
    box->setObjectName(QStringLiteral("task_%1").arg(i));
    board_layout_->addWidget(box);
    // Registered before the signal is connected, so a later toggle finds the box in the map that
    // report_ticks walks.
    task_vars[static_cast<int>(i)] = box;
    connect(box, &QCheckBox::toggled, this, [this] { report_ticks(); });
  }
  report_ticks();
}

// Sends the whole board rather than the one change, with the vector position standing for the task
// index. An empty board sends an empty vector, which tells the listener that earlier ticks are
// gone.
void RobotGUI::report_ticks() {
  if (!on_ticks_changed) return;
  std::vector<bool> ticks;
  for (const auto& [index, box] : task_vars) {
    // A negative index would turn into a huge number in the casts below.
    if (index < 0) continue;
    // Gaps are filled with false: ticked boxes 0 and 2 without a box 1 give true, false, true.
    if (ticks.size() <= static_cast<std::size_t>(index)) ticks.resize(static_cast<std::size_t>(index) + 1, false);
    ticks[static_cast<std::size_t>(index)] = box->isChecked();
  }
  on_ticks_changed(ticks);
}

// Adds ticks and leaves existing ones alone. Indices without a box are skipped. Each box that
// really changes emits toggled, so ticking three unticked boxes sends three reports.
void RobotGUI::tick_tasks(const std::vector<std::size_t>& indices) {
  for (std::size_t i : indices) {
    const auto it = task_vars.find(static_cast<int>(i));
    if (it != task_vars.end()) it->second->setChecked(true);
  }
}

QWidget* RobotGUI::panel(const QString& name) const {
  const auto it = panels_.find(name);
  return it == panels_.end() ? nullptr : it->second;
}

// The new frame must differ from the registered one, because the old one is marked for deletion
// here. The stack becomes the new frame's parent and so its owner.
void RobotGUI::set_panel(const QString& name, QWidget* frame) {
  QWidget* old = panel(name);
  // Noted before the removal, since taking out the current page makes the stack show another one;
  // the last line uses it to put the new frame where the user was looking.
  const bool shown = content_->currentWidget() == old && old;
  if (old) {
    content_->removeWidget(old);
    // Deleted later, from the event loop, because an event of the old widget may still be in
    // progress.
    old->deleteLater();
  }
  panels_[name] = frame;
  content_->addWidget(frame);
  if (shown) content_->setCurrentWidget(frame);
}

// The view is built before panel() is asked, as building swaps the placeholder for the real
// widget; the other way round the empty placeholder would be shown. Team and history data are
// reloaded on every visit, not just the first.
void RobotGUI::show_frame(const QString& name) {
  QString key = name;
  // An unknown name falls back to the configuration panel: "tasks" becomes "set".
  if (key != "log" && key != "ai" && key != "emp" && key != "staff" && key != "history") key = "set";
  const bool team = key == "emp" || key == "staff";
  // Tested here as well as in the role menu, so every route to these panels is covered. A refusal
  // leaves the current panel and current_frame_ unchanged.
  if (team && !signed_in_as_admin()) return;  // administrators only
  if (key == "set") settings_view();
  if (key == "staff") staff_view();
  if (key == "emp") employee_view();
  if (key == "history") history_view();
  if (QWidget* w = panel(key)) {
    content_->setCurrentWidget(w);
    current_frame_ = key;
  }
  if (key == "staff") staff_view_->refresh(session_token());
  if (key == "emp") employee_view_->refresh(session_token());
  if (key == "history") history_view_->reload();
}

SettingsManager* RobotGUI::settings_view() {
  // The member doubles as the "already built" mark, so the placeholder is replaced once and later
  // calls return the same view.
  if (!settings_view_) {
    settings_view_ = new SettingsManager(view_links());
    set_panel("set", settings_view_);
  }
  return settings_view_;
}

StaffView* RobotGUI::staff_view() {
  if (!staff_view_) {
    staff_view_ = new StaffView(app_);
    // The calls are set before the view enters the stack, so it has them by the time show_frame
    // asks for its first refresh.
    staff_view_->set_calls(team_calls_);
    set_panel("staff", staff_view_);
  }
  return staff_view_;
}

EmployeeView* RobotGUI::employee_view() {
  if (!employee_view_) {
    employee_view_ = new EmployeeView(app_);
    employee_view_->set_calls(team_calls_);
    set_panel("emp", employee_view_);
  }
  return employee_view_;
}

RunHistoryView* RobotGUI::history_view() {
  if (!history_view_) {
    history_view_ = new RunHistoryView;
    // The records may still be null if no engine has been attached; attach_engine then supplies
    // them to this view.
    history_view_->set_history(history_);
    set_panel("history", history_view_);
  }
  return history_view_;
}

void RobotGUI::set_team_calls(const TeamCalls& calls) {
  // Kept for views not built yet, while those already built are updated at once, so the order of
  // signing in and opening a panel does not matter.
  team_calls_ = calls;
  if (staff_view_) staff_view_->set_calls(calls);
  if (employee_view_) employee_view_->set_calls(calls);
}

bool RobotGUI::signed_in_as_admin() const {
  const auto session = session_.get();
  // Without a session the answer is false, so after a sign-out the team panels are closed to
  // everyone.
  return session && session->is_admin();
}

// Narrows or widens the whole window when the chat's compact mode changes. Repeated calls with the
// same mode return early; otherwise each would take off or add the difference again.
void RobotGUI::adjust_ai_workspace_width(bool compact) {
  if (compact == is_task_code_compact) return;
  // Pending resize and move events are handled first, so that the geometry read next is up to
  // date.
  QCoreApplication::processEvents();
  const QRect g = geometry();
  // With no usable size yet, the mode is recorded without resizing.
  if (g.width() <= 0 || g.height() <= 0) {
    is_task_code_compact = compact;
    return;
  }
  // With the default values a width of 1500 becomes 1120 and widening gives 1500 again; 1200 would
  // become 820 and is held at 980. Position and height stay the same.
  const int w = compact ? std::max(g.width() - task_code_window_delta, task_code_window_min_width)
                        : g.width() + task_code_window_delta;
  setGeometry(g.x(), g.y(), w, g.height());
  is_task_code_compact = compact;
}

// Errors from resolving the folder reach the caller here, whereas update_output_dir_label catches
// them.
std::filesystem::path RobotGUI::get_output_dir() {
  const Json doc = app_.config().snapshot();
  return config::resolve_output_dir(app_.paths(), &doc, true);
}

void RobotGUI::update_output_dir_label() {
  if (!output_dir_label_) return;
  const Json doc = app_.config().snapshot();
  std::filesystem::path dir;
  try {
    dir = config::resolve_output_dir(app_.paths(), &doc, false);
  } catch (const std::exception&) {
    // An unresolvable folder must not stop the window from being built or refreshed, so the label
    // falls back to the default folder.
    dir = app_.paths().default_output_dir;
  }
  const bool is_default = same_folder(dir, app_.paths().default_output_dir);
  output_dir_label_->setText(QStringLiteral("当前输出目录（%1）:\n%2")
                                 .arg(is_default ? QStringLiteral("默认 Output 目录") : QStringLiteral("自定义目录"),
                                      q(dir.string())));
}

void RobotGUI::choose_output_directory() {
  const QString start = q(get_output_dir().string());
  const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("选择生成文件输出目录"), start,
                                                           QFileDialog::ShowDirsOnly);
  // An empty string means the picker was cancelled; nothing is changed or saved.
  if (chosen.isEmpty()) return;
  const std::filesystem::path abs = QFileInfo(chosen).absoluteFilePath().toStdString();
  // The default is stored as the absence of the key, not as a path, so the setting keeps following
  // the application's default folder. The comparison ignores case and trailing slashes, so picking
  // the default by hand counts too.
  if (same_folder(abs, app_.paths().default_output_dir)) {
    app_.config().edit([](Json& d) { d.erase("OutputDir"); });
    app_.write_log("📂 输出目录已恢复为默认 Output 目录: " + app_.paths().default_output_dir.string());
  } else {
    app_.config().edit([&](Json& d) { d["OutputDir"] = abs.string(); });
    app_.write_log("📂 输出目录已设置为: " + abs.string());
  }
  // Serves both branches: it writes the file and refreshes the label with the folder just chosen.
  save_config_file();
}

void RobotGUI::set_chrome_light(const std::string& text, const std::string& color) {
  chrome_light->setText(q(text));
  style_label(chrome_light, q(color));
}

void RobotGUI::_toggle_left_menu() {
  if (menu_expanded) {
    left_menu_body_->hide();
    left_menu_->setFixedWidth(menu_collapsed_width);
  } else {
    left_menu_body_->show();
    left_menu_->setFixedWidth(menu_width);
  }
  // Flipped after both branches, which decide by its old value.
  menu_expanded = !menu_expanded;
}

void RobotGUI::_toggle_workspace_sidebar() {
  if (ws_expanded) {
    ws_sidebar_->setFixedWidth(ws_collapsed_width);
    ws_body_->hide();
    ws_expanded = false;
  } else {
    ws_sidebar_->setFixedWidth(ws_width);
    ws_body_->show();
    ws_expanded = true;
    // The list is read again on expanding, so it shows changes made while the sidebar was closed.
    _refresh_workspace_display();
  }
}

// Rebuilds the list from the configuration on each call, so callers change the configuration first
// and then call this. Entries that are not objects are skipped.
void RobotGUI::_refresh_workspace_display() {
  clear_layout(ws_list_layout_);
  const Json list = workspaces::get_workspaces(app_.config());
  const std::string active = workspaces::get_active_workspace(app_.config());
  std::string active_path;
  bool found_active = false;
  for (const auto& w : list) {
    if (!w.is_object()) continue;
    const std::string name = records::text_field(w, "name");
    // At most one entry is shown as active: if two carry the mark, the first gets the filled dot
    // and its path, the second is drawn like an inactive one.
    const bool is_active = !found_active && text::truthy(records::field(w, "active"));
    if (is_active) {
      found_active = true;
      active_path = records::text_field(w, "path");
    }
    auto* b = new QPushButton((is_active ? QStringLiteral("● ") : QStringLiteral("○ ")) + q(name));
    b->setFont(yahei(12));
    b->setObjectName(QStringLiteral("ws_%1").arg(q(name)));
    b->setStyleSheet(is_active ? "QPushButton { background-color: #FFF; color: #000; text-align: left; border: none;"
                                 " border-radius: 4px; padding: 4px; } QPushButton:hover { background-color: #EEE; }"
                               : "QPushButton { background-color: transparent; color: #AAA; text-align: left;"
                                 " border: none; border-radius: 4px; padding: 4px; }"
                                 " QPushButton:hover { background-color: #2A2A4A; }");
    // The name is captured by value because the list it came from ends with this function, while
    // the button can be clicked much later.
    connect(b, &QPushButton::clicked, this, [this, name] { _switch_workspace(q(name)); });
    ws_list_layout_->addWidget(b);
  }
  // Without an active entry the label keeps its previous text.
  if (found_active) ws_path_label_->setText(q(active_path));
}

void RobotGUI::_switch_workspace(const QString& name) {
  workspaces::set_active_workspace(app_.config(), name.toStdString());
  _refresh_workspace_display();
}

void RobotGUI::_add_workspace() {
  const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("选择工作区目录"));
  if (dir.isEmpty()) return;
  // Cleaning removes a trailing slash, which matters for the name: the last part of "/home/work/"
  // would be empty, while "/home/work" gives "work".
  const QString clean = QDir::cleanPath(dir);
  workspaces::add_workspace(app_.config(), QFileInfo(clean).fileName().toStdString(), clean.toStdString());
  _refresh_workspace_display();
}

// Returns as soon as the dialog is shown; the result arrives later through one of the two
// callbacks, the first finishing the sign-in and the second ending the application.
void RobotGUI::require_login() {
  auto* dialog = new LoginDialog(
      this, account_calls_, [this](const LoginSession& session) { complete_login(session); },
      [this] { on_closing(); });
  // The dialog frees itself when closed, so no pointer to it is kept.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
}

void RobotGUI::store_session(const LoginSession& session) {
  // Stored before the token is handed on, so that whatever on_token triggers already finds the new
  // session.
  session_.set(session);
  if (on_token) on_token(session.token());
}

// A menu that cannot be built is logged and does not undo the sign-in: the session is already
// stored, and the window is shown in either case.
void RobotGUI::complete_login(const LoginSession& session) {
  store_session(session);
  app_.write_log("登录成功: " + session.username);
  try {
    setup_role_menu_for(session);
  } catch (const std::exception& e) {
    app_.write_log(std::string("菜单初始化失败: ") + e.what());
  }
  deiconify();
}

void RobotGUI::setup_role_menu_for(const LoginSession& session) {
  const Json& data = records::field(session.result, "data");
  // These values decide which buttons appear; show_frame checks the stored session again when one
  // is pressed.
  const bool is_admin = text::truthy(records::field(data, "isTenantAdmin"));
  std::string tenant = records::text_field(data, "tenantName");
  // The fallback is the same text the label carries before any sign-in.
  if (tenant.empty()) tenant = "企业办公";
  _setup_role_menu(session.username, is_admin, tenant);
}

void RobotGUI::_setup_role_menu(const std::string& username, bool is_admin, const std::string& tenant_name) {
  tenant_label_->setText(q(tenant_name));
  QLayout* area = role_menu_area_->layout();
  // Everything from the previous user goes first, so an employee signing in after an administrator
  // does not inherit the team buttons.
  clear_layout(area);
  auto* role = make_label(QStringLiteral("%1：%2").arg(is_admin ? QStringLiteral("👑 管理员") : QStringLiteral("🔑 员工"),
                                                     q(username)),
                          yahei(13, true), is_admin ? "#FFD700" : "#80C0FF");
  role->setObjectName("role_label");
  role->setWordWrap(true);
  area->addWidget(role);
  // Captures by reference, which is fine because the helper is used only within this function; the
  // click handlers passed to it capture the window instead and may outlive the call.
  auto add = [&](const QString& text, const QString& color, const QString& hover, const char* name,
                 std::function<void()> fn) {
    auto* b = make_button(text, color, hover);
    b->setObjectName(name);
    connect(b, &QPushButton::clicked, this, std::move(fn));
    area->addWidget(b);
    return b;
  };
  if (is_admin) {
    add(QStringLiteral("👥 员工调度"), "#2B719E", "#3A90C0", "btn_emp", [this] { show_frame("emp"); });
    add(QStringLiteral("👤 员工管理"), "#2B719E", "#3A90C0", "btn_staff", [this] { show_frame("staff"); });
  }
  add(QStringLiteral("🔒 修改密码"), "#555555", "#777777", "btn_change_password", [this] { _on_change_password(); });
  static_cast<QVBoxLayout*>(area)->addSpacing(20);
  add(QStringLiteral("🚪 退出登录"), "#8B0000", "#AA2222", "btn_logout", [this] { _on_logout(); });
  static_cast<QVBoxLayout*>(area)->addSpacing(20);
}

void RobotGUI::_on_change_password() {
  const std::string token = session_token();
  // The session can lose its token while the menu stays on screen, so the button has to expect an
  // empty one.
  if (token.empty()) {
    QMessageBox::warning(this, QStringLiteral("提示"), QStringLiteral("未获取到登录凭证。"));
    return;
  }
  auto* d = new ChangePasswordDialog(this, account_calls_, token);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->show();
}

void RobotGUI::_on_add_employee() {
  const std::string token = session_token();
  if (token.empty()) {
    QMessageBox::warning(this, QStringLiteral("提示"), QStringLiteral("未获取到登录凭证，请重新登录。"));
    return;
  }
  auto* d = new AddEmployeeDialog(this, account_calls_, token);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->show();
}

// The session is cleared first, so the code run by on_signed_out finds no user. The window is then
// hidden until complete_login shows it again.
void RobotGUI::_on_logout() {
  session_.clear();
  // Leaves the administrator's panels before hiding, because the next user returns to whichever
  // panel was current and may not be allowed to see them.
  if (current_frame_ == "emp" || current_frame_ == "staff") show_frame("ai");
  if (on_signed_out) on_signed_out();
  hide();
  require_login();
}

// Ends the program from a sign-in dialog. close() leads to closeEvent, which calls shutdown()
// again, so shutdown() must tolerate a second call.
void RobotGUI::on_closing() {
  app_.shutdown();
  close();
  QCoreApplication::exit(0);
}

void RobotGUI::closeEvent(QCloseEvent* event) {
  // Shut down before the event loop is told to end, so that posted calls are already being dropped
  // while the loop winds down.
  app_.shutdown();
  event->accept();
  QCoreApplication::quit();
}

// Maps each view signal to the narrowest answer: a saved configuration refreshes the board, the
// folder label and the settings view, a task change the board alone. The lambdas capture the
// window, so the links must not be used after it is gone.
ViewLinks RobotGUI::view_links() {
  ViewLinks::Signals raised;
  raised.config_saved = [this] { refresh_after_config_change(); };
  raised.tasks_changed = [this] { refresh_task_checkboxes(); };
  raised.compact_changed = [this](bool compact) { adjust_ai_workspace_width(compact); };
  raised.sign_in_again = [this] { sign_in_again(); };
  return ViewLinks(app_.config(), app_, *this, std::move(raised), &app_);
}

// Differs from complete_login in that the window is normally in use already: the chat's token is
// replaced directly, before and independently of the on_token hook, and a failing menu is passed
// over without a log line.
void RobotGUI::sign_in_again() {
  auto* dialog = new LoginDialog(
      this, account_calls_,
      [this](const LoginSession& session) {
        webapi::set_ai_token(session.token());
        store_session(session);
        app_.write_log("重新登录成功: " + session.username);
        try {
          setup_role_menu_for(session);
        } catch (const std::exception&) {
          // The menu keeps its old entries; the sign-in itself worked.
        }
        deiconify();
      },
      [this] { on_closing(); });
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
}

}  // namespace zelvo::gui
