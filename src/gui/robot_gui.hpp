#pragma once
// The main window, RobotGUI: the program's only top-level window. It lays out the role
// menu, the command-centre sidebar with the task board, the workspace sidebar and the
// content panels, shows the log lines, and is what a window can be for the application
// object: its user-interface queue and window control. The run state, the session and
// the engine's controller belong to the application object (app::Application).
#include "core/app_context.hpp"
#include "core/login_session.hpp"
#include "gui/auth_dialogs.hpp"
#include "gui/team_calls.hpp"
#include "gui/view_links.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/recorder.hpp"
#include "rpa_engine/engine/robot_controller.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace zelvo::gui {

class AIAgentWorkspace;
class SettingsManager;
class StaffView;
class EmployeeView;
class RunHistoryView;

class RobotGUI : public QWidget, public UiQueue, public WindowControl {
  Q_OBJECT

 public:
  // `app` is the application object the window shows and drives; `session` its session.
  RobotGUI(AppContext& app, SessionState& session, QWidget* parent = nullptr);
  ~RobotGUI() override;

  // What the views get instead of the window: the application's configuration and log,
  // this window's queue, and the window's answers to the views' signals.
  ViewLinks view_links();

  // One log line in the log panel; any thread, queued in the order of the calls.
  void show_log_line(const std::string& msg);
  // A line that already carries its time (logged before the window was built).
  void show_stamped_log_line(const std::string& line);
  // The user-interface queue: dropped once the application shuts down.
  void after(int delay_ms, std::function<void()> fn) override;
  bool on_ui_thread() const override;
  void iconify() override;
  void deiconify() override;
  void withdraw();

  // Connects the application's run controller and recorder: the start button, test runs
  // and the recorder run through them; the history panel shows `history`.
  void attach_engine(rpa_engine::RobotController* controller, rpa_engine::Recorder* recorder,
                     std::shared_ptr<rpa_engine::RunHistory> history);
  rpa_engine::RobotController* controller() const { return controller_; }
  rpa_engine::Recorder* recorder() const { return recorder_; }
  void run_task_once_for_test(const Json& task);

  // Window operations other parts use.
  void save_config_file();
  // The board and the output-folder label after the configuration changed elsewhere.
  void refresh_after_config_change();
  void refresh_task_checkboxes();
  // After a change made elsewhere: the board (only when its names changed), the
  // output-folder label and the views.
  void refresh_changed_views();
  void show_frame(const QString& name);
  void toggle_robot();
  void adjust_ai_workspace_width(bool compact);
  std::filesystem::path get_output_dir();
  void update_output_dir_label();
  void choose_output_directory();
  void on_closing();

  // Tasks whose check box on the board is ticked, in board order.
  std::vector<TaskRef> selected_tasks() const;
  // The content panel registered under a key ("ai", "log", "set", "emp", "staff").
  QWidget* panel(const QString& name) const;
  // Replaces the placeholder panel of a key by a view's root widget.
  void set_panel(const QString& name, QWidget* frame);
  QString current_frame() const { return current_frame_; }
  // The views of the content panels. The chat workspace is built with the window (it is
  // shown first); the others when their panel is first shown or asked for here.
  // The "set" panel's view of tasks and schedules.
  SettingsManager* settings_view();
  // The administrator's "staff" and "emp" panels.
  StaffView* staff_view();
  EmployeeView* employee_view();
  // The dispatch view if it has been built (it alone waits for relay answers).
  EmployeeView* built_employee_view() const { return employee_view_; }
  void set_team_calls(const TeamCalls& calls);
  bool signed_in_as_admin() const;
  // The "history" panel's run records.
  RunHistoryView* history_view();
  // The "ai" panel's chat workspace.
  AIAgentWorkspace* ai_workspace() const { return ai_workspace_; }

  // Widgets other parts change (the Chrome status thread, the sniffer, the recorder).
  QLabel* chrome_light = nullptr;
  QPushButton* btn_coords = nullptr;
  QPushButton* btn_learn = nullptr;
  QPushButton* btn_start = nullptr;

  // The browser status light (user-interface thread).
  void set_chrome_light(const std::string& text, const std::string& color);

