/*
 * Shows recorded runs in a table and the chosen run's steps, error, log and picture beside it.
 * set_history stores the source and calls reload, which resets the paged model and empties the
 * detail side. From there the selection drives everything: a new current run leads to show_run,
 * which fills detail_ and the steps table and selects a step, and a new current step leads to
 * show_step, which reads its texts from detail_. The table's signals run synchronously, so detail_
 * has to be set or cleared before the steps table is touched.
 */
#include "gui/run_history_view.hpp"

#include "gui/gui_style.hpp"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zelvo::gui {

namespace {

// Both the page size asked for and the end test in load_page: a page shorter than this is taken as
// the last one.
constexpr int kPage = 200;

QString q(const std::string& s) { return QString::fromStdString(s); }

QString local_time(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The unit follows the size, and larger units cut the remainder off: 850 gives "850 毫秒", 12340
// gives "12.3 秒", 125000 gives "2 分 5 秒" and 3725000 gives "1 时 2 分". A negative span counts as 0.
QString duration_text(std::int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms < 1000) return QStringLiteral("%1 毫秒").arg(ms);
  const std::int64_t s = ms / 1000;
  // Divides the milliseconds rather than using s, which has already lost the tenths.
  if (s < 60) return QStringLiteral("%1 秒").arg(static_cast<double>(ms) / 1000.0, 0, 'f', 1);
  if (s < 3600) return QStringLiteral("%1 分 %2 秒").arg(s / 60).arg(s % 60);
  return QStringLiteral("%1 时 %2 分").arg(s / 3600).arg((s % 3600) / 60);
}

QColor outcome_color(rpa_engine::Outcome o) {
  switch (o) {
    case rpa_engine::Outcome::finished: return QColor("#4CAF50");
    case rpa_engine::Outcome::failed: return QColor("#FF5555");
    case rpa_engine::Outcome::interrupted: return QColor("#FFA500");
    case rpa_engine::Outcome::stopped: return QColor("#AAAAAA");
    case rpa_engine::Outcome::running: return QColor("#1F9BDE");
  }
  // Reached when the value matches no case above. Leaving out a default label lets the compiler
  // warn when an enumerator is added without a colour.
  return QColor("#DCE4EE");
}

}  // namespace

