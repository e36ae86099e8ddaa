/*
 * Shows the employee accounts: a form for adding one above a scrolled list whose rows can change
 * or delete an account. refresh stores the token and calls load; an answer holding an array goes
 * to render, which redraws the whole list. Adding, editing and deleting leave the rows alone and
 * call load after a success, so what is shown comes from the service. Each job works on copies of
 * the callable, the token and the typed texts, and its result handler reaches the view through a
 * QPointer, because the view may be gone by then.
 */
#include "gui/staff_view.hpp"

#include "core/ignored.hpp"
#include "core/records.hpp"
#include "core/team_forms.hpp"
#include "core/text.hpp"
#include "gui/auth_dialogs.hpp"
#include "gui/gui_style.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zelvo::gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The style is bound to the object name, so the background and the radius stay on this widget and
// are not inherited by the labels and entries inside it. The widget has no parent yet: the caller
// has to place it.
QWidget* panel(const char* name, const QString& background, int radius) {
  auto* w = new QWidget;
  w->setObjectName(name);
  w->setAttribute(Qt::WA_StyledBackground, true);
  w->setStyleSheet(QStringLiteral("#%1 { background-color: %2; border-radius: %3px; }").arg(name, background).arg(radius));
  return w;
}

// The columns of the list: minimum width (0: stretching) and the header text.
struct Column {
  int min_width;
  const char* title;
};
// The index here is the column number render passes to add_cell, for the header and the rows
// alike. A new or moved column needs the same change there, including the header loop's count of
// six.
constexpr Column kColumns[] = {{60, "ID"},   {0, "用户名"},    {0, "邮箱"},
                               {60, "状态"}, {140, "创建时间"}, {120, "操作"}};

// Every row is a layout of its own, so nothing but equal sizing lines the columns up. A stretching
// cell ignores the width of its text; otherwise a long e-mail would widen its column in that one
// row and shift it against the header.
void add_cell(QHBoxLayout* row, QWidget* w, int column) {
  if (kColumns[column].min_width > 0) {
    w->setMinimumWidth(kColumns[column].min_width);
    row->addWidget(w, 0);
  } else {
    w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(w, 1);
  }
}

}  // namespace

StaffView::StaffView(AppContext& app, QWidget* parent) : QWidget(parent), app_(app), worker_(app) {
  setObjectName("staff_view");
  prompts_.message = [this](TeamPrompts::Kind kind, const QString& title, const QString& text) {
    if (kind == TeamPrompts::Kind::warning)
      QMessageBox::warning(this, title, text);
    else
      QMessageBox::critical(this, title, text);
  };
  // Blocks until answered, and only Yes gives true; closing the box counts as No.
  prompts_.ask = [this](const QString& title, const QString& text) {
    return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };

  auto* v = new QVBoxLayout(this);
  // The window may be narrowed below this view's natural width (the assistant's compact
  // mode): the view then clips instead of holding the window wide.
  v->setSizeConstraint(QLayout::SetNoConstraint);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  v->setContentsMargins(20, 10, 20, 10);
  v->setSpacing(10);
  v->addWidget(make_label(QStringLiteral("👥 员工管理"), yahei(20, true), "#FFD700"));

  QWidget* add = panel("staff_add_panel", "#1A1A2E", 8);
  auto* av = new QVBoxLayout(add);
  av->setContentsMargins(12, 10, 12, 12);
  av->addWidget(make_label(QStringLiteral("添加员工"), yahei(13, true), "#A294FB"));
  auto* row = new QHBoxLayout;
  auto entry = [&](const QString& placeholder, int width, const char* name) {
    auto* e = new QLineEdit;
    e->setObjectName(name);
    e->setPlaceholderText(placeholder);
    e->setFixedWidth(width);
    e->setFont(yahei(11));
    row->addWidget(e);
    return e;
  };
  user_ = entry(QStringLiteral("用户名"), 120, "staff_user");
  email_ = entry(QStringLiteral("邮箱"), 180, "staff_email");
  password_ = entry(QStringLiteral("密码"), 120, "staff_password");
  password_->setEchoMode(QLineEdit::Password);
  auto* add_button = new QPushButton(QStringLiteral("新增"));
  add_button->setObjectName("staff_add");
  add_button->setFixedWidth(60);
  add_button->setFont(yahei(11, true));
  style_button(add_button, "green");
  connect(add_button, &QPushButton::clicked, this, [this] { add_employee(); });
  row->addWidget(add_button);
  row->addStretch(1);
  av->addLayout(row);
  v->addWidget(add);

  v->addWidget(make_label(QStringLiteral("员工列表"), yahei(13, true), "#A294FB"));
  auto* scroll = new QScrollArea;
  scroll->setObjectName("staff_list_scroll");
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet("#staff_list_scroll { background-color: #1A1A2E; border: none; border-radius: 8px; }");
  list_ = panel("staff_list", "#1A1A2E", 8);
  list_layout_ = new QVBoxLayout(list_);
  list_layout_->setContentsMargins(8, 8, 8, 8);
  list_layout_->setSpacing(4);
  list_layout_->setAlignment(Qt::AlignTop);
  // Stays until the first render. Until then load can write a failure into it; afterwards loading_
  // is null.
  loading_ = make_label(QStringLiteral("加载中..."), yahei(12), "#888888");
  loading_->setObjectName("staff_loading");
  list_layout_->addWidget(loading_);
  scroll->setWidget(list_);
  v->addWidget(scroll, 1);
}

