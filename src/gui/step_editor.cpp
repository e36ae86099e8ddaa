#include "gui/step_editor.hpp"

#include "core/records.hpp"
#include "core/step_form.hpp"
#include "core/text.hpp"
#include "gui/gui_style.hpp"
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
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace zelvo::gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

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
  for (const auto& choice : engine::system_command_choices()) {
    const QString name = q(choice.name);
    const QString shown = choice.argument.empty() ? name : name + " " + q(choice.argument);
    c->addItem(shown + QStringLiteral("  —  ") + q(choice.description),
               choice.argument.empty() ? name : name + " ");
  }
  c->setCurrentIndex(-1);
  c->setEditText(text);
  c->setFixedWidth(width);
  c->view()->setMinimumWidth(c->view()->sizeHintForColumn(0) + 24);
  auto pick = [c](int index) {
    if (index < 0) return;
    c->setEditText(c->itemData(index).toString());
    c->lineEdit()->end(false);
  };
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
  scroll->setWidgetResizable(true);
  auto* holder = new QWidget;
  auto* holder_layout = new QVBoxLayout(holder);
  holder_layout->setContentsMargins(0, 0, 0, 0);
  list_ = new QWidget;
  list_layout_ = new QVBoxLayout(list_);
  list_layout_->setContentsMargins(0, 0, 0, 0);
  holder_layout->addWidget(list_);
  holder_layout->addStretch(1);
  scroll->setWidget(holder);
  v->addWidget(scroll, 1);

  // The two bars of add buttons.
  const auto& templates = forms::step_templates();
  for (bool desktop : {false, true}) {
    auto* bar = new QHBoxLayout;
    for (std::size_t i = 0; i < templates.size(); ++i) {
      const auto& t = templates[i];
      if (t.desktop != desktop) continue;
      if (t.gap_before > 0) bar->addSpacing(t.gap_before);
      auto* b = button(q(t.label), t.width, q(t.color), q(t.hover));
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

  draw_rows();
}

bool StepEditor::task_present() const {
  for (const auto& t : app_.config().tasks()) {
    if (t.same_record(task_)) return true;
  }
  return false;
}

void StepEditor::draw_rows() {
  rows_.clear();
  pending_ = records::task_steps(task_.value());
  rows_.reserve(pending_.size());
  // The rows are built into a list that is not shown yet, then swapped in at once.
  auto* list = new QWidget;
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  QWidget* old = list_;
  old->parentWidget()->layout()->replaceWidget(old, list);
  old->hide();
  old->setParent(nullptr);
  old->deleteLater();
  list_ = list;
  list_layout_ = layout;
  rebuild_positions();  // also when there are no rows to build
  build_more(24);
}

void StepEditor::build_more(std::size_t count) {
  const std::size_t from = rows_.size();
  const std::size_t to = std::min<std::size_t>(pending_.size(), count > pending_.size() ? pending_.size() : from + count);
  if (from >= to) return;
  for (std::size_t i = from; i < to; ++i) {
    rows_.push_back(make_row(pending_[i]));
    list_layout_->addWidget(rows_.back().frame);
  }
  renumber(from);
  rebuild_positions();
  if (rows_.size() < pending_.size()) QTimer::singleShot(0, this, [this] { build_more(48); });
}

StepEditor::Row StepEditor::make_row(const Json& step) {
  Row row;
  row.loaded = step;
  row.frame = new QFrame;
  auto* frame = static_cast<QFrame*>(row.frame);
  frame->setFrameShape(QFrame::StyledPanel);
  auto* v = new QVBoxLayout(frame);
  v->setContentsMargins(6, 4, 6, 4);
  v->setSpacing(2);
  QHBoxLayout* lines[2] = {new QHBoxLayout, new QHBoxLayout};
  row.title = new QLabel;
  row.title->setFont(yahei(13, true));
  row.title->setMinimumWidth(150);
  lines[0]->addWidget(row.title);
  row.named = {{frame, "row"}, {row.title, "title"}};

  for (const auto& f : forms::step_fields(step)) {
    QHBoxLayout* line = lines[f.line == 0 ? 0 : 1];
    if (!f.label.empty()) line->addWidget(label(q(f.label)));
    if (f.kind == forms::StepField::Kind::Command) {
      auto* c = command_box(q(f.text), f.width);
      line->addWidget(c);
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
      e->setFixedWidth(f.width);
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
  connect(del, &QPushButton::clicked, this, [this, frame] { delete_row(frame); });
  lines[0]->addWidget(del);
  row.named.emplace_back(del, "delete");
  lines[1]->addStretch(1);
  v->addLayout(lines[0]);
  if (lines[1]->count() > 1) {
    v->addLayout(lines[1]);
  } else {
    delete lines[1];
  }
  return row;
}

void StepEditor::renumber(std::size_t from) {
  for (std::size_t i = from; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    row.title->setText(q("第 " + std::to_string(i + 1) + "步 [" + forms::step_row_title(row.loaded) + "]"));
    const QString prefix = QStringLiteral("step%1_").arg(i);
    for (auto& [w, suffix] : row.named) w->setObjectName(prefix + suffix);
  }
}

void StepEditor::rebuild_positions() {
  const QString was = position_->currentText();
  position_->clear();
  for (const auto& p : forms::insert_positions(pending_.size())) position_->addItem(q(p));
  const int at = position_->findText(was);
  position_->setCurrentIndex(at < 0 ? 0 : at);
}

void StepEditor::set_insert_position(const QString& position) {
  const int at = position_->findText(position);
  position_->setCurrentIndex(at < 0 ? 0 : at);
}

void StepEditor::add_step(std::size_t template_index) {
  const auto& templates = forms::step_templates();
  if (template_index >= templates.size()) return;
  const Json record = templates[template_index].record;
  build_all();
  const std::string position = position_->currentText().toStdString();
  std::size_t at = 0;
  app_.config().update_task(task_, [&](Json& task) {
    if (!task.contains("steps") || !task["steps"].is_array()) task["steps"] = Json::array();
    Json& steps = task["steps"];
    at = forms::insert_index(position, steps.size());
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), record);
  });
  if (at > rows_.size()) at = rows_.size();
  Row row = make_row(record);
  list_layout_->insertWidget(static_cast<int>(at), row.frame);
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
  pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(at), record);
  renumber(at);
  rebuild_positions();
}