// The runs in pages of kPage: the view asks for more as it scrolls to the end.
class RunListModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;

  // Starts the list over with another source or filter. A null history leaves at_end_ true, so the
  // view never asks for rows.
  void reset(std::shared_ptr<rpa_engine::RunHistory> history, bool failed_only) {
    beginResetModel();
    history_ = std::move(history);
    failed_only_ = failed_only;
    rows_.clear();
    at_end_ = !history_;
    endResetModel();
    // Has to follow endResetModel: load_page announces its rows with beginInsertRows, which must
    // not be nested inside a model reset.
    if (!at_end_) load_page();
  }
  // Null for a row outside the loaded ones, including the -1 of an invalid index. The pointer goes
  // into rows_, so the next page load or reset can invalidate it; use it at once and do not keep
  // it.
  const rpa_engine::RunSummary* run(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
  }

  // A table has no child rows, so a valid parent gets 0.
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  // The 5 has to agree with kHeads and with the cases in data.
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 5; }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const kHeads[] = {"时间", "任务", "触发", "结果", "用时"};
    return section >= 0 && section < 5 ? QString::fromUtf8(kHeads[section]) : QVariant();
  }
  QVariant data(const QModelIndex& index, int role) const override {
    const rpa_engine::RunSummary* r = run(index.row());
    if (!r) return {};
    // The outcome colour goes on the result column alone; roles not handled here return an invalid
    // QVariant, which leaves the view at its defaults.
    if (role == Qt::ForegroundRole && index.column() == 3) return outcome_color(r->outcome);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
      case 0: return local_time(r->started_ms);
      case 1: return q(r->task);
      case 2: return QString::fromUtf8(rpa_engine::trigger_label(r->trigger));
      case 3: {
        QString text = QString::fromUtf8(rpa_engine::outcome_label(r->outcome));
        // With 2 of 7 steps failed the label is followed by " (2/7)"; without failures it stands
        // alone.
        if (r->steps_failed > 0) text += QStringLiteral(" (%1/%2)").arg(r->steps_failed).arg(r->steps_total);
        return text;
      }
      // Without an end time the subtraction would go negative and duration_text would show it as 0
      // 毫秒, so a dash is shown instead.
      case 4: return r->ended_ms > 0 ? duration_text(r->ended_ms - r->started_ms) : QStringLiteral("—");
      default: return {};
    }
  }
  // The view asks this when it nears the last row and then calls fetchMore. Once at_end_ is set
  // the requests stop until the next reset.
  bool canFetchMore(const QModelIndex& parent) const override { return !parent.isValid() && !at_end_; }
  void fetchMore(const QModelIndex& parent) override {
    if (!parent.isValid()) load_page();
  }

 private:
  // Appends the next page. The position is the id of the last loaded row rather than a row count,
  // with 0 for the first page, so runs recorded in the meantime do not shift the pages.
  void load_page() {
    if (!history_ || at_end_) return;
    rpa_engine::RunQuery query;
    query.failed_only = failed_only_;
    query.limit = kPage;
    query.before_id = rows_.empty() ? 0 : rows_.back().id;
    std::vector<rpa_engine::RunSummary> page;
    try {
      page = history_->list(query);
    } catch (const std::exception& e) {
      // The page stays empty after an exception, so the code below sets at_end_. The list then
      // keeps the rows it has and does not repeat the failing query on each scroll; reload tries
      // again.
      std::fprintf(stderr, "[HISTORY] %s\n", e.what());
    }
    // When the number of runs is an exact multiple of kPage the end shows one query later: 400
    // runs give two full pages, and the empty third one sets the flag.
    at_end_ = static_cast<int>(page.size()) < kPage;
    if (page.empty()) return;
    const int first = static_cast<int>(rows_.size());
    // The last row is inclusive: 200 rows loaded and 50 new ones announce 200 to 249. An empty
    // page would give a range ending before it starts, hence the return above.
    beginInsertRows({}, first, first + static_cast<int>(page.size()) - 1);
    rows_.insert(rows_.end(), page.begin(), page.end());
    endInsertRows();
  }

  std::shared_ptr<rpa_engine::RunHistory> history_;
  bool failed_only_ = false;
  // True until reset receives a history, so a new model loads nothing.
  bool at_end_ = true;
  // In the order the pages arrived; the last element supplies the id from which the next page
  // continues.
  std::vector<rpa_engine::RunSummary> rows_;
};

