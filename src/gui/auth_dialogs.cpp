/*
 * Builds modal account forms over a shared base and sends each one to the account service without
 * blocking the window. A submit method refuses to start while a call is pending, checks the
 * fields, then gives run_call a closure that owns copies of the values. run_call locks the
 * buttons, runs the closure on the work pool and brings the outcome back to the UI thread, where a
 * failure unlocks the form with a message and a success either closes the dialog or starts the
 * resend countdown.
 */
#include "gui/auth_dialogs.hpp"

#include "core/ignored.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "gui/background.hpp"
#include "gui/gui_style.hpp"

#include <QCloseEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <tuple>

namespace zelvo::gui {

namespace {

// Names, e-mail addresses and codes are trimmed, so a blank-only entry counts as empty; passwords
// go through exact() because a space can be part of them.
std::string trimmed(const QLineEdit* e) { return text::trim(e->text().toStdString()); }
std::string exact(const QLineEdit* e) { return e->text().toStdString(); }
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

bool is_valid_email(const std::string& raw) {
  // ^[^@\s]+@[^@\s]+\.[^@\s]+$ on the trimmed text
  const std::u32string s = text::to_u32(text::trim(raw));
  const auto at = s.find(U'@');
  if (at == std::u32string::npos || at == 0) return false;
  for (char32_t c : s)
    if (text::is_space(c)) return false;
  // Empty when the @ comes last. The loop below writes its bound as i + 1 < size, so a size of 0
  // runs no round instead of wrapping, and the result is false.
  const std::u32string rest = s.substr(at + 1);
  if (rest.find(U'@') != std::u32string::npos) return false;
  // Some dot with at least one character before it and after it inside `rest`.
  for (std::size_t i = 1; i + 1 < rest.size(); ++i)
    if (rest[i] == U'.') return true;
  return false;
}

// Fixes the size, then halves the space left on the primary screen: 420 x 380 on a 1920 x 1080
// screen lands at (750, 350). Without a screen the window is sized but not moved.
void _center_window(QWidget* window, int width, int height) {
  window->setFixedSize(width, height);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect g = screen->geometry();
    window->move((g.width() - width) / 2, (g.height() - height) / 2);
  }
}

// Shows a modal box and returns at once; show() does not wait for the user as exec() would. The
// box lives on the heap and deletes itself on closing, so callers keep no pointer to it.
void _show_info(QWidget* parent, const QString& title, const QString& message) {
  auto* box = new QDialog(parent);
  box->setObjectName("info");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(title);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box->setModal(true);
  auto* v = new QVBoxLayout(box);
  auto* label = new QLabel(message);
  label->setObjectName("info_message");
  QFont f = label->font();
  f.setPointSize(13);
  label->setFont(f);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  v->addWidget(label);
  auto* ok = new QPushButton(QStringLiteral("确定"));
  QObject::connect(ok, &QPushButton::clicked, box, &QDialog::close);
  v->addWidget(ok, 0, Qt::AlignCenter);
  _center_window(box, 300, 130);
  box->show();
  box->raise();
  box->activateWindow();
  ok->setFocus();
}

// --- AuthDialog -------------------------------------------------------------------

AuthDialog::AuthDialog(QWidget* parent, AccountCalls calls, const QString& title, int width, int height)
    : QDialog(parent), calls_(std::move(calls)) {
  setWindowTitle(title);
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  _center_window(this, width, height);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(24, 18, 24, 18);
  // form_ and status_ have no place in the window yet: add_header inserts the form, and
  // add_action_row or LoginDialog inserts the status line. A subclass must do both, header first,
  // since layout_ stacks in call order.
  form_ = new QFormLayout;
  form_->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  status_ = new QLabel;
  status_->setObjectName("status");
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignCenter);
  style_label(status_, "#FF6666");
}

void AuthDialog::add_header(const QString& text, int size, const QString& subtitle) {
  auto* h = new QLabel(text);
  h->setFont(yahei(size, true));
  h->setAlignment(Qt::AlignCenter);
  layout_->addWidget(h);
  if (!subtitle.isEmpty()) {
    auto* s = new QLabel(subtitle);
    s->setAlignment(Qt::AlignCenter);
    style_label(s, "#BBBBBB");
    layout_->addWidget(s);
  }
  layout_->addLayout(form_);
}

