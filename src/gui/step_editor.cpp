/*
 * Edits the steps of one task as a long list of rows and writes them back to the configuration.
 * Every step has a Row from the start, but its widgets are built only when it comes near the view;
 * until then the Row holds the record, the fields and an estimated height. place_rows sets
 * positions by hand, and build_row calls it again when a real height differs from the estimate.
 * Adding or deleting a step changes the stored task at once and must keep rows_ in the same order,
 * while typed texts reach the task only in save_steps.
 */
#include "gui/step_editor.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "gui/element_picker.hpp"
#include "gui/gui_style.hpp"
#include "gui/step_presentation.hpp"
#include "rpa_engine/engine/step_kinds.hpp"
#include "rpa_engine/browser/command_catalogue.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace zelvo::gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Rows built on opening, before the editor knows its size: what the first screen shows.
constexpr std::size_t kFirstRows = 8;

// A width of 0 keeps the natural width, and an empty color leaves the button without style_button.
QPushButton* button(const QString& text, int width, const QString& color, const QString& hover = {}) {
  auto* b = new QPushButton(text);
  if (width > 0) b->setMinimumWidth(width);
  b->setCursor(Qt::PointingHandCursor);
  if (!color.isEmpty()) style_button(b, color, hover);
  return b;
}

// A field label whose size is measured once per text: the editor shows the same few
// labels on every row, and measuring each again is most of the time a long task takes
// to open.
class FieldLabel : public QLabel {
 public:
  explicit FieldLabel(const QString& text) : QLabel(text) {
    static std::map<QString, std::pair<QSize, QSize>> measured;
    auto it = measured.find(text);
    // The sizes are asked from QLabel by name, because the overrides below would return the still
    // unset members. The key is the text alone, so these labels must all keep the same font.
    if (it == measured.end()) it = measured.emplace(text, std::pair{QLabel::sizeHint(), QLabel::minimumSizeHint()}).first;
    hint_ = it->second.first;
    min_ = it->second.second;
  }
  QSize sizeHint() const override { return hint_; }
  QSize minimumSizeHint() const override { return min_; }

 private:
  QSize hint_, min_;
};

QLabel* label(const QString& text) { return new FieldLabel(text); }

// The command entry of a system step: free text, and a list of the system commands with
// the argument each takes and what it does. Picking one writes its name (and a blank
// when an argument follows) into the entry.
QComboBox* command_box(const QString& text, int width) {
  auto* c = new QComboBox;
  c->setEditable(true);
  c->setInsertPolicy(QComboBox::NoInsert);
  c->setCompleter(nullptr);  // no completion into the typed text
  for (const auto& choice : rpa_engine::system_command_choices()) {
    const QString name = q(choice.name);
    const QString shown = choice.argument.empty() ? name : name + " " + q(choice.argument);
    c->addItem(shown + QStringLiteral("  —  ") + q(choice.description),
               choice.argument.empty() ? name : name + " ");
  }
  // The first item added to an empty box becomes current by itself. The index is cleared before
  // the text is set, since changing it rewrites the entry.
  c->setCurrentIndex(-1);
  c->setEditText(text);
  c->setFixedWidth(width);
  c->view()->setMinimumWidth(c->view()->sizeHintForColumn(0) + 24);
  // Qt puts the whole item text, description included, into the entry; this replaces it with the
  // stored name and moves the cursor to the end.
  auto pick = [c](int index) {
    if (index < 0) return;
    c->setEditText(c->itemData(index).toString());
    c->lineEdit()->end(false);
  };
  // Picking the current item again changes no index and emits only activated, so both signals are
  // needed. When both fire, the second pick writes the same text again.
  QObject::connect(c, &QComboBox::activated, c, pick);
  QObject::connect(c, &QComboBox::currentIndexChanged, c, pick);
  return c;
}

}  // namespace

