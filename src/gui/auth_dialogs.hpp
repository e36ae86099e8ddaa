#pragma once
// The sign-in dialogs: sign-in with an e-mailed code, company registration, password
// reset, password change and adding an employee. Each validates its form, turns busy,
// makes one account call on the work pool and handles the outcome on the UI thread.
#include "core/json.hpp"
#include "core/work_pool.hpp"
#include "core/login_session.hpp"

#include <QDialog>
#include <QString>

#include <functional>
#include <string>

class QCloseEvent;
class QFormLayout;
class QKeyEvent;
class QLabel;
class QVBoxLayout;
class QLineEdit;
class QPushButton;
class QTimer;

namespace zelvo::gui {

// The account calls of the web service; each returns the result envelope and may throw.
struct AccountCalls {
  std::function<Json(const std::string& user, const std::string& password)> send_login_code;
  std::function<Json(const std::string& user, const std::string& password, const std::string& code)> login;
  std::function<Json(const std::string& user, const std::string& password, const std::string& email,
                     const std::string& tenant)>
      register_account;
  std::function<Json(const std::string& user, const std::string& password, const std::string& email,
                     const std::string& token)>
      add_employee;
  std::function<Json(const std::string& old_password, const std::string& new_password, const std::string& token)>
      change_password;
  std::function<Json(const std::string& user)> send_reset_code;
  std::function<Json(const std::string& user, const std::string& code, const std::string& new_password)>
      reset_password;
  // One line for the user from a failed envelope.
  std::function<std::string(const Json& envelope)> error_text;
  // Where the calls run (the application's pool); none: every call fails as not configured.
  WorkPool* pool = nullptr;
};

// What a successful sign-in hands to the window (kept by the application).
using LoginSession = zelvo::LoginSession;

bool is_valid_email(const std::string& text);
void _center_window(QWidget* window, int width, int height);
void _show_info(QWidget* parent, const QString& title, const QString& message);

// The frame every dialog shares: header, form, red status line, busy handling.
class AuthDialog : public QDialog {
  Q_OBJECT

 public:
  QString status_text() const;
  bool is_busy() const { return busy_; }

 protected:
  AuthDialog(QWidget* parent, AccountCalls calls, const QString& title, int width, int height);
  QLineEdit* add_entry(const QString& label, int width, bool masked, const char* name);
  void add_header(const QString& text, int size, const QString& subtitle = {});
  QPushButton* make_action(const QString& text, const QString& color, const char* name);
  // The status line, then the action button (blue) and "取消" (grey, closes) in one row.
  std::pair<QPushButton*, QPushButton*> add_action_row(const QString& action);
  // The success step of the dialogs that close after an information window.
  void close_with_info(const QString& title, const QString& message);
  void set_status(const QString& text);
  // Runs `call` on a worker thread; on the UI thread a true `ok` runs on_success,
  // a false one shows the extracted text and an exception shows prefix + message.
  void run_call(const QString& busy_text, std::function<Json()> call, const QString& error_prefix,
                std::function<void(const Json&)> on_success);
  virtual void set_busy_controls(bool busy) = 0;
  void leave_busy(const QString& text);

  AccountCalls calls_;
  QFormLayout* form_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QLabel* status_ = nullptr;

 private:
  bool busy_ = false;
};

// A send-code button with its 60-second countdown.
class CodeCountdown : public QObject {
  Q_OBJECT

 public:
  CodeCountdown(QPushButton* button, QString format, QObject* parent);
  void start();
  bool running() const { return countdown_ > 0 || ticking_; }
  int countdown() const { return countdown_; }
  static constexpr int CODE_COOLDOWN = 60;

 private:
  void tick();
  QPushButton* button_;
  QString format_;
  int countdown_ = 0;
  bool ticking_ = false;
  QTimer* timer_;
};

class LoginDialog : public AuthDialog {
  Q_OBJECT

 public:
  using Success = std::function<void(const LoginSession&)>;
  LoginDialog(QWidget* owner, AccountCalls calls, Success on_success, std::function<void()> on_closing);

  void send_code();
  void sign_in();
  QLineEdit* user_edit() const { return user_; }
  QLineEdit* password_edit() const { return password_; }
  QLineEdit* code_edit() const { return code_; }
  QPushButton* send_button() const { return send_; }
  QPushButton* login_button() const { return login_; }
  QPushButton* register_link() const { return register_; }
  CodeCountdown* countdown() const { return countdown_; }
  void open_register();
  void open_reset();

 protected:
  void set_busy_controls(bool busy) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  Success on_success_;
  std::function<void()> on_closing_;
  bool completed_ = false;
  QLineEdit* user_;
  QLineEdit* password_;
  QLineEdit* code_;
  QPushButton* send_;
  QPushButton* login_;
  QPushButton* register_;
  QPushButton* forgot_;
  CodeCountdown* countdown_;
};

class RegisterDialog : public AuthDialog {
  Q_OBJECT

 public:
  RegisterDialog(QWidget* parent, AccountCalls calls, const QString& prefilled_user,
                 std::function<void(const std::string&)> on_registered);
  void submit();
  QLineEdit* tenant_edit() const { return tenant_; }
  QLineEdit* user_edit() const { return user_; }
  QLineEdit* email_edit() const { return email_; }
  QLineEdit* password_edit() const { return password_; }
  QLineEdit* confirm_edit() const { return confirm_; }

 protected:
  void set_busy_controls(bool busy) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void(const std::string&)> on_registered_;
  QLineEdit *tenant_, *user_, *email_, *password_, *confirm_;
  QPushButton *ok_, *cancel_;
};

class ResetPasswordDialog : public AuthDialog {
  Q_OBJECT

 public:
  ResetPasswordDialog(QWidget* parent, AccountCalls calls);
  void send_code();
  void submit();
  QLineEdit *user_, *code_, *password_, *confirm_;
  QPushButton *send_, *ok_;
  CodeCountdown* countdown_;

 protected:
  void set_busy_controls(bool busy) override;
};

class ChangePasswordDialog : public AuthDialog {
  Q_OBJECT

 public:
  ChangePasswordDialog(QWidget* parent, AccountCalls calls, std::string token);
  void submit();
  QLineEdit *old_, *password_, *confirm_;
  QPushButton *ok_, *cancel_;

 protected:
  void set_busy_controls(bool busy) override;

 private:
  std::string token_;
};

class AddEmployeeDialog : public AuthDialog {
  Q_OBJECT

 public:
  AddEmployeeDialog(QWidget* parent, AccountCalls calls, std::string token);
  void submit();
  QLineEdit *user_, *email_, *password_, *confirm_;
  QPushButton *ok_, *cancel_;

 protected:
  void set_busy_controls(bool busy) override;

 private:
  std::string token_;
};

}  // namespace zelvo::gui
