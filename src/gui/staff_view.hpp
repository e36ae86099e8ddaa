#pragma once
// The staff view ("staff" panel): the company's employee accounts for its administrator.
// Lists them, adds one, changes an employee's e-mail or password, deletes one; every
// service call runs on a worker thread.
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "gui/team_calls.hpp"
#include "gui/team_worker.hpp"

#include <QDialog>
#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace zelvo::gui {

class StaffView : public QWidget {
  Q_OBJECT

 public:
  StaffView(AppContext& app, QWidget* parent = nullptr);
  ~StaffView() override;

  void set_calls(TeamCalls calls) { calls_ = std::move(calls); }
  void set_prompts(TeamPrompts prompts);
  // Stores the token and loads the list.
  void refresh(const std::string& token);
  void after_safe(std::function<void()> fn);

  // Actions of the controls (also for tests).
  void add_employee();
  void delete_employee(long long id);
  void open_edit_dialog(long long id);

  const Json& employees() const { return employees_; }
  QLineEdit* user_edit() const { return user_; }
  QLineEdit* email_edit() const { return email_; }
  QLineEdit* password_edit() const { return password_; }
  QDialog* edit_dialog() const { return edit_dialog_; }

 private:
  void load();
  void render();
  void show_message(TeamPrompts::Kind kind, const QString& title, const QString& text);
  QString envelope_error(const CallOutcome& out) const;

  AppContext& app_;
  TeamCalls calls_;
  TeamPrompts prompts_;
  TeamWorker worker_;
  std::string token_;
  Json employees_ = Json::array();
  bool shown_list_ = false;
  QLineEdit* user_ = nullptr;
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
  QLabel* loading_ = nullptr;
  QPointer<QDialog> edit_dialog_;
};

}  // namespace zelvo::gui