StepEditor::StepEditor(ViewLinks links, TaskRef task, QWidget* parent)
    : QDialog(parent), app_(std::move(links)), task_(std::move(task)), name_(task_.name()) {
  setObjectName("step_editor");
  setWindowTitle(q("动作流深度配置 - " + name_));
  resize(1280, 750);
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  auto* v = new QVBoxLayout(this);
  auto* heading = new QLabel(q("任务: " + name_));
  heading->setFont(yahei(16, true));
  v->addWidget(heading);

  auto* scroll = new QScrollArea;
  scroll_ = scroll;
  scroll->setWidgetResizable(true);
  auto* holder = new QWidget;
  auto* holder_layout = new QVBoxLayout(holder);
  holder_layout->setContentsMargins(0, 0, 0, 0);
  list_ = new QWidget;
  holder_layout->addWidget(list_);
  holder_layout->addStretch(1);
  scroll->setWidget(holder);
  v->addWidget(scroll, 1);

  connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { build_visible(); });

  // The two bars of add buttons.
  const auto& buttons = add_buttons();
  for (bool desktop : {false, true}) {
    auto* bar = new QHBoxLayout;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      const auto& t = buttons[i];
      if (t.desktop != desktop) continue;
      if (t.gap_before > 0) bar->addSpacing(t.gap_before);
      auto* b = button(q(t.label), t.width, q(t.color), q(t.hover));
      // i counts through add_buttons() across both bars, so the object name and add_step refer to
      // the same entry whichever bar holds the button.
      b->setObjectName(QStringLiteral("add_%1").arg(i));
      connect(b, &QPushButton::clicked, this, [this, i] { add_step(i); });
      bar->addWidget(b);
    }
    bar->addStretch(1);
    v->addLayout(bar);
  }

  auto* control = new QHBoxLayout;
  control->addWidget(label(QStringLiteral("插入位置:")));
  position_ = new QComboBox;
  position_->setObjectName("insert_position");
  position_->setMinimumWidth(80);
  // Grows with the longest position ("第 12 步之前"), so the entries can be told apart.
  position_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  control->addWidget(position_);
  control->addStretch(1);
  v->addLayout(control);

  auto* save = new QPushButton(QStringLiteral("💾 永久保存该任务的配置"));
  save->setObjectName("save_steps");
  save->setFont(yahei(14, true));
  style_button(save, "green");
  connect(save, &QPushButton::clicked, this, [this] { save_steps(); });
  v->addWidget(save);

  // Comes last: it needs the list's place in the layout and the position box, which
  // rebuild_positions fills.
  draw_rows();
}

bool StepEditor::task_present() const {
  for (const auto& t : app_.config().tasks()) {
    if (t.same_record(task_)) return true;
  }
  return false;
}

void StepEditor::draw_rows() {
  // The rows point to widgets of the old list, so they are dropped before that list is removed.
  rows_.clear();
  const Json steps = records::task_steps(task_.value());
  rows_.reserve(steps.size());
  // A new list, swapped in at once. It places its rows itself (place_rows): with a layout,
  // every row built while the editor shows would lay out the whole list again. A row not
  // built yet has no widget, only its place.
  for (const Json& step : steps) rows_.push_back(make_row(step));
  auto* list = new QWidget;
  QWidget* old = list_;
  delete old->parentWidget()->layout()->replaceWidget(old, list);  // the old item is ours
  old->hide();
  old->setParent(nullptr);
  old->deleteLater();
  list_ = list;
  list_->installEventFilter(this);
  // The first screen at once (also for an editor that is not shown yet); the rest as
  // they come into view.
  for (std::size_t i = 0; i < rows_.size() && i < kFirstRows; ++i) build_row(i);
  renumber(0);
  place_rows(0);
  rebuild_positions();
}

// Places the rows from this one on below their predecessor, which must have its place already.
// Heights of 30, 30 and 50 give tops 0, 34 and 68 and a list height of 118, as no spacing follows
// the last row. Unbuilt rows take up their room too, so the scroll bar covers the whole task.
void StepEditor::place_rows(std::size_t from) {
  constexpr int kSpacing = 4;
  int y = from == 0 ? 0 : rows_[from - 1].top + rows_[from - 1].height + kSpacing;
  const int width = list_->width();
  for (std::size_t i = from; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    row.top = y;
    if (row.frame) row.frame->setGeometry(0, y, width, row.height);
    y += row.height + kSpacing;
  }
  list_->setFixedHeight(rows_.empty() ? 0 : y - kSpacing);
}

bool StepEditor::eventFilter(QObject* watched, QEvent* event) {
  // A wider or narrower list: the rows take its width.
  if (watched == list_ && event->type() == QEvent::Resize) {
    const int width = list_->width();
    for (const Row& row : rows_)
      if (row.frame) row.frame->resize(width, row.height);
  }
  return QDialog::eventFilter(watched, event);
}