QLineEdit* AuthDialog::add_entry(const QString& label, int width, bool masked, const char* name) {
  auto* e = new QLineEdit;
  e->setObjectName(name);
  e->setFixedWidth(width);
  if (masked) e->setEchoMode(QLineEdit::Password);
  form_->addRow(label, e);
  return e;
}

QPushButton* AuthDialog::make_action(const QString& text, const QString& color, const char* name) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  style_button(b, color);
  return b;
}

std::pair<QPushButton*, QPushButton*> AuthDialog::add_action_row(const QString& action) {
  layout_->addWidget(status_);
  auto* row = new QHBoxLayout;
  auto* ok = make_action(action, "#1F6AA5", "ok");
  auto* cancel = make_action(QStringLiteral("取消"), "#444444", "cancel");
  row->addWidget(ok);
  row->addWidget(cancel);
  layout_->addLayout(row);
  connect(cancel, &QPushButton::clicked, this, &QDialog::close);
  return {ok, cancel};
}

// The box is a child of this dialog's parent, not of the dialog, so that it stays open when the
// dialog closes right after.
void AuthDialog::close_with_info(const QString& title, const QString& message) {
  _show_info(parentWidget(), title, message);
  close();
}

QString AuthDialog::status_text() const { return status_->text(); }
void AuthDialog::set_status(const QString& text) { status_->setText(text); }

void AuthDialog::leave_busy(const QString& text) {
  busy_ = false;
  set_busy_controls(false);
  set_status(text);
}

// Expects a caller that has checked is_busy(). on_success is entered while the dialog is still
// busy, so a handler that keeps the window open has to call leave_busy() itself, or the form stays
// locked. Subclasses may call this only once their widgets exist, because set_busy_controls() uses
// them.
void AuthDialog::run_call(const QString& busy_text, std::function<Json()> call, const QString& error_prefix,
                          std::function<void(const Json&)> on_success) {
  busy_ = true;
  set_busy_controls(true);
  set_status(busy_text);
  struct Outcome {
    Json envelope;
    bool raised = false;
    QString failure;  // the exception's text, prefixed
    QString extracted;  // the failed envelope's line
  };
  // Runs on a worker thread, so it captures copies only and touches neither the dialog nor its
  // widgets; the dialog may be destroyed while the call is going on.
  auto work = [call = std::move(call), error_prefix, error_text = calls_.error_text] {
    Outcome out;
    try {
      if (!call) throw std::runtime_error("服务未配置");
      out.envelope = call();
    } catch (const std::exception& e) {
      out.raised = true;
      out.failure = error_prefix + q(e.what());
    } catch (...) {
      out.raised = true;
      out.failure = error_prefix + QStringLiteral("未知错误");
    }
    // A reply that is not a JSON object counts as failed, as does an object whose ok is not
    // truthy; the object test comes first, so the field is only looked up in an object.
    if (!out.raised && !(out.envelope.is_object() && text::truthy(records::field(out.envelope, "ok")))) {
      out.extracted = q(error_text ? error_text(out.envelope) : std::string("请求失败"));
    }
    return out;
  };
  // The outcome goes to the UI thread; a dialog closed meanwhile drops it.
  auto done = [this, on_success = std::move(on_success)](const Outcome& out) {
    if (out.raised) {
      leave_busy(out.failure);
    } else if (!out.extracted.isEmpty()) {
      leave_busy(out.extracted);
    } else if (on_success) {
      on_success(out.envelope);
    }
  };
  // When no job starts, done does not run either, so both branches undo the busy state here.
  if (!calls_.pool) {
    leave_busy(error_prefix + QStringLiteral("服务未配置"));
  } else if (!run_for(*calls_.pool, this, "账户请求", std::move(work), std::move(done))) {
    leave_busy(error_prefix + q(kWorkPoolBusy));
  }
}

// --- CodeCountdown ----------------------------------------------------------------

CodeCountdown::CodeCountdown(QPushButton* button, QString format, QObject* parent)
    : QObject(parent), button_(button), format_(std::move(format)), timer_(new QTimer(this)) {
  // Single shot: tick() restarts it for each further second, so it stops by itself when the count
  // is used up.
  timer_->setSingleShot(true);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, [this] { tick(); });
}

