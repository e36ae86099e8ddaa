/*
 * Edits the work schedules and tasks held in the shared configuration. Button handlers change the
 * configuration document, most of them save it at once, and refresh_ui brings the widgets back in
 * line with it. Schedule boxes are addressed by list index and rebuilt together, while task rows
 * are tied to a TaskRef and reused between draws. shown_schedules_ and each row's drawn record
 * hold what is on screen, so an unforced refresh touches only what differs and leaves other
 * half-typed text alone.
 */
#include "gui/settings_view.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "gui/gui_style.hpp"
#include "gui/step_editor.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <map>

namespace zelvo::gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

// A width of 0 leaves the size to the layout. The button has no parent until a layout takes it.
QPushButton* button(const QString& text, int width, const QString& color, const QString& hover = {}) {
  auto* b = new QPushButton(text);
  if (width > 0) b->setFixedWidth(width);
  b->setCursor(Qt::PointingHandCursor);
  style_button(b, color, hover);
  return b;
}

// An empty colour skips style_label, so the label keeps the application's style.
QLabel* label(const QString& text, const QString& color = {}, const QFont& font = yahei(11), QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  if (!color.isEmpty()) style_label(l, color);
  return l;
}

// The object name is how a field can be found later; task rows pass an empty one, because
// draw_tasks names them by position.
QLineEdit* entry(const std::string& text, int width, const QString& name, QWidget* parent = nullptr) {
  auto* e = new QLineEdit(q(text), parent);
  e->setFixedWidth(width);
  e->setObjectName(name);
  return e;
}

using SizeHints = std::map<QString, QSize>;

// A widget of a task row whose size hint is shared by every row showing the same text.
// Font, style and role are the same on every row, so the size depends only on the text;
// measuring it once per view saves a text layout per widget (and, for the buttons' colour
// emoji, decoding the emoji's picture, which the font engine does on every measurement).
template <class Base>
class RowWidget : public Base {
 public:
  RowWidget(const QString& text, std::shared_ptr<SizeHints> hints, QWidget* parent)
      : Base(text, parent), hints_(std::move(hints)) {}
  // The minimum size hints of these widgets are derived from this one.
  QSize sizeHint() const override {
    // The class name keeps a label and a button with equal text apart, and the null character
    // cannot occur in a class name, so two different pairs never form the same key. Base's meta
    // object is named explicitly because this template has no Q_OBJECT of its own.
    const QString key = QString::fromLatin1(Base::staticMetaObject.className()) + QChar(0) + Base::text();
    auto it = hints_->find(key);
    // The first measurement is kept and reused by later rows. Font and role therefore have to be
    // set before a layout first asks for the size, and a widget with a different font must not
    // share this map.
    if (it == hints_->end()) it = hints_->emplace(key, Base::sizeHint()).first;
    return it->second;
  }

 private:
  std::shared_ptr<SizeHints> hints_;
};

QString step_count_text(const Json& record) {
  return QStringLiteral("(共 %1 个执行动作)").arg(records::task_steps(record).size());
}

}  // namespace

// Builds the fixed frame: headings, the add buttons and the places for schedules and tasks. The
// lists themselves are filled by the refresh at the end.
SettingsManager::SettingsManager(ViewLinks links, QWidget* parent) : QScrollArea(parent), app_(std::move(links)) {
  setObjectName("settings_view");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  auto* title = label(QStringLiteral("RPA 节点配置中心"), {}, yahei(13, true));
  title->setAlignment(Qt::AlignCenter);
  v->addWidget(title);

  v->addWidget(label(QStringLiteral("📅 工作时间表 (WorkSchedules)"), "#FFCC00", yahei(16, true)));
  schedules_ = new QVBoxLayout;
  v->addLayout(schedules_);
  auto* add_sch = button(QStringLiteral("+ 添加新时间表"), 0, "#333333");
  add_sch->setObjectName("add_schedule");
  connect(add_sch, &QPushButton::clicked, this, [this] { add_new_sch(); });
  v->addWidget(add_sch);

  v->addWidget(label(QStringLiteral("⚙️ 自定义动作流配置"), "#00FFCC", yahei(16, true)));
  no_tasks_ = label(QStringLiteral("暂无动作流，可点击左侧【开启全局录制】，或点击下方添加空流。"), "#888888");
  no_tasks_->setObjectName("no_tasks");
  v->addWidget(no_tasks_);
  // Kept so that draw_tasks can swap the task box at its place in this layout.
  body_ = v;
  // An empty placeholder; the first forced draw replaces it with the real box.
  tasks_box_ = new QWidget(body);
  v->addWidget(tasks_box_);
  auto* add_task = button(QStringLiteral("➕ 添加空白动作流"), 0, "#333333");
  add_task->setObjectName("add_task");
  connect(add_task, &QPushButton::clicked, this, [this] { add_new_task(); });
  v->addWidget(add_task);
  v->addStretch(1);
  setWidget(body);
  // Has to be forced and come last. Only the rebuild branch of draw_tasks creates the tasks_
  // layout that unforced refreshes work on, and the draws need the members set above.
  refresh_ui(true);
}

