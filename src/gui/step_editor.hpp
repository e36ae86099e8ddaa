#pragma once
// The step editor of one saved task (modal), and the large SQL editor it opens for an
// SQL entry. The editor is bound to the task record, not to a list position: when the
// record left the configuration while the editor was open, saving is refused.
#include "core/config_store.hpp"
#include "core/json.hpp"
#include "core/step_form.hpp"
#include "core/step_kind.hpp"
#include "gui/view_links.hpp"

#include <QDialog>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace zelvo::gui {


class StepEditor : public QDialog {
  Q_OBJECT

 public:
  StepEditor(ViewLinks links, TaskRef task, QWidget* parent = nullptr);

  void add_step(std::size_t button_index);  // one of add_buttons() (step_presentation.hpp)
  void delete_step(std::size_t index);
  // Converts every row back into its step record and saves the task; false when the
  // task is no longer in the configuration (nothing is written).
  bool save_steps();
  void set_insert_position(const QString& position);
  QComboBox* insert_choice() const { return position_; }
  // Rows get their inputs when they come into view (and when added), so a long task
  // opens at once; a row without inputs saves the texts it would show. The widgets of a
  // row are named "step{i}_" + field key once it is built.
  std::size_t row_count() const { return rows_.size(); }
  std::size_t built_rows() const;
  void build_all();
  // Called after a successful save (the settings view redraws).
  std::function<void()> on_saved;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Row {
    Json loaded;
    const StepKind* kind = nullptr;
    std::vector<forms::StepField> fields;  // what the row shows, in order
    QFrame* frame = nullptr;  // made when the row is built
    bool built = false;
    int top = 0, height = 0;  // its place in the list
    QLabel* title = nullptr;
    std::map<std::string, QLineEdit*> entries;
    std::map<std::string, QComboBox*> choices;
    std::vector<std::pair<QWidget*, QString>> named;  // widgets named "step{i}_" + suffix
  };
  // Makes every row's frame (on opening) and builds the first ones. Adding and deleting
  // change only the rows concerned and renumber the rest, so a long task stays quick to
  // edit.
  void draw_rows();
  Row make_row(const Json& step);
  // Puts the row's title, inputs and delete button into its frame.
  void build_row(std::size_t index);
  // Builds the rows that are in view or within a screen of it.
  void build_visible();
  void schedule_build_visible();
  // Sets the places of the rows from this one on, and the list's size.
  void place_rows(std::size_t from);
  void renumber(std::size_t from);
  void name_row(std::size_t index);  // its title and the names of its widgets
  void rebuild_positions();
  bool task_present() const;

  ViewLinks app_;
  TaskRef task_;
  std::string name_;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  int min_width_ = 0;  // of the widest built row
  QComboBox* position_ = nullptr;
  std::vector<Row> rows_;
  bool build_pending_ = false;
  // The height of a built row by step type, and of a row with one or two lines of inputs
  // (the last one built); a row not built yet takes that place, so the scroll bar is right
  // from the start.
  std::map<std::string, int> heights_;
  int line_heights_[2] = {40, 70};
};

// The multi-line SQL editor for one SQL entry: it opens on the entry's SQL (line breaks
// as lines) and "💾 确认并填入" writes the trimmed text back; closing changes nothing.
class SqlEditor : public QDialog {
  Q_OBJECT

 public:
  SqlEditor(QLineEdit* entry, QWidget* parent = nullptr);
  QPlainTextEdit* box() const { return box_; }
  void confirm();

 private:
  QLineEdit* entry_;
  QPlainTextEdit* box_ = nullptr;
};

}  // namespace zelvo::gui