namespace {

bool has_second_line(const std::vector<forms::StepField>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const forms::StepField& f) { return f.line != 0; });
}

}  // namespace

// The height is an estimate until the row is built: the last one measured for the same kind of
// step, or else the one for its number of lines. The key must be formed as in build_row, which
// stores the measured heights.
StepEditor::Row StepEditor::make_row(const Json& step) {
  Row row;
  row.loaded = step;
  row.kind = rpa_engine::find_step_kind(records::step_type(step));
  row.fields = forms::step_fields(row.kind, step);
  const auto known = heights_.find(row.kind ? row.kind->type : records::step_type(step));
  row.height = known != heights_.end() ? known->second : line_heights_[has_second_line(row.fields) ? 1 : 0];
  return row;
}

std::size_t StepEditor::built_rows() const {
  return static_cast<std::size_t>(std::count_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.built; }));
}

void StepEditor::build_all() {
  for (std::size_t i = 0; i < rows_.size(); ++i) build_row(i);
}

void StepEditor::build_row(std::size_t index) {
  Row& row = rows_[index];
  if (row.built) return;
  // Set before any widget is made, so a nested call for the same row returns at once.
  row.built = true;
  auto* frame = new QFrame;
  frame->setFrameShape(QFrame::StyledPanel);
  row.frame = frame;
  row.named.emplace_back(frame, "row");
  // The inputs go into a widget that is not shown yet and joins the frame whole, so a row
  // built while the editor shows is laid out and shown once, not once per input.
  auto* content = new QWidget;
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(6, 4, 6, 4);
  v->setSpacing(2);
  QHBoxLayout* lines[2] = {new QHBoxLayout, new QHBoxLayout};
  row.title = new QLabel;
  row.title->setFont(yahei(13, true));
  row.title->setMinimumWidth(150);
  lines[0]->addWidget(row.title);
  row.named.emplace_back(row.title, "title");

  const std::string type = row.kind ? row.kind->type : records::step_type(row.loaded);
  for (const auto& f : row.fields) {
    QHBoxLayout* line = lines[f.line == 0 ? 0 : 1];
    if (!f.label.empty()) line->addWidget(label(q(f.label)));
    const int width = field_width(type, f.key);
    if (f.kind == forms::StepField::Kind::Command) {
      auto* c = command_box(q(f.text), width);
      line->addWidget(c);
      // The box's inner line edit is stored like a plain entry, so save_steps and the element
      // pickers need no special case for commands.
      row.entries[f.key] = c->lineEdit();
      row.named.emplace_back(c->lineEdit(), q(f.key));
      row.named.emplace_back(c, q(f.key) + QStringLiteral("_choices"));
    } else if (f.kind == forms::StepField::Kind::Choice) {
      auto* c = new QComboBox;
      c->addItems({"True", "False"});
      c->setCurrentText(q(f.text));
      line->addWidget(c);
      row.choices[f.key] = c;
      row.named.emplace_back(c, q(f.key));
    } else {
      const bool sql = f.kind == forms::StepField::Kind::Sql;
      auto* e = new QLineEdit(q(sql ? forms::sql_entry_text(f.text) : f.text));
      e->setFixedWidth(width);
      line->addWidget(e);
      row.entries[f.key] = e;
      row.named.emplace_back(e, q(f.key));
      if (sql) {
        auto* open = new QPushButton(QStringLiteral("🔍"));
        role_button(open, "muted");
        open->setFixedWidth(30);
        connect(open, &QPushButton::clicked, this, [this, e] {
          auto* editor = new SqlEditor(e, this);
          editor->setAttribute(Qt::WA_DeleteOnClose);
          editor->open();
        });
        line->addWidget(open);
        row.named.emplace_back(open, "sql_editor");
      }
    }
    if (!f.suffix.empty()) line->addWidget(label(q(f.suffix)));
  }
  lines[0]->addStretch(1);
  auto* del = new QPushButton(QStringLiteral("❌ 删此步"));
  role_button(del, "danger");
  del->setMinimumWidth(60);
  // The row is looked up by its frame at the click, because its index shifts when steps above it
  // are added or deleted.
  connect(del, &QPushButton::clicked, this, [this, frame] {
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].frame == frame) return delete_step(i);
  });
  lines[0]->addWidget(del);
  row.named.emplace_back(del, "delete");
  lines[1]->addStretch(1);
  v->addLayout(lines[0]);
  // The stretch just added is one item itself, so only a count above 1 means that there are fields
  // on the second line. An unused layout has no parent and is deleted here.
  const bool two_lines = lines[1]->count() > 1;
  if (two_lines) {
    v->addLayout(lines[1]);
  } else {
    delete lines[1];
  }
  if (AppContext* engine = app_.engine()) add_element_pickers(*engine, type, row.entries);
  name_row(index);
  auto* holder = new QVBoxLayout(frame);
  holder->setContentsMargins(0, 0, 0, 0);
  holder->addWidget(content);
  // The frame is not laid out yet, so the height comes from the content plus the border above and
  // below: 60 with a frame width of 1 gives 62.
  const int height = content->sizeHint().height() + 2 * frame->frameWidth();
  heights_[type] = height;
  line_heights_[two_lines ? 1 : 0] = height;
  // The minimum only grows, to the widest row built so far; in a narrower window the list then
  // scrolls sideways instead of squeezing its entries.
  if (const int w = content->minimumSizeHint().width() + 2 * frame->frameWidth(); w > min_width_) {
    min_width_ = w;
    list_->setMinimumWidth(w);
  }
  frame->setGeometry(0, row.top, list_->width(), height);
  frame->setParent(list_);
  // A child added to a visible parent stays hidden until it is shown; in a list not yet visible it
  // appears together with the list.
  if (list_->isVisible()) frame->show();
  // The rows below move when it needs another height than the place it had.
  if (height != row.height) {
    row.height = height;
    place_rows(index);
  }
}