// Redraws the schedules if they differ from those shown, and lets draw_tasks compare row by row.
// With force everything is built anew, which also drops text typed but not saved.
void SettingsManager::refresh_ui(bool force) {
  Json schedules = app_.config().get("WorkSchedules");
  if (force || schedules != shown_schedules_) {
    shown_schedules_ = std::move(schedules);
    draw_schedules(shown_schedules_);
  }
  draw_tasks(force);
}

// Rebuilds all schedule boxes. The handlers capture the index i, which stays right because adding
// or deleting an entry changes the list and so leads to a full redraw.
void SettingsManager::draw_schedules(const Json& schedules) {
  clear_layout(schedules_);
  // A value that is missing or not an array draws no boxes.
  const std::size_t n_sch = schedules.is_array() ? schedules.size() : 0;
  for (std::size_t i = 0; i < n_sch; ++i) {
    const forms::ScheduleTexts t = forms::schedule_texts(schedules[i]);
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("schedule_%1").arg(i));
    box->setFrameShape(QFrame::StyledPanel);
    auto* g = new QGridLayout(box);
    const QString p = QStringLiteral("sch%1_").arg(i);
    auto* start_date = entry(t.start_date, 100, p + "start_date");
    auto* end_date = entry(t.end_date, 100, p + "end_date");
    auto* interval = entry(t.interval, 50, p + "interval");
    auto* start_time = entry(t.start_time, 100, p + "start_time");
    auto* end_time = entry(t.end_time, 100, p + "end_time");
    g->addWidget(label(QStringLiteral("开始日期:")), 0, 0);
    g->addWidget(start_date, 0, 1);
    g->addWidget(label(QStringLiteral("结束日期:")), 0, 2);
    g->addWidget(end_date, 0, 3);
    g->addWidget(label(QStringLiteral("间隔(分):")), 0, 4);
    g->addWidget(interval, 0, 5);
    g->addWidget(label(QStringLiteral("开始时间:")), 1, 0);
    g->addWidget(start_time, 1, 1);
    g->addWidget(label(QStringLiteral("结束时间:")), 1, 2);
    g->addWidget(end_time, 1, 3);
    auto* days = new QWidget;
    auto* dl = new QHBoxLayout(days);
    dl->setContentsMargins(0, 0, 0, 0);
    // Shared so that the save handler can hold the seven pointers after this loop pass ends. The
    // check boxes belong to the same frame as the save button.
    auto boxes = std::make_shared<std::array<QCheckBox*, 7>>();
    for (std::size_t d = 0; d < 7; ++d) {
      auto* c = new QCheckBox(QString::fromUtf8(forms::kDayBoxLabels[d]));
      // The name takes its number from kDayBoxNumbers, while the checked state is read and written
      // by position d; the two need not be equal.
      c->setObjectName(p + QStringLiteral("day%1").arg(forms::kDayBoxNumbers[d]));
      c->setMinimumWidth(50);
      c->setChecked(t.days[d]);
      dl->addWidget(c);
      (*boxes)[d] = c;
    }
    g->addWidget(days, 2, 1, 1, 5);
    auto* buttons = new QWidget;
    auto* bl = new QVBoxLayout(buttons);
    bl->setContentsMargins(0, 0, 0, 0);
    auto* save = button(QStringLiteral("保存"), 60, "#1f538d");
    save->setObjectName(p + "save");
    auto* del = button(QStringLiteral("删除"), 60, "#8B0000", "#FF0000");
    del->setObjectName(p + "delete");
    bl->addWidget(save);
    bl->addWidget(del);
    g->addWidget(buttons, 0, 6, 3, 1);
    // An empty eighth column takes the spare width, so the fields stay together on the left.
    g->setColumnStretch(7, 1);
    // Captures the widgets, not their texts, so the values are those present at the moment of the
    // click.
    connect(save, &QPushButton::clicked, this,
            [this, i, start_date, end_date, start_time, end_time, interval, boxes] {
              forms::ScheduleTexts typed;
              typed.start_date = s(start_date->text());
              typed.end_date = s(end_date->text());
              typed.start_time = s(start_time->text());
              typed.end_time = s(end_time->text());
              typed.interval = s(interval->text());
              for (std::size_t d = 0; d < 7; ++d) typed.days[d] = (*boxes)[d]->isChecked();
              update_single_sch(i, typed);
            });
    connect(del, &QPushButton::clicked, this, [this, i] { delete_sch(i); });
    schedules_->addWidget(box);
  }
}