  // Left role menu and workspace sidebar.
  void _toggle_left_menu();
  void _toggle_workspace_sidebar();
  void _refresh_workspace_display();
  void _switch_workspace(const QString& name);
  void _add_workspace();

  // Layout state.
  bool menu_expanded = false;
  int menu_width = 200;
  int menu_collapsed_width = 36;
  bool ws_expanded = true;
  int ws_width = 190;
  int ws_collapsed_width = 32;
  bool is_task_code_compact = false;
  int task_code_window_delta = 380;
  int task_code_window_min_width = 980;

  // task index -> its check box on the board
  std::map<int, QCheckBox*> task_vars;

  // Hooks for the buttons whose features live in other units.
  std::function<void()> on_database_settings;
  std::function<void()> on_launch_chrome;
  std::function<void()> on_toggle_coords;
  std::function<void()> on_start_learning;

  // Account behaviour: sign-in keeps the window hidden until it succeeds.
  void set_account_calls(AccountCalls calls) { account_calls_ = std::move(calls); }
  const AccountCalls& account_calls() const { return account_calls_; }
  std::function<void(const std::string& token)> on_token;  // hands the token on (AI client, agent channel)
  std::function<void()> on_signed_out;
  // The board's check states by task index, whenever a tick changes or the board is rebuilt.
  std::function<void(const std::vector<bool>&)> on_ticks_changed;
  // Ticks the given tasks on the board (remote run_loop).
  void tick_tasks(const std::vector<std::size_t>& indices);
  void require_login();
  void complete_login(const LoginSession& session);
  // Keeps the session and hands its token on (on_token); no log line, no menu change.
  void store_session(const LoginSession& session);
  // Forgets the session's token after the service said the sign-in was taken over; the
  // menu stays until the user signs in again.
  void clear_session_token() { session_.clear(); }
  // The sign-in dialog again after the service ended the session (from the chat).
  void sign_in_again();
  void _setup_role_menu(const std::string& username, bool is_admin, const std::string& tenant_name);
  // The role menu from a sign-in's answer (its role and company name); throws when the
  // answer lacks them.
  void setup_role_menu_for(const LoginSession& session);
  void _on_change_password();
  void _on_logout();
  void _on_add_employee();
  std::optional<LoginSession> auth_session() const { return session_.get(); }
  std::string session_token() const { return session_.token(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* build_left_menu();
  QWidget* build_sidebar();
  QWidget* build_workspace_sidebar();
  void append_log_line(const QString& line);
  void set_start_button(bool running);
  void run_on_ui(std::function<void()> fn);
  void report_ticks();

  AppContext& app_;
  SessionState& session_;
  rpa_engine::RobotController* controller_ = nullptr;
  rpa_engine::Recorder* recorder_ = nullptr;
  AccountCalls account_calls_;
  QWidget* left_menu_ = nullptr;
  QWidget* left_menu_body_ = nullptr;
  QLabel* tenant_label_ = nullptr;
  QWidget* role_menu_area_ = nullptr;
  QLabel* output_dir_label_ = nullptr;
  QWidget* board_ = nullptr;
  QVBoxLayout* board_layout_ = nullptr;
  QWidget* ws_sidebar_ = nullptr;
  QWidget* ws_body_ = nullptr;
  QVBoxLayout* ws_list_layout_ = nullptr;
  QLabel* ws_path_label_ = nullptr;
  QStackedWidget* content_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  std::map<QString, QWidget*> panels_;
  SettingsManager* settings_view_ = nullptr;
  StaffView* staff_view_ = nullptr;
  EmployeeView* employee_view_ = nullptr;
  RunHistoryView* history_view_ = nullptr;
  AIAgentWorkspace* ai_workspace_ = nullptr;
  TeamCalls team_calls_;                             // for the team views, when they are built
  std::shared_ptr<rpa_engine::RunHistory> history_;     // for the history view, when it is built
  std::vector<std::string> board_names_;  // the task names the board shows
  std::atomic<bool> refresh_posted_{false};
  QString current_frame_;
};

}  // namespace zelvo::gui