void CodeCountdown::start() {
  countdown_ = CODE_COOLDOWN;
  ticking_ = true;
  button_->setEnabled(false);
  tick();
}

// Shows the count, then lowers it and waits a second: the button reads 60 down to 1, and the tick
// that finds 0 restores it, 60 seconds after start(). During the last second countdown_ is already
// 0, and ticking_ is what keeps running() true.
void CodeCountdown::tick() {
  if (countdown_ <= 0) {
    ticking_ = false;
    button_->setEnabled(true);
    button_->setText(QStringLiteral("发送验证码"));
    return;
  }
  button_->setText(format_.arg(countdown_));
  --countdown_;
  timer_->start();
}

// --- LoginDialog ------------------------------------------------------------------

LoginDialog::LoginDialog(QWidget* owner, AccountCalls calls, Success on_success, std::function<void()> on_closing)
    : AuthDialog(owner, std::move(calls), QStringLiteral("登录"), 420, 380),
      on_success_(std::move(on_success)),
      on_closing_(std::move(on_closing)) {
  setObjectName("LoginDialog");
  add_header(QStringLiteral("欢迎使用"), 22, QStringLiteral("请输入账号密码登录"));
  user_ = add_entry(QStringLiteral("用户名:"), 240, false, "username");
  password_ = add_entry(QStringLiteral("密码:"), 240, true, "password");
  auto* code_row = new QWidget;
  auto* h = new QHBoxLayout(code_row);
  h->setContentsMargins(0, 0, 0, 0);
  code_ = new QLineEdit;
  code_->setObjectName("code");
  code_->setFixedWidth(130);
  send_ = make_action(QStringLiteral("发送验证码"), "#1F6AA5", "send_code");
  send_->setFixedWidth(100);
  h->addWidget(code_);
  h->addWidget(send_);
  h->addStretch(1);
  form_->addRow(QStringLiteral("验证码:"), code_row);
  layout_->addWidget(status_);
  login_ = make_action(QStringLiteral("登录"), "#1F6AA5", "login");
  layout_->addWidget(login_);
  auto* links = new QHBoxLayout;
  register_ = new QPushButton(QStringLiteral("注册"));
  register_->setObjectName("register_link");
  style_button(register_, "transparent", "#2A2A2A", "#5FB3FF");
  forgot_ = new QPushButton(QStringLiteral("忘记密码？"));
  forgot_->setObjectName("forgot_link");
  style_button(forgot_, "transparent", "#2A2A2A", "#FF8888");
  QFont f = forgot_->font();
  f.setPointSize(11);
  forgot_->setFont(f);
  links->addWidget(register_);
  links->addStretch(1);
  links->addWidget(forgot_);
  layout_->addLayout(links);
  countdown_ = new CodeCountdown(send_, QStringLiteral("重新发送(%1s)"), this);

  connect(send_, &QPushButton::clicked, this, [this] { send_code(); });
  connect(login_, &QPushButton::clicked, this, [this] { sign_in(); });
  // Enter follows the order of the steps: in the password field it asks for a code, in the code
  // field it signs in.
  connect(password_, &QLineEdit::returnPressed, this, [this] { send_code(); });
  connect(code_, &QLineEdit::returnPressed, this, [this] { sign_in(); });
  connect(register_, &QPushButton::clicked, this, [this] { open_register(); });
  connect(forgot_, &QPushButton::clicked, this, [this] { open_reset(); });
  user_->setFocus();
}

// A running countdown keeps its hold on send_: a sign-in that fails 20 seconds after a code was
// sent unlocks login_ and register_, but the send button waits for tick().
void LoginDialog::set_busy_controls(bool busy) {
  login_->setEnabled(!busy);
  register_->setEnabled(!busy);
  if (!countdown_->running()) send_->setEnabled(!busy);
}