// Builds the widgets and connects them. The model stays empty until set_history or reload is
// called.
RunHistoryView::RunHistoryView(QWidget* parent) : QWidget(parent) {
  setObjectName("run_history_view");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);

  auto* bar = new QHBoxLayout;
  bar->addWidget(make_label(QStringLiteral("📜 运行记录"), yahei(16, true), "#A294FB"));
  bar->addStretch(1);
  failed_only_ = new QCheckBox(QStringLiteral("只看失败"));
  failed_only_->setObjectName("history_failed_only");
  connect(failed_only_, &QCheckBox::toggled, this, [this] { reload(); });
  bar->addWidget(failed_only_);
  auto* refresh = new QPushButton(QStringLiteral("🔄 刷新"));
  refresh->setObjectName("history_refresh");
  style_button(refresh, "#1F6AA5", "#144870");
  connect(refresh, &QPushButton::clicked, this, [this] { reload(); });
  bar->addWidget(refresh);
  v->addLayout(bar);

  auto* split = new QSplitter(Qt::Horizontal);
  model_ = new RunListModel(this);
  runs_ = new QTableView;
  runs_->setObjectName("history_runs");
  runs_->setModel(model_);
  runs_->setSelectionBehavior(QAbstractItemView::SelectRows);
  runs_->setSelectionMode(QAbstractItemView::SingleSelection);
  runs_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  runs_->verticalHeader()->hide();
  runs_->verticalHeader()->setDefaultSectionSize(24);
  // Fixed widths: sizing columns to their contents would read every loaded row.
  runs_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  runs_->setColumnWidth(0, 145);
  runs_->setColumnWidth(2, 48);
  runs_->setColumnWidth(3, 120);
  runs_->setColumnWidth(4, 80);
  // Connected after setModel, because setModel gives the table a new selection model. Setting
  // another model later would need this connection made again.
  connect(runs_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            // With no current row run returns null, and the detail side is left as it is.
            if (const auto* r = model_->run(current.row())) show_run(r->id);
          });
  split->addWidget(runs_);

  auto* detail = new QWidget;
  auto* dv = new QVBoxLayout(detail);
  dv->setContentsMargins(8, 0, 0, 0);
  summary_ = make_label(QStringLiteral("选择左侧的一次运行查看详情"), yahei(12, true), "#DCE4EE");
  summary_->setObjectName("history_summary");
  summary_->setWordWrap(true);
  dv->addWidget(summary_);
  steps_ = new QTableWidget(0, 5);
  steps_->setObjectName("history_steps");
  steps_->setHorizontalHeaderLabels({QStringLiteral("步骤"), QStringLiteral("类型"), QStringLiteral("用时"),
                                     QStringLiteral("结果"), QStringLiteral("尝试")});
  steps_->setSelectionBehavior(QAbstractItemView::SelectRows);
  steps_->setSelectionMode(QAbstractItemView::SingleSelection);
  steps_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  steps_->verticalHeader()->hide();
  steps_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  steps_->setMaximumHeight(200);
  // The signal also carries the column and the previous cell; the lambda takes the new row alone,
  // which is -1 when no cell is current.
  connect(steps_, &QTableWidget::currentCellChanged, this, [this](int row) { show_step(row); });
  dv->addWidget(steps_);
  error_ = make_label({}, yahei(11), "#FF7777");
  error_->setObjectName("history_error");
  error_->setWordWrap(true);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  dv->addWidget(error_);
  log_ = new QPlainTextEdit;
  log_->setObjectName("history_log");
  log_->setReadOnly(true);
  log_->setFont(mono(11));
  dv->addWidget(log_, 1);
  picture_ = new QPushButton;
  picture_->setObjectName("history_picture");
  picture_->setFlat(true);
  picture_->setCursor(Qt::PointingHandCursor);
  picture_->setToolTip(QStringLiteral("点击查看原图"));
  picture_->hide();
  connect(picture_, &QPushButton::clicked, this, [this] { open_picture(); });
  dv->addWidget(picture_, 0, Qt::AlignLeft);
  split->addWidget(detail);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  split->setSizes({560, 560});
  v->addWidget(split, 1);
}

// The model and the widgets belong to Qt parents, which delete them; the members released here are
// the shared history and the loaded detail.
RunHistoryView::~RunHistoryView() = default;

void RunHistoryView::set_history(std::shared_ptr<rpa_engine::RunHistory> history) {
  history_ = std::move(history);
  reload();
}

// Reads the first page again and returns the detail side to its starting state. detail_ is emptied
// before the steps table, because removing the rows can signal show_step, which then finds no
// detail and just clears the texts.
void RunHistoryView::reload() {
  model_->reset(history_, failed_only_->isChecked());
  detail_.reset();
  steps_->setRowCount(0);
  error_->clear();
  log_->clear();
  picture_->hide();
  picture_path_.clear();
  // model_->reset has already loaded the first page, so rowCount can tell an empty list from one
  // to choose from.
  summary_->setText(history_ ? (model_->rowCount() == 0 ? QStringLiteral("还没有运行记录")
                                                        : QStringLiteral("选择左侧的一次运行查看详情"))
                             : QStringLiteral("运行记录不可用"));
}

// Goes the same way as a click: selectRow moves the current row, and its signal calls show_run. A
// row outside the loaded ones changes nothing.
void RunHistoryView::select_run(int row) { runs_->selectRow(row); }

void RunHistoryView::select_step(int row) { steps_->selectRow(row); }

