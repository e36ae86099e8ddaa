#pragma once
// The chat workspace of the "ai" panel: the assistant's thoughts, the conversation, the
// attached files, the growing input with its send, voice and attach buttons, and the
// collapsible panel with the last planned step list. Template import and memory clearing
// live here too. The request pipeline changes the view through ChatView and is asked
// through ChatRequests; every call happens on the user-interface thread.
#include "assistant/chat_view.hpp"
#include "gui/view_links.hpp"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <vector>

class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;
class QVBoxLayout;

namespace zelvo::gui {


class AIAgentWorkspace : public QWidget, public assistant::ChatView {
  Q_OBJECT

 public:
  explicit AIAgentWorkspace(ViewLinks links, QWidget* parent = nullptr);

  // The pipeline the send button, the voice follow-ups and "清除记忆" talk to; without one
  // the send button does nothing.
  void set_requests(assistant::ChatRequests* requests) { requests_ = requests; }

  // ChatView
  void append_chat(const std::string& text, const std::string& role) override;
  void update_thoughts(const std::string& text) override;
  void show_result(const std::string& text) override;
  void clear_input() override;
  void set_busy(bool busy) override;
  void clear_attachments() override;
  void show_login_dialog() override { _show_login_dialog(); }
  void refresh_task_list() override;

  void set_result_panel_visible(bool visible);
  bool toggle_result_panel();
  bool is_result_panel_visible() const { return result_panel_visible; }

  void import_template();
  // The copying part of import_template, for files already chosen.
  void import_template_files(const QStringList& files);
  void clear_ai_memory();
  void toggle_voice_input();
  void _pick_files();
  // Appends the paths not yet attached, then redraws the list.
  void add_files(const QStringList& files);
  void _remove_file(const std::filesystem::path& path);
  void _refresh_file_list();
  void _restore_action_buttons();
  void _show_login_dialog();
  // The send button's action: the typed text and the attachments go to the pipeline.
  void send_request();
  // Sets the input's height from its display lines (done after each key release).
  void adjust_input_height();

  const std::vector<std::filesystem::path>& attachments() const { return _image_paths; }

  // Dialogs, replaceable so that tests can answer them: a multi-file picker (title, Qt
  // filter string) and an information box (title, text).
  std::function<QStringList(const QString& title, const QString& filters)> pick_files;
  std::function<void(const QString& title, const QString& text)> show_info;

  bool result_panel_visible = true;
  int result_panel_expanded_minsize = 360;
  int result_panel_collapsed_minsize = 42;

  QTextEdit* ai_thoughts_box = nullptr;
  QTextEdit* ai_chat_log = nullptr;
  QPlainTextEdit* ai_input = nullptr;
  QPlainTextEdit* ai_result_box = nullptr;
  QPushButton* btn_plan = nullptr;
  QPushButton* btn_voice = nullptr;
  QPushButton* btn_file = nullptr;
  QPushButton* btn_toggle_result_panel = nullptr;
  QPushButton* btn_import = nullptr;
  QPushButton* btn_clear = nullptr;
  QWidget* file_list = nullptr;  // the attachment list above the input row

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setup_ui();
  void start_dictation(const std::vector<std::string>& command);
  void schedule_input_height();

  ViewLinks app_;
  assistant::ChatRequests* requests_ = nullptr;
  std::vector<std::filesystem::path> _image_paths;
  QGridLayout* grid_ = nullptr;
  QVBoxLayout* chat_layout_ = nullptr;
  QVBoxLayout* file_rows_ = nullptr;
  QWidget* chat_frame_ = nullptr;
  QWidget* result_panel_ = nullptr;
  QLabel* result_title_ = nullptr;
  bool height_pending_ = false;
};

}  // namespace zelvo::gui
