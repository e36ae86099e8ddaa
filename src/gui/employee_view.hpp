#pragma once
// The dispatch view ("emp" panel): the company's client machines with their online state
// and status, and for the selected machine three tabs that send it, relayed by the
// service over the agent channel, a new task, a stop or single run, or new work schedules.
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "gui/team_calls.hpp"
#include "gui/team_worker.hpp"

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace zelvo::gui {

class EmployeeView : public QWidget {
  Q_OBJECT

 public:
  EmployeeView(AppContext& app, QWidget* parent = nullptr);
  ~EmployeeView() override;

  void set_calls(TeamCalls calls) { calls_ = std::move(calls); }
  // Stores the token and loads the machine list.
  void refresh(const std::string& token);
  void after_safe(std::function<void()> fn);

  // Selecting a machine of the list and switching tabs ("tasks", "run", "schedule").
  void select(const std::string& machine_id);
  void switch_tab(const QString& tab);
  // The service's answer to a relay this machine sent (UI thread).
  void on_relay_answer(const Json& message);

  // The tab actions (also for tests).
  void send_new_task();
  void send_stop();
  void send_run_once();
  void send_schedule();

  const Json& employees() const { return employees_; }
  const std::optional<std::string>& selected_employee() const { return selected_; }
  QString current_tab() const { return current_tab_; }
  QLabel* hint_label() const { return hint_; }
  QLabel* status_label() const { return status_; }
  QLabel* runs_label() const { return runs_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void load();
  void render_list();
  void render_tab();
  bool relay(const Json& cmd);  // false: not sent (the status line says why)
  void set_status(const QString& text, const QString& color);
  void load_runs();
  QString machine_name(const std::string& id) const;

  AppContext& app_;
  TeamCalls calls_;
  TeamWorker worker_;
  std::string token_;
  Json employees_ = Json::array();
  std::optional<std::string> selected_;
  QString current_tab_ = "tasks";
  bool shown_list_ = false;
  QVBoxLayout* list_layout_ = nullptr;
  QLabel* loading_ = nullptr;
  QPushButton* tab_tasks_ = nullptr;
  QPushButton* tab_run_ = nullptr;
  QPushButton* tab_schedule_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* status_ = nullptr;
  QVBoxLayout* content_layout_ = nullptr;
  // The inputs of the tab on screen.
  QLineEdit* task_name_ = nullptr;
  QLineEdit* task_steps_ = nullptr;
  QLineEdit* run_names_ = nullptr;
  QLabel* runs_ = nullptr;  // the selected machine's last runs (run tab)
  QPlainTextEdit* schedule_text_ = nullptr;
};

}  // namespace zelvo::gui