// Creates one row with index -1 and no object names; draw_tasks supplies both once the position is
// known. The handlers capture the TaskRef instead of a position, so they keep pointing at their
// task when rows move or others are deleted.
SettingsManager::TaskRow SettingsManager::make_task_row(QWidget* parent, const TaskRef& ref, const Json& record) {
  // Every widget is created inside its row, and the row inside the list's box: no widget
  // is moved between parents afterwards, which would restyle it once more.
  TaskRow row{ref, record, -1, new QFrame(parent), nullptr, nullptr, nullptr, {}};
  auto* h = new QHBoxLayout(row.frame);
  h->setContentsMargins(4, 2, 4, 2);
  auto* caption = new RowWidget<QLabel>(QStringLiteral("流名称:"), size_hints_, row.frame);
  caption->setFont(yahei(11));
  h->addWidget(caption);
  row.name = entry(records::task_name(record), 200, {}, row.frame);
  h->addWidget(row.name);
  row.count = new RowWidget<QLabel>(step_count_text(record), size_hints_, row.frame);
  row.count->setFont(yahei(11));
  row.count->setProperty("zrole", "muted");
  h->addWidget(row.count);
  row.keep = new RowWidget<QCheckBox>(QStringLiteral("保活"), size_hints_, row.frame);
  row.keep->setMinimumWidth(50);
  row.keep->setChecked(records::is_keep_alive(record));
  h->addWidget(row.keep);
  h->addStretch(1);
  auto row_button = [&](const QString& text, int width, const char* role) {
    auto* b = new RowWidget<QPushButton>(text, size_hints_, row.frame);
    b->setFixedWidth(width);
    // Sets the style by role before the layout measures the button, as the shared size hint
    // requires.
    role_button(b, role);
    return b;
  };
  auto* del = row_button(QStringLiteral("🗑️ 删除"), 60, "danger");
  auto* rename = row_button(QStringLiteral("💾 改名保存"), 80, "confirm");
  auto* steps = row_button(QStringLiteral("📝 配置内部动作序列"), 140, "steps");
  h->addWidget(del);
  h->addWidget(rename);
  h->addWidget(steps);
  // A copy of the pointer for the rename handler: row is a local that is returned and later moved,
  // so capturing it by reference would dangle.
  QLineEdit* name = row.name;
  // clicked is sent for user actions only. With toggled, the setChecked in show_record would write
  // the value straight back into the configuration.
  connect(row.keep, &QCheckBox::clicked, this, [this, ref](bool on) { toggle_keep_alive(ref, on); });
  connect(del, &QPushButton::clicked, this, [this, ref] { delete_task(ref); });
  connect(rename, &QPushButton::clicked, this, [this, ref, name] { update_task_name(ref, s(name->text())); });
  connect(steps, &QPushButton::clicked, this, [this, ref] { open_macro_editor(ref); });
  // The suffixes are joined to a prefix in draw_tasks; the delete button of the first row becomes
  // "task0_delete".
  row.named = {{row.frame, "row"}, {row.name, "name"}, {row.keep, "keep_alive"}, {del, "delete"}, {rename, "rename"},
               {steps, "steps"}};
  return row;
}

// Brings an existing row up to date without recreating widgets. Storing the record in drawn is
// what lets the next draw skip the row.
void SettingsManager::show_record(TaskRow& row, const Json& record) {
  row.name->setText(q(records::task_name(record)));
  row.count->setText(step_count_text(record));
  row.keep->setChecked(records::is_keep_alive(record));
  row.drawn = record;
}

void SettingsManager::drop_row(TaskRow& row) {
  // Unnamed at once so lookups no longer find it; deleted once its events are done (the
  // click that removes a row comes from one of its own buttons).
  for (auto& [w, suffix] : row.named) w->setObjectName({});
  row.frame->hide();
  row.frame->deleteLater();
}