// Needs the password as well as the name, unlike the reset dialog's code request. The cooldown
// starts only after success, so a failed request can be repeated at once.
void LoginDialog::send_code() {
  if (is_busy()) return;
  const std::string user = trimmed(user_), password = exact(password_);
  if (user.empty() || password.empty()) return set_status(QStringLiteral("请先输入用户名和密码。"));
  // Copied out of calls_ so that the worker closure does not reach into the dialog.
  auto call = calls_.send_login_code;
  run_call(QStringLiteral("正在发送验证码…"), [call, user, password] { return call(user, password); },
           QStringLiteral("发送失败："), [this](const Json&) {
             leave_busy(QStringLiteral("验证码已发送，请查收邮箱。"));
             countdown_->start();
           });
}

void LoginDialog::sign_in() {
  if (is_busy()) return;
  // The values are taken once, here; the session later gets the same name that was sent, even if
  // the field was edited during the call.
  const std::string user = trimmed(user_), password = exact(password_), code = trimmed(code_);
  if (user.empty() || password.empty()) return set_status(QStringLiteral("请输入用户名和密码。"));
  if (code.empty()) return set_status(QStringLiteral("请先获取验证码并输入。"));
  auto call = calls_.login;
  run_call(QStringLiteral("正在登录…"), [call, user, password, code] { return call(user, password, code); },
           QStringLiteral("登录异常："), [this, user](const Json& envelope) {
             // Set before the callback and accept(), so that a close event arriving from either
             // does not run on_closing_.
             completed_ = true;
             // The account is already signed in, so an exception from the callback must not keep
             // accept() from running. The callback must not delete this dialog directly, because
             // accept() is still to come.
             if (on_success_) {
               try {
                 on_success_(LoginSession{user, envelope});
               } catch (...) {
                 ignore_exception("登录成功后的窗口更新");
               }
             }
             accept();
           });
}

// The new dialog is this one's child, so it cannot outlive the `this` its callback holds. After a
// registration the new name is filled in and the password field is cleared and focused for typing.
void LoginDialog::open_register() {
  auto* d = new RegisterDialog(this, calls_, q(trimmed(user_)), [this](const std::string& name) {
    user_->setText(q(name));
    password_->clear();
    password_->setFocus();
  });
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->show();
}

void LoginDialog::open_reset() {
  auto* d = new ResetPasswordDialog(this, calls_);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->show();
}

// The callback runs last, after the base class has handled the event, and only when no sign-in has
// completed.
void LoginDialog::closeEvent(QCloseEvent* event) {
  QDialog::closeEvent(event);
  // Closing the sign-in window from its title bar ends the program.
  if (!completed_ && on_closing_) on_closing_();
}

// --- RegisterDialog ---------------------------------------------------------------

RegisterDialog::RegisterDialog(QWidget* parent, AccountCalls calls, const QString& prefilled_user,
                               std::function<void(const std::string&)> on_registered)
    : AuthDialog(parent, std::move(calls), QStringLiteral("注册"), 420, 460), on_registered_(std::move(on_registered)) {
  setObjectName("RegisterDialog");
  add_header(QStringLiteral("创建企业账号"), 20);
  tenant_ = add_entry(QStringLiteral("企业名称:"), 240, false, "tenant");
  user_ = add_entry(QStringLiteral("管理员账号:"), 240, false, "username");
  user_->setText(prefilled_user);
  email_ = add_entry(QStringLiteral("邮箱:"), 240, false, "email");
  password_ = add_entry(QStringLiteral("密码:"), 240, true, "password");
  confirm_ = add_entry(QStringLiteral("确认密码:"), 240, true, "confirm");
  std::tie(ok_, cancel_) = add_action_row(QStringLiteral("注册"));
  connect(ok_, &QPushButton::clicked, this, [this] { submit(); });
  tenant_->setFocus();
}

// An Enter that reaches the dialog submits and goes no further; the base class would click the
// default button with it. Other keys, such as Escape, keep their usual effect.
void RegisterDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    submit();
    return;
  }
  QDialog::keyPressEvent(event);
}

void RegisterDialog::set_busy_controls(bool busy) {
  ok_->setEnabled(!busy);
  cancel_->setEnabled(!busy);
}