// Loads one run's detail and fills the steps table from it. A failed read is logged and leaves the
// table empty.
void RunHistoryView::show_run(std::int64_t id) {
  detail_.reset();
  if (history_) {
    try {
      detail_ = history_->detail(id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[HISTORY] %s\n", e.what());
    }
  }
  // Also drops the current cell. Selecting row 0 further down therefore counts as a change and
  // reaches show_step, even if row 0 was current for the previous run.
  steps_->setRowCount(0);
  if (!detail_) return;
  const rpa_engine::RunSummary& r = detail_->run;
  summary_->setText(QStringLiteral("[%1]  %2 · %3 · %4 步，失败 %5")
                        .arg(q(r.task), QString::fromUtf8(rpa_engine::trigger_label(r.trigger)),
                             QString::fromUtf8(rpa_engine::outcome_label(r.outcome)))
                        .arg(r.steps_total)
                        .arg(r.steps_failed));
  // The rows must exist before setItem is called on them; the table takes ownership of the items.
  steps_->setRowCount(static_cast<int>(detail_->steps.size()));
  int first_failed = -1;
  for (int i = 0; i < static_cast<int>(detail_->steps.size()); ++i) {
    const rpa_engine::StepRecord& s = detail_->steps[static_cast<std::size_t>(i)];
    // Keeps the first failure only: for success, failure, success, failure it stays at 1.
    if (!s.success && first_failed < 0) first_failed = i;
    auto* result = new QTableWidgetItem(s.success ? QStringLiteral("✅ 成功") : QStringLiteral("❌ 失败"));
    result->setForeground(s.success ? QColor("#4CAF50") : QColor("#FF5555"));
    steps_->setItem(i, 0, new QTableWidgetItem(QStringLiteral("第 %1 步").arg(s.number)));
    steps_->setItem(i, 1, new QTableWidgetItem(q(s.type)));
    steps_->setItem(i, 2, new QTableWidgetItem(duration_text(s.duration_ms)));
    steps_->setItem(i, 3, result);
    steps_->setItem(i, 4, new QTableWidgetItem(QString::number(s.attempts)));
  }
  // The failing step first: that is what the user came for.
  select_step(first_failed >= 0 ? first_failed : 0);
  // An empty table has no row to select, so no signal comes and the previous step's texts are
  // cleared by this call.
  if (detail_->steps.empty()) show_step(-1);
}

// Clears everything first, so each early return below leaves no text or picture of another step. A
// successful step shows its log alone; a failed one adds the error and, when it can be loaded, the
// picture.
void RunHistoryView::show_step(int row) {
  error_->clear();
  log_->clear();
  picture_->hide();
  picture_path_.clear();
  if (!detail_ || row < 0 || row >= static_cast<int>(detail_->steps.size())) return;
  const rpa_engine::StepRecord& s = detail_->steps[static_cast<std::size_t>(row)];
  QStringList lines;
  for (const auto& l : s.log) lines << q(l);
  log_->setPlainText(lines.join('\n'));
  if (s.success) return;
  QString error = QStringLiteral("错误: ") + q(s.error);
  if (s.evidence && !s.evidence->url.empty())
    error += QStringLiteral("\n网页: %1 (%2)").arg(q(s.evidence->title), q(s.evidence->url));
  error_->setText(error);
  if (!s.evidence || s.evidence->picture.empty()) return;
  const QPixmap full(q(s.evidence->picture));
  if (full.isNull()) return;
  // Set only after the picture has loaded, so a non-empty path goes with a visible button.
  picture_path_ = q(s.evidence->picture);
  // Fits the picture into 360 by 220 without distorting it: 1920x1080 becomes 360x202, and the
  // button below 368x210. Smaller pictures are enlarged.
  const QPixmap small = full.scaled(360, 220, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  picture_->setIcon(QIcon(small));
  picture_->setIconSize(small.size());
  picture_->setFixedSize(small.size() + QSize(8, 8));
  picture_->show();
}

void RunHistoryView::open_picture() {
  if (picture_path_.isEmpty()) return;
  // Loads the file again, since the button holds just the scaled copy. If it can no longer be
  // read, no dialog opens.
  const QPixmap full(picture_path_);
  if (full.isNull()) return;
  auto* dialog = new QDialog(this);
  dialog->setObjectName("history_picture_dialog");
  // The dialog is not modal and several may be open; without this attribute closed ones would stay
  // in memory until the view is destroyed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("失败截图 - ") + picture_path_);
  auto* layout = new QVBoxLayout(dialog);
  auto* scroll = new QScrollArea;
  auto* label = new QLabel;
  // Set before the label goes into the scroll area, which sizes its widget by the size hint at
  // that moment.
  label->setPixmap(full);
  scroll->setWidget(label);
  layout->addWidget(scroll);
  // Leaves 40 pixels around the picture up to a limit: 800x600 opens at 840x640, 1920x1080 at
  // 1400x900 with scrolling.
  dialog->resize(std::min(full.width() + 40, 1400), std::min(full.height() + 40, 900));
  dialog->show();
}

}  // namespace zelvo::gui