void StepEditor::delete_step(std::size_t index) {
  build_all();
  if (index < rows_.size()) delete_row(rows_[index].frame);
}

void StepEditor::delete_row(QWidget* frame) {
  build_all();
  std::size_t index = 0;
  while (index < rows_.size() && rows_[index].frame != frame) ++index;
  if (index == rows_.size()) return;
  app_.config().update_task(task_, [&](Json& task) {
    if (task.contains("steps") && task["steps"].is_array() && index < task["steps"].size())
      task["steps"].erase(index);
  });
  frame->hide();
  frame->setParent(nullptr);
  frame->deleteLater();
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  pending_.erase(index);
  renumber(index);
  rebuild_positions();
}

bool StepEditor::save_steps() {
  if (!task_present()) {
    app_.write_log("❌ 流程 '" + name_ + "' 已被删除或替换，动作序列未保存。");
    return false;
  }
  build_all();
  Json steps = Json::array();
  for (const auto& row : rows_) {
    std::map<std::string, std::string> texts;
    for (const auto& [key, e] : row.entries) texts[key] = e->text().toStdString();
    for (const auto& [key, c] : row.choices) texts[key] = c->currentText().toStdString();
    steps.push_back(forms::step_from_texts(row.loaded, texts));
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
  box_->setPlainText(q(forms::sql_from_entry(entry->text().toStdString())));
  v->addWidget(box_, 1);
  auto* ok = new QPushButton(QStringLiteral("💾 确认并填入"));
  ok->setObjectName("sql_confirm");
  ok->setFont(yahei(14, true));
  style_button(ok, "green");
  connect(ok, &QPushButton::clicked, this, [this] { confirm(); });
  v->addWidget(ok);
}

void SqlEditor::confirm() {
  entry_->setText(q(forms::sql_entry_text(text::trim(box_->toPlainText().toStdString()))));
  accept();
}

}  // namespace zelvo::gui
