#pragma once
// The "set" panel: the work schedules and the saved tasks of the configuration, each
// row editable in place; a task row opens the step editor. Every change goes through
// the configuration store and the window's save, which redraws the board and this view.
#include "core/config_store.hpp"
#include "core/json.hpp"
#include "core/schedule_form.hpp"
#include "gui/view_links.hpp"

#include <QScrollArea>
#include <QSize>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace zelvo::gui {


class SettingsManager : public QScrollArea {
  Q_OBJECT

 public:
  explicit SettingsManager(ViewLinks links, QWidget* parent = nullptr);

  // Redraws the view from the configuration; does nothing when schedules and tasks are
  // what it shows already (typed texts then stay).
  void refresh_ui(bool force = false);

  void update_single_sch(std::size_t index, const forms::ScheduleTexts& texts);
  void delete_sch(std::size_t index);
  void add_new_sch();
  void toggle_keep_alive(const TaskRef& task, bool flag);
  void update_task_name(const TaskRef& task, const std::string& name);
  void delete_task(const TaskRef& task);
  void add_new_task();
  void open_macro_editor(const TaskRef& task);

 private:
  // A task row and the record it was drawn from. Rows are kept while their record stays
  // in the list; a changed record updates its row's widgets in place, so a large list
  // redraws only what changed.
  struct TaskRow {
    TaskRef ref;
    Json drawn;
    int index = -1;  // the position its widget names carry
    QWidget* frame = nullptr;
    QLineEdit* name = nullptr;
    QLabel* count = nullptr;
    QCheckBox* keep = nullptr;
    std::vector<std::pair<QWidget*, QString>> named;  // widgets named "task{i}_" + suffix
  };
  void draw_schedules(const Json& schedules);
  void draw_tasks(bool rebuild);
  TaskRow make_task_row(QWidget* parent, const TaskRef& ref, const Json& record);
  static void show_record(TaskRow& row, const Json& record);
  static void drop_row(TaskRow& row);
  void save_and_log(const std::string& failure_prefix);

  ViewLinks app_;
  QVBoxLayout* body_ = nullptr;
  QVBoxLayout* schedules_ = nullptr;
  QWidget* tasks_box_ = nullptr;  // holds the task rows; replaced whole on a full redraw
  QVBoxLayout* tasks_ = nullptr;
  QWidget* no_tasks_ = nullptr;
  Json shown_schedules_;
  std::vector<TaskRow> rows_;
  // The size hints of the row widgets by class and text, measured once (see RowWidget).
  std::shared_ptr<std::map<QString, QSize>> size_hints_ =
      std::make_shared<std::map<QString, QSize>>();
};

}  // namespace zelvo::gui