StaffView::~StaffView() = default;

// Replaces only the prompts that are set; an empty one leaves the present prompt, at first the
// message box, in use.
void StaffView::set_prompts(TeamPrompts prompts) {
  if (prompts.message) prompts_.message = std::move(prompts.message);
  if (prompts.ask) prompts_.ask = std::move(prompts.ask);
}

// An exception thrown while scheduling ends here, so the caller is not told when fn could not be
// queued.
void StaffView::after_safe(std::function<void()> fn) {
  try {
    app_.after(0, std::move(fn));
  } catch (...) {
    ignore_exception("界面调度");
  }
}

void StaffView::show_message(TeamPrompts::Kind kind, const QString& title, const QString& text) {
  if (prompts_.message) prompts_.message(kind, title, text);
}

// A call that threw has its own error text; otherwise the reason is read from the answer's
// envelope, with a fixed text when no error_text callable is set.
QString StaffView::envelope_error(const CallOutcome& out) const {
  if (out.raised) return q(out.error);
  return q(calls_.error_text ? calls_.error_text(out.envelope) : std::string("请求失败"));
}

void StaffView::refresh(const std::string& token) {
  token_ = token;
  load();
}

// The callable and the token are copied before the job starts, so the job never reads members of
// the view, and a later refresh with another token does not affect a call under way.
void StaffView::load() {
  auto call = calls_.list_employees;
  const std::string token = token_;
  QPointer<StaffView> self(this);
  worker_.run([call, token] { return call(token); },
              [self](const CallOutcome& out) {
                if (!self) return;
                const Json& data = records::field(out.envelope, "data");
                // Only an array counts as a list. With any other answer the rows already shown
                // stay as they are, and the reason is written only while the loading label is
                // still there.
                if (!out.raised && data.is_array()) {
                  self->employees_ = data;
                  self->render();
                } else if (!self->shown_list_ && self->loading_) {
                  // Nothing shown yet: say why instead of "加载中..." for ever.
                  self->loading_->setText(QStringLiteral("加载失败: %1").arg(self->envelope_error(out)));
                }
              });
}

