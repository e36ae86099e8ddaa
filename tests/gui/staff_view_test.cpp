// The staff view against the real zelvo-service: the employee list, adding, changing and
// deleting an employee as the company's administrator.
#include "gui/qt_app.hpp"
#include "gui/team_console.hpp"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace std::chrono_literals;
using test::Console;
using test::ui_wait;

namespace {

const Json* employee(const Json& list, const std::string& user) {
  for (const Json& e : list)
    if (e.value("username", "") == user) return &e;
  return nullptr;
}

QStringList row_texts(gui::StaffView& v, const std::string& user) {
  for (QWidget* row : v.findChildren<QWidget*>("staff_row")) {
    QStringList texts;
    for (QLabel* l : row->findChildren<QLabel*>()) texts << l->text();
    if (texts.contains(QString::fromStdString(user))) return texts;
  }
  return {};
}

TEST(StaffView, ListsAddsChangesAndDeletesEmployees) {
  test::qt_app();
  agent_test::Service s;
  const std::string admin = s.admin("manager", "星河贸易");
  s.employee("carol", admin);
  Console boss(s, "manager", admin, true, "manager-pc");
  gui::StaffView& v = boss.staff();
  std::vector<std::pair<QString, QString>> messages;
  bool answer = false;
  v.set_prompts({.message = [&](gui::TeamPrompts::Kind, const QString& title,
                                const QString& text) { messages.emplace_back(title, text); },
                 .ask = [&](const QString&, const QString& text) {
                   messages.emplace_back("ask", text);
                   return answer;
                 }});

  boss.click(boss.window.get(), "btn_staff");
  EXPECT_EQ(boss.window->current_frame(), "staff");
  ASSERT_TRUE(ui_wait([&] { return employee(v.employees(), "carol") != nullptr; })) << s.console();
  QStringList carol = row_texts(v, "carol");
  ASSERT_FALSE(carol.isEmpty());
  EXPECT_TRUE(carol.contains("carol@example.com"));
  EXPECT_TRUE(carol.contains("启用"));
  // The creation time shows as its date.
  const std::string created = employee(v.employees(), "carol")->value("createdOnUtc", "");
  EXPECT_TRUE(carol.contains(QString::fromStdString(created.substr(0, 10)))) << carol.join("|").toStdString();

  // An incomplete form warns and sends nothing.
  v.user_edit()->setText("dave");
  v.email_edit()->setText("dave@example.com");
  v.add_employee();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (std::pair<QString, QString>{"提示", "请完整填写用户名、邮箱和密码"}));
  // Complete: the entries are cleared and the list shows the new employee.
  v.password_edit()->setText("pass-dave");
  v.add_employee();
  ASSERT_TRUE(ui_wait([&] { return employee(v.employees(), "dave") != nullptr; })) << s.console();
  EXPECT_TRUE(v.user_edit()->text().isEmpty());
  EXPECT_TRUE(v.password_edit()->text().isEmpty());
  EXPECT_EQ(s.sign_in("dave").empty(), false);  // the account works

  // The same name again: the service's refusal is shown.
  messages.clear();
  v.user_edit()->setText("dave");
  v.email_edit()->setText("d2@example.com");
  v.password_edit()->setText("x");
  v.add_employee();
  ASSERT_TRUE(ui_wait([&] { return !messages.empty(); }));
  EXPECT_EQ(messages[0].first, "错误");
  EXPECT_FALSE(messages[0].second.isEmpty());

  // Changing the e-mail: both entries empty does nothing; otherwise saved and the dialog closes.
  const long long dave_id = employee(v.employees(), "dave")->value("id", 0LL);
  v.open_edit_dialog(dave_id);
  QPointer<QDialog> dialog = v.edit_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "修改员工");
  boss.click(dialog, "edit_save");
  QTest::qWait(300);
  EXPECT_TRUE(dialog && dialog->isVisible());
  dialog->findChild<QLineEdit*>("edit_email")->setText("dave@new.example.com");
  boss.click(dialog, "edit_save");
  ASSERT_TRUE(ui_wait([&] { return !dialog; }));
  ASSERT_TRUE(ui_wait([&] { return employee(v.employees(), "dave")->value("email", "") == "dave@new.example.com"; }));
  EXPECT_TRUE(row_texts(v, "dave").contains("dave@new.example.com"));

  // Deleting asks first; "no" keeps the employee, "yes" removes it.
  messages.clear();
  v.delete_employee(dave_id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (std::pair<QString, QString>{"ask", "确认删除该员工？"}));
  QTest::qWait(300);
  EXPECT_NE(employee(v.employees(), "dave"), nullptr);
  answer = true;
  v.delete_employee(dave_id);
  ASSERT_TRUE(ui_wait([&] { return employee(v.employees(), "dave") == nullptr; }));
  EXPECT_TRUE(row_texts(v, "dave").isEmpty());
  EXPECT_FALSE(row_texts(v, "carol").isEmpty());
}

}  // namespace