// Makes the rows match the configured tasks in number and order. A rebuild replaces the whole box;
// otherwise rows are matched to tasks by record, changed in place, created or dropped. Both ways
// end in the shared naming pass.
void SettingsManager::draw_tasks(bool rebuild) {
  const auto tasks = app_.config().tasks();
  std::vector<TaskRow> next;
  next.reserve(tasks.size());
  if (rebuild) {
    // Every row anew, built into a new box that is shown once complete; the old box goes
    // as a whole.
    for (auto& row : rows_) {
      // The old widgets live on until deferred deletion, so their names are cleared first;
      // otherwise a lookup could find an old widget instead of its successor.
      for (auto& [w, suffix] : row.named) w->setObjectName({});
    }
    QWidget* old = tasks_box_;
    tasks_box_ = new QWidget(old->parentWidget());
    tasks_box_->setObjectName("task_rows");
    tasks_ = new QVBoxLayout(tasks_box_);
    tasks_->setContentsMargins(0, 0, 0, 0);
    tasks_->setSpacing(2);
    for (const auto& ref : tasks) {
      next.push_back(make_task_row(tasks_box_, ref, ref.value()));
      tasks_->addWidget(next.back().frame);
    }
    delete body_->replaceWidget(old, tasks_box_);  // the old box's layout item is ours to delete
    old->hide();
    // Deferred, because the refresh may have been started by a click on a button or check box
    // inside this box.
    old->deleteLater();
    tasks_box_->show();
  } else {
    // Marks rows already taken. Their contents have been moved into next, so the search must skip
    // them before it looks at ref, and no row can serve two tasks.
    std::vector<bool> used(rows_.size(), false);
    for (const auto& ref : tasks) {
      std::size_t j = 0;
      while (j < rows_.size() && (used[j] || !rows_[j].ref.same_record(ref))) ++j;
      const Json record = ref.value();
      if (j < rows_.size()) {
        used[j] = true;
        next.push_back(std::move(rows_[j]));
        // An unchanged record leaves the row alone, including a name being typed in it.
        if (next.back().drawn != record) show_record(next.back(), record);
      } else {
        next.push_back(make_task_row(tasks_box_, ref, record));
      }
    }
    for (std::size_t j = 0; j < rows_.size(); ++j) {
      if (!used[j]) {
        // Done before the placement loop, so that positions in the layout count remaining rows
        // only.
        tasks_->removeWidget(rows_[j].frame);
        drop_row(rows_[j]);
      }
    }
    // Only rows that are new or moved change their place in the layout.
    for (std::size_t i = 0; i < next.size(); ++i) {
      QWidget* frame = next[i].frame;
      QLayoutItem* at = tasks_->itemAt(static_cast<int>(i));
      if (at && at->widget() == frame) continue;
      // Has no effect for a new row, which is not in the layout yet. For a moved one it makes room
      // first: going from A B C to C A B takes C out and puts it in front, after which A and B
      // already match.
      tasks_->removeWidget(frame);
      tasks_->insertWidget(static_cast<int>(i), frame);
      // A widget created under an already visible parent stays hidden until it is shown.
      frame->show();
    }
  }
  for (std::size_t i = 0; i < next.size(); ++i) {
    // Rows that kept their position keep their names. After the first of three tasks is deleted,
    // the rows numbered 1 and 2 become 0 and 1 and are renamed.
    if (next[i].index == static_cast<int>(i)) continue;
    const QString prefix = QStringLiteral("task%1_").arg(i);
    for (auto& [w, suffix] : next[i].named) w->setObjectName(prefix + suffix);
    next[i].index = static_cast<int>(i);
  }
  rows_ = std::move(next);
  no_tasks_->setVisible(rows_.empty());
}

// Writes the typed texts into one schedule and saves. There is no redraw, as the fields already
// show what was typed; the next refresh_ui compares the stored list with shown_schedules_ and
// redraws if they differ.
void SettingsManager::update_single_sch(std::size_t index, const forms::ScheduleTexts& texts) {
  try {
    app_.config().edit([&](Json& doc) {
      Json& list = doc["WorkSchedules"];
      // Leaves the edit through the catch below, so nothing is saved and the reason is logged.
      if (!list.is_array() || index >= list.size()) throw std::out_of_range("list index out of range");
      list[index] = forms::schedule_from_texts(list[index], texts);
    });
    app_.save_config_file();
    // The index counts from 0, the message from 1.
    app_.write_log("💾 时间表 [" + std::to_string(index + 1) + "] 已更新。");
  } catch (const std::exception& e) {
    app_.write_log(std::string("❌ 时间表更新失败: ") + e.what());
  }
}