// tenant is the one field that may be empty; it is sent as it is. The checks run from missing
// fields to address form to equal passwords, and the first that fails sets the message and stops
// without a call.
void RegisterDialog::submit() {
  if (is_busy()) return;
  const std::string tenant = trimmed(tenant_), user = trimmed(user_), email = trimmed(email_);
  const std::string password = exact(password_), confirm = exact(confirm_);
  if (user.empty() || password.empty() || email.empty())
    return set_status(QStringLiteral("请输入管理员账号、邮箱和密码。"));
  if (!is_valid_email(email)) return set_status(QStringLiteral("邮箱格式不正确，请重新输入。"));
  if (password != confirm) return set_status(QStringLiteral("两次密码不一致，请重新输入。"));
  auto call = calls_.register_account;
  run_call(QStringLiteral("正在注册，请稍候…"),
           [call, user, password, email, tenant] { return call(user, password, email, tenant); },
           QStringLiteral("注册异常："), [this, user](const Json&) {
             // close_with_info() is not used here, as the sign-in form has to be updated between
             // showing the box and closing.
             _show_info(parentWidget(), QStringLiteral("注册成功"), QStringLiteral("注册成功，请返回登录。"));
             if (on_registered_) {
               try {
                 on_registered_(user);
               } catch (...) {
                 ignore_exception("注册成功后的登录框更新");
               }
             }
             close();
           });
}

// --- ResetPasswordDialog ----------------------------------------------------------

ResetPasswordDialog::ResetPasswordDialog(QWidget* parent, AccountCalls calls)
    : AuthDialog(parent, std::move(calls), QStringLiteral("忘记密码"), 400, 370) {
  setObjectName("ResetPasswordDialog");
  add_header(QStringLiteral("重置密码"), 18);
  user_ = add_entry(QStringLiteral("用户名:"), 220, false, "username");
  auto* code_row = new QWidget;
  auto* h = new QHBoxLayout(code_row);
  h->setContentsMargins(0, 0, 0, 0);
  code_ = new QLineEdit;
  code_->setObjectName("code");
  code_->setFixedWidth(120);
  send_ = make_action(QStringLiteral("发送验证码"), "#1F6AA5", "send_code");
  send_->setFixedWidth(90);
  h->addWidget(code_);
  h->addWidget(send_);
  h->addStretch(1);
  form_->addRow(QStringLiteral("验证码:"), code_row);
  password_ = add_entry(QStringLiteral("新密码:"), 220, true, "password");
  confirm_ = add_entry(QStringLiteral("确认密码:"), 220, true, "confirm");
  // Only the action button is kept; the cancel button is already wired to close() and stays usable
  // during a call.
  ok_ = add_action_row(QStringLiteral("重置")).first;
  countdown_ = new CodeCountdown(send_, QStringLiteral("重发(%1s)"), this);
  connect(send_, &QPushButton::clicked, this, [this] { send_code(); });
  connect(ok_, &QPushButton::clicked, this, [this] { submit(); });
  user_->setFocus();
}

void ResetPasswordDialog::set_busy_controls(bool busy) {
  ok_->setEnabled(!busy);
  if (!countdown_->running()) send_->setEnabled(!busy);
}

void ResetPasswordDialog::send_code() {
  if (is_busy()) return;
  const std::string user = trimmed(user_);
  if (user.empty()) return set_status(QStringLiteral("请输入用户名。"));
  auto call = calls_.send_reset_code;
  run_call(QStringLiteral("正在发送…"), [call, user] { return call(user); }, QStringLiteral("发送失败："),
           [this](const Json&) {
             leave_busy(QStringLiteral("验证码已发送。"));
             countdown_->start();
           });
}

// An empty confirm_ needs no test of its own: with a non-empty password it fails the comparison.
void ResetPasswordDialog::submit() {
  if (is_busy()) return;
  const std::string user = trimmed(user_), code = trimmed(code_);
  const std::string password = exact(password_), confirm = exact(confirm_);
  if (user.empty() || code.empty() || password.empty()) return set_status(QStringLiteral("请填写完整。"));
  if (password != confirm) return set_status(QStringLiteral("两次密码不一致。"));
  auto call = calls_.reset_password;
  // Success closes the dialog without leaving the busy state, so nothing can be submitted a second
  // time on the way out.
  run_call(QStringLiteral("正在重置…"), [call, user, code, password] { return call(user, code, password); },
           QStringLiteral("重置失败："), [this](const Json&) { close_with_info(QStringLiteral("成功"), QStringLiteral("密码已重置，请返回登录。")); });
}