void StaffView::render() {
  clear_layout(list_layout_);
  // The loading label was part of the cleared layout, so the pointer is dropped with it; together
  // with shown_list_ this keeps a later failure in load from writing to it.
  loading_ = nullptr;
  shown_list_ = true;
  if (employees_.empty()) {
    auto* none = make_label(QStringLiteral("暂无员工"), yahei(13), "#888888");
    none->setObjectName("staff_empty");
    list_layout_->addWidget(none);
    return;
  }
  auto make_row = [](const char* name, const char* background) {
    QWidget* r = panel(name, background, 4);
    auto* h = new QHBoxLayout(r);
    h->setContentsMargins(8, 4, 8, 4);
    return std::pair{r, h};
  };
  auto [header, hh] = make_row("staff_header", "#16213e");
  for (int c = 0; c < 6; ++c) add_cell(hh, make_label(QString::fromUtf8(kColumns[c].title), yahei(11), "#888888"), c);
  list_layout_->addWidget(header);

  for (const Json& e : employees_) {
    const auto r = forms::employee_row(e);
    // A record that employee_row cannot turn into a row is left out, and the others are still
    // drawn.
    if (!r) continue;
    auto [row, h] = make_row("staff_row", "#1E1E2E");
    row->setProperty("employee_id", QVariant::fromValue<qlonglong>(r->id));
    add_cell(h, make_label(QString::number(r->id), yahei(11), "#DCE4EE"), 0);
    add_cell(h, make_label(q(r->username), yahei(11), "#DCE4EE"), 1);
    add_cell(h, make_label(q(r->email), yahei(11), "#DCE4EE"), 2);
    add_cell(h, make_label(r->active ? QStringLiteral("启用") : QStringLiteral("停用"), yahei(11),
                      r->active ? "#4ade80" : "#FF6666"),
             3);
    add_cell(h, make_label(q(r->created), yahei(11), "#888888"), 4);
    auto* ops = new QWidget;
    auto* oh = new QHBoxLayout(ops);
    oh->setContentsMargins(0, 0, 0, 0);
    auto small = [&](const QString& text, const QString& color, const char* name) {
      auto* b = new QPushButton(text);
      b->setObjectName(name);
      // At least 40 × 22, and as large as the text with the button padding needs.
      b->setMinimumSize(40, 22);
      b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      b->setFont(yahei(10));
      style_button(b, color);
      oh->addWidget(b);
      return b;
    };
    // The buttons outlive this pass of the loop, so they capture the plain id by value rather than
    // r or the record.
    const long long id = r->id;
    connect(small(QStringLiteral("改密"), "#2B719E", "staff_edit"), &QPushButton::clicked, this,
            [this, id] { open_edit_dialog(id); });
    connect(small(QStringLiteral("删除"), "#C0392B", "staff_delete"), &QPushButton::clicked, this,
            [this, id] { delete_employee(id); });
    oh->addStretch(1);
    add_cell(h, ops, 5);
    list_layout_->addWidget(row);
  }
}

// Name and e-mail are trimmed before the check, so blanks alone count as missing. The password is
// taken as typed, with its blanks.
void StaffView::add_employee() {
  const std::string user = text::trim(user_->text().toStdString());
  const std::string email = text::trim(email_->text().toStdString());
  const std::string password = password_->text().toStdString();
  if (user.empty() || email.empty() || password.empty()) {
    show_message(TeamPrompts::Kind::warning, QStringLiteral("提示"), QStringLiteral("请完整填写用户名、邮箱和密码"));
    return;
  }
  auto call = calls_.add_employee;
  const std::string token = token_;
  QPointer<StaffView> self(this);
  // The password comes before the e-mail here, unlike in the form. All four arguments are strings,
  // so the compiler would not notice a swap.
  worker_.run([call, user, password, email, token] { return call(user, password, email, token); },
              [self](const CallOutcome& out) {
                if (!self) return;
                if (out.ok()) {
                  // The entries are cleared only after a success; after a failure the typed texts
                  // stay for another try.
                  self->user_->clear();
                  self->email_->clear();
                  self->password_->clear();
                  self->load();
                } else {
                  self->show_message(TeamPrompts::Kind::error, QStringLiteral("错误"), self->envelope_error(out));
                }
              });
}