// An index outside the list erases nothing; the save and the refresh take place either way.
void SettingsManager::delete_sch(std::size_t index) {
  app_.config().edit([&](Json& doc) {
    Json& list = doc["WorkSchedules"];
    if (list.is_array() && index < list.size()) list.erase(index);
  });
  save_and_log("❌ 保存配置失败: ");
}

void SettingsManager::add_new_sch() {
  // Reaches the file with the next save.
  app_.config().edit([](Json& doc) {
    // Replaces a missing or differently typed value with an empty array, since push_back needs
    // one.
    if (!doc["WorkSchedules"].is_array()) doc["WorkSchedules"] = Json::array();
    doc["WorkSchedules"].push_back(records::new_schedule());
  });
  // Unforced is enough: the list has grown, so it differs from shown_schedules_.
  refresh_ui();
}

namespace {

// The task's position in the store now; npos when it is gone.
std::size_t position_of(const ConfigStore& store, const TaskRef& task) {
  // Searches a fresh list on each call, because positions shift when tasks are added or deleted.
  // The first match is returned.
  const auto tasks = store.tasks();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].same_record(task)) return i;
  }
  return static_cast<std::size_t>(-1);
}

}  // namespace

// Stores the check box state at once, without a save button. On success no redraw is needed,
// because the box already shows the new state.
void SettingsManager::toggle_keep_alive(const TaskRef& task, bool flag) {
  try {
    if (position_of(app_.config(), task) == static_cast<std::size_t>(-1))
      throw std::runtime_error("该流程已不在配置中");
    app_.config().update_task(task, [flag](Json& r) { r["keep_alive"] = flag; });
    app_.save_config_file();
  } catch (const std::exception& e) {
    app_.write_log(std::string("❌ 更新保活失败: ") + e.what());
    // Forced, because the click has already changed the box while the stored record may still
    // equal the one drawn; an unforced refresh would then see no difference and leave the wrong
    // state on screen.
    refresh_ui(true);
  }
}

// The name is taken as typed, without trimming or a check for empty or duplicate names. A task
// that is gone raises the same kind of error as in toggle_keep_alive and ends in a full redraw.
void SettingsManager::update_task_name(const TaskRef& task, const std::string& name) {
  try {
    if (position_of(app_.config(), task) == static_cast<std::size_t>(-1))
      throw std::runtime_error("该流程已不在配置中");
    app_.config().update_task(task, [&name](Json& r) { r["name"] = name; });
    app_.save_config_file();
    app_.write_log("💾 流程已重命名为 '" + name + "'。");
  } catch (const std::exception& e) {
    app_.write_log(std::string("❌ 重命名失败: ") + e.what());
    refresh_ui(true);
  }
}

void SettingsManager::delete_task(const TaskRef& task) {
  // Looked up at the time of the click: once the first task is deleted, the one drawn third sits
  // at position 1.
  const std::size_t at = position_of(app_.config(), task);
  if (at == static_cast<std::size_t>(-1)) {
    // The row on screen has no task behind it any more, so the list is rebuilt and nothing is
    // saved.
    refresh_ui(true);
    return;
  }
  app_.config().edit([at](Json& doc) {
    Json& list = doc["Tasks"];
    if (list.is_array() && at < list.size()) list.erase(at);
  });
  save_and_log("❌ 保存配置失败: ");
}

// Appends a task with a default name; the refresh in save_and_log then adds one row and keeps the
// others.
void SettingsManager::add_new_task() {
  app_.config().edit([](Json& doc) {
    if (!doc["Tasks"].is_array()) doc["Tasks"] = Json::array();
    doc["Tasks"].push_back(records::new_task("新流程"));
  });
  save_and_log("❌ 保存配置失败: ");
}

// Common end of the handlers that add or delete entries. The refresh runs even when saving fails,
// since the change is already in the configuration in memory and the view has to show it.
void SettingsManager::save_and_log(const std::string& failure_prefix) {
  try {
    app_.save_config_file();
  } catch (const std::exception& e) {
    app_.write_log(failure_prefix + e.what());
  }
  refresh_ui();
}

void SettingsManager::open_macro_editor(const TaskRef& task) {
  if (position_of(app_.config(), task) == static_cast<std::size_t>(-1)) {
    refresh_ui(true);
    return;
  }
  auto* editor = new StepEditor(app_, task, this);
  // The editor deletes itself when closed, so no pointer to it is kept here.
  editor->setAttribute(Qt::WA_DeleteOnClose);
  // Set before the editor opens. The unforced refresh updates the row whose record changed, such
  // as its step count, and leaves the rest alone.
  editor->on_saved = [this] { refresh_ui(); };
  editor->open();
}

}  // namespace zelvo::gui
