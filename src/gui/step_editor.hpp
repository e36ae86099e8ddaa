#pragma once
// The step editor of one saved task (modal), and the large SQL editor it opens for an
// SQL entry. The editor is bound to the task record, not to a list position: when the
// record left the configuration while the editor was open, saving is refused.
#include "core/config_store.hpp"
#include "core/json.hpp"
#include "gui/view_links.hpp"

#include <QDialog>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;
class QWidget;

namespace zelvo::gui {


class StepEditor : public QDialog {
  Q_OBJECT

 public:
  StepEditor(ViewLinks links, TaskRef task, QWidget* parent = nullptr);

  void add_step(std::size_t template_index);  // one of forms::step_templates()
  void delete_step(std::size_t index);
  // Converts every row back into its step record and saves the task; false when the
  // task is no longer in the configuration (nothing is written).
  bool save_steps();
  void set_insert_position(const QString& position);
  QComboBox* insert_choice() const { return position_; }
  bool fully_built() const { return rows_.size() == pending_.size(); }
  // Called after a successful save (the settings view redraws).
  std::function<void()> on_saved;

 private:
  struct Row {
    Json loaded;
    QWidget* frame = nullptr;
    QLabel* title = nullptr;
    std::map<std::string, QLineEdit*> entries;
    std::map<std::string, QComboBox*> choices;
    std::vector<std::pair<QWidget*, QString>> named;  // widgets named "step{i}_" + suffix
  };
  // Builds every row (on opening). Adding and deleting change only the rows concerned
  // and renumber the rest, so a long task stays quick to edit.
  void draw_rows();
  // Rows beyond the first screens are built a chunk at a time once the editor shows, so
  // a long task opens at once; anything that reads or changes the rows builds the rest
  // first.
  void build_more(std::size_t count);
  void build_all() { build_more(static_cast<std::size_t>(-1)); }
  Row make_row(const Json& step);
  void renumber(std::size_t from);
  void delete_row(QWidget* frame);
  void rebuild_positions();
  bool task_present() const;

  ViewLinks app_;
  TaskRef task_;
  std::string name_;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
  QComboBox* position_ = nullptr;
  std::vector<Row> rows_;
  Json pending_ = Json::array();  // the loaded steps; rows_ holds the first rows_.size()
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
