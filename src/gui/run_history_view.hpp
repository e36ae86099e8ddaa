#pragma once
// The "📜 运行记录" view: the recorded runs newest first (loaded in pages as the list
// scrolls, so a large history opens at once), a filter for failed runs, and a run's
// detail: its steps with durations and outcomes, the chosen step's error and log lines,
// and the picture of a failed step (scaled; a click opens it at full size).
#include "rpa_engine/history/run_history.hpp"

#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QTableWidget;

namespace zelvo::gui {

class RunListModel;

class RunHistoryView : public QWidget {
  Q_OBJECT

 public:
  explicit RunHistoryView(QWidget* parent = nullptr);
  ~RunHistoryView() override;

  // The history shown; none: the view says that no history is kept.
  void set_history(std::shared_ptr<rpa_engine::RunHistory> history);
  // Reads the first page again (the view shows it, the filter changes, the button).
  void reload();

  // For tests: the list, the steps of the chosen run, the chosen step's texts.
  QTableView* run_list() const { return runs_; }
  QTableWidget* step_table() const { return steps_; }
  QCheckBox* failed_filter() const { return failed_only_; }
  QLabel* error_label() const { return error_; }
  QPlainTextEdit* log_box() const { return log_; }
  QPushButton* picture_button() const { return picture_; }
  QString picture_path() const { return picture_path_; }
  void select_run(int row);
  void select_step(int row);

 private:
  void show_run(std::int64_t id);
  void show_step(int row);
  void open_picture();

  std::shared_ptr<rpa_engine::RunHistory> history_;
  RunListModel* model_ = nullptr;
  QTableView* runs_ = nullptr;
  QCheckBox* failed_only_ = nullptr;
  QLabel* summary_ = nullptr;
  QTableWidget* steps_ = nullptr;
  QLabel* error_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QPushButton* picture_ = nullptr;
  QString picture_path_;
  std::optional<rpa_engine::RunDetail> detail_;
};

}  // namespace zelvo::gui