void StepEditor::build_visible() {
  build_pending_ = false;
  if (!isVisible() || rows_.empty()) return;
  // What is in view and half a screen below and above it, in the list's coordinates.
  QWidget* viewport = scroll_->viewport();
  // Scrolled down by 1000 with a viewport 400 high, top.y() is 1000 and the rows touching 800 to
  // 1600 get built. The rows are in order of their tops, so the loop can stop at the first one
  // below that range.
  const QPoint top = list_->mapFrom(viewport, QPoint(0, 0));
  const int h = viewport->height();
  const int from = top.y() - h / 2, to = top.y() + h + h / 2;
  bool any = false;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].top + rows_[i].height < from) continue;
    if (rows_[i].top > to) break;
    if (!rows_[i].built) {
      build_row(i);
      any = true;
    }
  }
  // Built rows may be higher than their place was: look again.
  if (any) schedule_build_visible();
}

// Several requests before the next turn of the event loop become one pass. build_visible clears
// the flag first, so it can ask for another pass itself; that ends once a pass builds nothing.
void StepEditor::schedule_build_visible() {
  if (build_pending_) return;
  build_pending_ = true;
  QTimer::singleShot(0, this, [this] { build_visible(); });
}

void StepEditor::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  schedule_build_visible();
}

void StepEditor::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  schedule_build_visible();
}

void StepEditor::renumber(std::size_t from) {
  for (std::size_t i = from; i < rows_.size(); ++i) name_row(i);
}

// The title counts from 1 and the object names from 0: index 2 gives "第 3步" and "step2_row". An
// unbuilt row has neither yet and gets them from build_row.
void StepEditor::name_row(std::size_t index) {
  Row& row = rows_[index];
  if (row.title) row.title->setText(q("第 " + std::to_string(index + 1) + "步 [" + step_row_title(row.loaded) + "]"));
  const QString prefix = QStringLiteral("step%1_").arg(index);
  for (auto& [w, suffix] : row.named) w->setObjectName(prefix + suffix);
}

// The choice is kept by its text, not its index; when that position no longer exists, the first
// one is selected.
void StepEditor::rebuild_positions() {
  const QString was = position_->currentText();
  QStringList positions;
  for (const auto& p : forms::insert_positions(rows_.size())) positions << q(p);
  position_->clear();
  position_->addItems(positions);
  const int at = position_->findText(was);
  position_->setCurrentIndex(at < 0 ? 0 : at);
}

void StepEditor::set_insert_position(const QString& position) {
  const int at = position_->findText(position);
  position_->setCurrentIndex(at < 0 ? 0 : at);
}