// --- ChangePasswordDialog ---------------------------------------------------------

ChangePasswordDialog::ChangePasswordDialog(QWidget* parent, AccountCalls calls, std::string token)
    : AuthDialog(parent, std::move(calls), QStringLiteral("修改密码"), 400, 300), token_(std::move(token)) {
  setObjectName("ChangePasswordDialog");
  add_header(QStringLiteral("修改密码"), 18);
  old_ = add_entry(QStringLiteral("原密码:"), 220, true, "old_password");
  password_ = add_entry(QStringLiteral("新密码:"), 220, true, "password");
  confirm_ = add_entry(QStringLiteral("确认密码:"), 220, true, "confirm");
  std::tie(ok_, cancel_) = add_action_row(QStringLiteral("确认修改"));
  connect(ok_, &QPushButton::clicked, this, [this] { submit(); });
  old_->setFocus();
}

// cancel_ stays enabled, so the window can be closed during the call, which does not cancel the
// job already queued.
void ChangePasswordDialog::set_busy_controls(bool busy) { ok_->setEnabled(!busy); }

void ChangePasswordDialog::submit() {
  if (is_busy()) return;
  const std::string old_pw = exact(old_), password = exact(password_), confirm = exact(confirm_);
  if (old_pw.empty() || password.empty()) return set_status(QStringLiteral("请填写所有密码。"));
  if (password != confirm) return set_status(QStringLiteral("两次新密码不一致。"));
  auto call = calls_.change_password;
  // The closure gets its own copy of the token: reading token_ from the worker would touch the
  // dialog.
  const std::string token = token_;
  run_call(QStringLiteral("正在修改…"), [call, old_pw, password, token] { return call(old_pw, password, token); },
           QStringLiteral("修改失败："), [this](const Json&) { close_with_info(QStringLiteral("成功"), QStringLiteral("密码修改成功，下次登录请使用新密码。")); });
}

// --- AddEmployeeDialog ------------------------------------------------------------

AddEmployeeDialog::AddEmployeeDialog(QWidget* parent, AccountCalls calls, std::string token)
    : AuthDialog(parent, std::move(calls), QStringLiteral("添加员工"), 400, 420), token_(std::move(token)) {
  setObjectName("AddEmployeeDialog");
  add_header(QStringLiteral("添加企业员工"), 18);
  user_ = add_entry(QStringLiteral("用户名:"), 220, false, "username");
  email_ = add_entry(QStringLiteral("邮箱:"), 220, false, "email");
  password_ = add_entry(QStringLiteral("密码:"), 220, true, "password");
  confirm_ = add_entry(QStringLiteral("确认密码:"), 220, true, "confirm");
  std::tie(ok_, cancel_) = add_action_row(QStringLiteral("添加"));
  connect(ok_, &QPushButton::clicked, this, [this] { submit(); });
  user_->setFocus();
}

void AddEmployeeDialog::set_busy_controls(bool busy) {
  ok_->setEnabled(!busy);
  cancel_->setEnabled(!busy);
}

// Compares the passwords before the address form, the reverse of RegisterDialog, so with both
// wrong the password message shows.
void AddEmployeeDialog::submit() {
  if (is_busy()) return;
  const std::string user = trimmed(user_), email = trimmed(email_);
  const std::string password = exact(password_), confirm = exact(confirm_);
  if (user.empty() || password.empty() || email.empty()) return set_status(QStringLiteral("请填写完整信息。"));
  if (password != confirm) return set_status(QStringLiteral("两次密码不一致。"));
  if (!is_valid_email(email)) return set_status(QStringLiteral("邮箱格式不正确。"));
  auto call = calls_.add_employee;
  const std::string token = token_;
  run_call(QStringLiteral("正在添加…"), [call, user, password, email, token] { return call(user, password, email, token); },
           QStringLiteral("添加失败："), [this](const Json&) { close_with_info(QStringLiteral("成功"), QStringLiteral("员工添加成功。")); });
}

}  // namespace zelvo::gui