void StaffView::delete_employee(long long id) {
  // Without an ask prompt nothing is deleted: a missing prompt counts as a refusal.
  if (!prompts_.ask || !prompts_.ask(QStringLiteral("确认"), QStringLiteral("确认删除该员工？"))) return;
  auto call = calls_.delete_employee;
  const std::string token = token_;
  QPointer<StaffView> self(this);
  worker_.run([call, id, token] { return call(id, token); },
              [self](const CallOutcome& out) {
                if (!self) return;
                if (out.ok())
                  self->load();
                else
                  self->show_message(TeamPrompts::Kind::error, QStringLiteral("错误"), self->envelope_error(out));
              });
}

void StaffView::open_edit_dialog(long long id) {
  // At most one edit dialog is tracked. Closing the old one also deletes it, through
  // WA_DeleteOnClose, and the QPointer then turns null by itself.
  if (edit_dialog_) edit_dialog_->close();
  auto* d = new QDialog(this);
  edit_dialog_ = d;
  d->setObjectName("staff_edit_dialog");
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowTitle(QStringLiteral("修改员工"));
  d->setModal(true);
  d->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  _center_window(d, 320, 220);
  auto* v = new QVBoxLayout(d);
  v->setContentsMargins(30, 10, 30, 10);
  v->setSpacing(4);
  v->addWidget(make_label(QStringLiteral("修改密码/邮箱"), ui_font("Microsoft YaHei", 14, true), "#DCE4EE"));
  v->addWidget(make_label(QStringLiteral("邮箱(留空不修改):"), yahei(11), "#DCE4EE"));
  auto* email = new QLineEdit;
  email->setObjectName("edit_email");
  email->setFixedWidth(260);
  v->addWidget(email);
  v->addWidget(make_label(QStringLiteral("新密码(留空不修改):"), yahei(11), "#DCE4EE"));
  auto* password = new QLineEdit;
  password->setObjectName("edit_password");
  password->setEchoMode(QLineEdit::Password);
  password->setFixedWidth(260);
  v->addWidget(password);
  auto* save = new QPushButton(QStringLiteral("保存"));
  save->setObjectName("edit_save");
  style_button(save, "green");
  v->addWidget(save);
  auto* cancel = new QPushButton(QStringLiteral("取消"));
  cancel->setObjectName("edit_cancel");
  style_button(cancel, "#444");
  v->addWidget(cancel);
  connect(cancel, &QPushButton::clicked, d, &QDialog::close);
  // The dialog is the context object, so this connection ends with it and the captured entries,
  // which are its children, are valid whenever the lambda runs.
  connect(save, &QPushButton::clicked, d, [this, d, email, password, id] {
    const std::string new_email = text::trim(email->text().toStdString());
    const std::string new_password = text::trim(password->text().toStdString());
    // An empty text means "leave unchanged". With both empty there is nothing to send and the
    // dialog stays open; with one filled in, the other is passed on empty.
    if (new_email.empty() && new_password.empty()) return;
    auto call = calls_.update_employee;
    const std::string token = token_;
    QPointer<StaffView> self(this);
    // The dialog can be closed while the call runs, so it is guarded apart from the view: the list
    // is still reloaded when only the dialog is gone. After a failure the dialog stays open with
    // its texts.
    QPointer<QDialog> dialog(d);
    worker_.run([call, id, new_email, new_password, token] { return call(id, new_email, new_password, token); },
                [self, dialog](const CallOutcome& out) {
                  if (!self) return;
                  if (out.ok()) {
                    if (dialog) dialog->close();
                    self->load();
                  } else {
                    self->show_message(TeamPrompts::Kind::error, QStringLiteral("错误"), self->envelope_error(out));
                  }
                });
  });
  // Returns at once although the dialog is modal; the outcome arrives through the button handlers.
  d->show();
}

}  // namespace zelvo::gui