void StepEditor::add_step(std::size_t button_index) {
  const auto& buttons = add_buttons();
  if (button_index >= buttons.size()) return;
  const Json record = add_button_record(buttons[button_index]);
  const std::string position = position_->currentText().toStdString();
  std::size_t at = 0;
  app_.config().update_task(task_, [&](Json& task) {
    // A task without a proper step array gets an empty one, so the insertion below has a list to
    // work on.
    if (!task.contains("steps") || !task["steps"].is_array()) task["steps"] = Json::array();
    Json& steps = task["steps"];
    at = forms::insert_index(position, steps.size());
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), record);
  });
  // at was worked out from the stored steps; the limit keeps the insertion within rows_ should the
  // two differ in length.
  if (at > rows_.size()) at = rows_.size();
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), make_row(record));
  build_row(at);  // a new step is there to be filled in
  renumber(at);
  place_rows(at);
  rebuild_positions();
}

void StepEditor::delete_step(std::size_t index) {
  if (index >= rows_.size()) return;
  app_.config().update_task(task_, [&](Json& task) {
    if (task.contains("steps") && task["steps"].is_array() && index < task["steps"].size())
      task["steps"].erase(index);
  });
  // Reached from the click of a button inside this frame, so the frame is hidden and detached now
  // but deleted only once control is back in the event loop.
  if (QFrame* frame = rows_[index].frame) {
    frame->hide();
    frame->setParent(nullptr);
    frame->deleteLater();
  }
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  renumber(index);
  place_rows(index);
  rebuild_positions();
  schedule_build_visible();  // rows from below move into view
}

// Collects the texts of all rows, writes them to the task and saves the file. Any failure is
// logged and returns false with the editor still open; only a success closes it and then calls
// on_saved.
bool StepEditor::save_steps() {
  if (!task_present()) {
    app_.write_log("❌ 流程 '" + name_ + "' 已被删除或替换，动作序列未保存。");
    return false;
  }
  Json steps = Json::array();
  for (const auto& row : rows_) {
    std::map<std::string, std::string> texts;
    // A row never scrolled into view has no widgets, so its texts come from the fields, with SQL
    // converted just as build_row does for the entry. Such a step is thus saved as if its row had
    // been built and left alone.
    if (!row.built) {
      for (const auto& f : row.fields) texts[f.key] = f.kind == forms::StepField::Kind::Sql ? forms::sql_entry_text(f.text) : f.text;
    }
    for (const auto& [key, e] : row.entries) texts[key] = e->text().toStdString();
    for (const auto& [key, c] : row.choices) texts[key] = c->currentText().toStdString();
    steps.push_back(forms::step_from_texts(row.kind, row.loaded, texts));
  }
  try {
    app_.config().update_task(task_, [&](Json& task) { task["steps"] = steps; });
    app_.save_config_file();
  } catch (const std::exception& e) {
    app_.write_log(std::string("❌ 保存配置失败: ") + e.what());
    return false;
  }
  app_.write_log("💾 '" + task_.name() + "' 的动作序列已保存。");
  accept();
  if (on_saved) on_saved();
  return true;
}

SqlEditor::SqlEditor(QLineEdit* entry, QWidget* parent) : QDialog(parent), entry_(entry) {
  setObjectName("sql_editor");
  setWindowTitle(QStringLiteral("高级 SQL 多行编辑器"));
  resize(700, 500);
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  auto* v = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("在这里编写复杂的 SQL 语句 (支持换行)"));
  heading->setFont(yahei(14, true));
  v->addWidget(heading);
  box_ = new QPlainTextEdit;
  box_->setObjectName("sql_box");
  box_->setFont(mono(14));
  box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // The entry holds the SQL in a one-line form; it is turned back into full text here and
  // converted again in confirm.
  box_->setPlainText(q(forms::sql_from_entry(entry->text().toStdString())));
  v->addWidget(box_, 1);
  auto* ok = new QPushButton(QStringLiteral("💾 确认并填入"));
  ok->setObjectName("sql_confirm");
  ok->setFont(yahei(14, true));
  style_button(ok, "green");
  connect(ok, &QPushButton::clicked, this, [this] { confirm(); });
  v->addWidget(ok);
}

// Only this writes to the entry, so closing the window otherwise leaves it unchanged. The step
// itself is stored later, when save_steps reads the entry.
void SqlEditor::confirm() {
  entry_->setText(q(forms::sql_entry_text(text::trim(box_->toPlainText().toStdString()))));
  accept();
}

}  // namespace zelvo::gui
