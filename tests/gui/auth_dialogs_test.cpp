// Rule texts, busy state and hand-over of the sign-in dialogs. The account calls here
// are stand-ins that answer at once or on a signal; the real calls against
// zelvo-service are covered by the service tests.
#include "gui/auth_dialogs.hpp"

#include "gui/background.hpp"
#include "gui/qt_app.hpp"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace zelvo;
using gui::AccountCalls;

namespace {

Json ok_envelope(Json data = Json::object()) { return Json{{"ok", true}, {"status", 200}, {"data", data}}; }
Json failed(const std::string& message) {
  return Json{{"ok", false}, {"status", 400}, {"data", {{"message", message}}}, {"error", nullptr}};
}

// The calls run on a pool of the test's own, posting to the Qt thread as the window's does.
WorkPool& pool() {
  // Built on first use and kept until the program ends, so it outlives the dialogs of the tests
  // that share it.
  static WorkPool p(WorkPool::Options{}, gui::qt_ui_queue());
  return p;
}

AccountCalls base_calls() {
  AccountCalls c;
  c.pool = &pool();
  c.error_text = [](const Json& e) { return e["data"]["message"].get<std::string>(); };
  return c;
}

// Tests the condition ms / 10 times with 10 ms of event loop after each miss, 300 rounds by
// default, then once more so that a change during the last wait still counts. With ms under 10 it
// is tested once, without waiting.
bool wait_until(const std::function<bool()>& pred, int ms = 3000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    QTest::qWait(10);
  }
  return pred();
}

}  // namespace

TEST(EmailRule, Cases) {
  // Blanks around the address are dropped but one inside fails; there must be exactly one @ with
  // text before it, and a dot in the domain with text on both sides. Doubled dots pass, as in
  // x@y..z.
  const std::pair<const char*, bool> cases[] = {
      {"a@b.c", true},      {"  boss@corp.com.cn ", true}, {"x@y..z", true},  {"a.b@c.d", true},
      {"a@bc", false},      {"@b.c", false},               {"a@@b.c", false}, {"a@b@c.d", false},
      {"a b@c.d", false},   {"a@b.", false},               {"a@.c", false},    {"", false},
      {"名字@公司.中国", true},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(gui::is_valid_email(s), want) << s;
}

TEST(LoginDialog, RulesAreCheckedBeforeAnyRequest) {
  test::qt_app();
  std::atomic<int> requests{0};
  AccountCalls calls = base_calls();
  // The comma operator counts the request, then returns the envelope. The counter is atomic
  // because the calls run on pool threads.
  calls.send_login_code = [&](auto&&...) { return ++requests, ok_envelope(); };
  calls.login = [&](auto&&...) { return ++requests, ok_envelope(); };
  gui::LoginDialog d(nullptr, calls, nullptr, nullptr);
  d.send_code();
  EXPECT_EQ(d.status_text(), "请先输入用户名和密码。");
  d.user_edit()->setText("  zhang ");
  d.password_edit()->setText("pw");
  d.sign_in();
  EXPECT_EQ(d.status_text(), "请先获取验证码并输入。");
  EXPECT_EQ(requests.load(), 0);
}

TEST(LoginDialog, CodeCountdownSurvivesAFailedSignIn) {
  test::qt_app();
  AccountCalls calls = base_calls();
  std::string sent_user;
  calls.send_login_code = [&](const std::string& u, const std::string&) { return sent_user = u, ok_envelope(); };
  calls.login = [](auto&&...) { return failed("验证码错误"); };
  gui::LoginDialog d(nullptr, calls, nullptr, nullptr);
  d.user_edit()->setText("  zhang ");
  d.password_edit()->setText(" pw ");
  QTest::keyClick(d.password_edit(), Qt::Key_Return);  // Return in the password entry sends a code
  ASSERT_TRUE(wait_until([&] { return d.status_text() == "验证码已发送，请查收邮箱。"; }));
  EXPECT_EQ(sent_user, "zhang");
  EXPECT_FALSE(d.send_button()->isEnabled());
  EXPECT_EQ(d.send_button()->text(), "重新发送(60s)");
  d.code_edit()->setText("123456");
  QTest::keyClick(d.code_edit(), Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return d.status_text() == "验证码错误"; }));
  EXPECT_TRUE(d.login_button()->isEnabled());
  EXPECT_FALSE(d.send_button()->isEnabled());
  // Just over one second, enough for one step of the countdown from 60 to 59.
  QTest::qWait(1100);
  EXPECT_EQ(d.send_button()->text(), "重新发送(59s)");
}

TEST(LoginDialog, BusyStateAndSuccessHandOver) {
  test::qt_app();
  std::promise<void> release;
  // Shared because the lambda captures it by copy, which a plain future does not allow.
  auto released = release.get_future().share();
  AccountCalls calls = base_calls();
  calls.login = [released](const std::string&, const std::string& password, const std::string& code) {
    released.wait();
    return ok_envelope({{"token", "tok-" + password + code}, {"isTenantAdmin", true}});
  };
  std::vector<gui::LoginSession> sessions;
  int closings = 0;
  auto* d = new gui::LoginDialog(nullptr, calls, [&](const gui::LoginSession& s) { sessions.push_back(s); },
                                 [&] { ++closings; });
  d->show();
  d->user_edit()->setText(" li ");
  d->password_edit()->setText(" p ");
  d->code_edit()->setText(" 654321 ");
  QTest::mouseClick(d->login_button(), Qt::LeftButton);
  // The call is held until release.set_value(), so the busy checks cannot race with its answer.
  EXPECT_EQ(d->status_text(), "正在登录…");
  EXPECT_FALSE(d->login_button()->isEnabled());
  EXPECT_FALSE(d->register_link()->isEnabled());
  EXPECT_FALSE(d->send_button()->isEnabled());
  EXPECT_TRUE(d->findChild<QPushButton*>("forgot_link")->isEnabled());
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return !sessions.empty(); }));
  EXPECT_EQ(sessions[0].username, "li");
  EXPECT_EQ(sessions[0].token(), "tok- p 654321");  // passwords as typed, codes trimmed
  EXPECT_EQ(sessions[0].result["data"]["isTenantAdmin"], true);
  EXPECT_FALSE(d->isVisible());
  // Success hides the dialog without running the closing callback, which closing it from the title
  // bar does.
  EXPECT_EQ(closings, 0);
  delete d;
}

TEST(LoginDialog, ClosingFromTheTitleBarEndsTheProgram) {
  test::qt_app();
  int closings = 0;
  gui::LoginDialog d(nullptr, base_calls(), nullptr, [&] { ++closings; });
  d.show();
  d.close();
  EXPECT_EQ(closings, 1);
}

TEST(LoginDialog, RaisedErrorsShowThePrefix) {
  test::qt_app();
  AccountCalls calls = base_calls();
  // The lambda only throws, so without the stated return type it would be deduced as void and not
  // fit a call that returns Json.
  calls.send_login_code = [](auto&&...) -> Json { throw std::runtime_error("接口未配置"); };
  gui::LoginDialog d(nullptr, calls, nullptr, nullptr);
  d.user_edit()->setText("u");
  d.password_edit()->setText("p");
  d.send_code();
  ASSERT_TRUE(wait_until([&] { return d.status_text() == "发送失败：接口未配置"; }));
  EXPECT_TRUE(d.send_button()->isEnabled());
}

TEST(RegisterDialog, RuleOrderDiffersFromAddEmployee) {
  test::qt_app();
  gui::RegisterDialog reg(nullptr, base_calls(), "boss", nullptr);
  EXPECT_EQ(reg.user_edit()->text(), "boss");
  // Address and passwords are wrong together, so the message shows which rule is tested first: the
  // address here, the matching passwords in AddEmployeeDialog.
  reg.email_edit()->setText("not-an-email");
  reg.password_edit()->setText("a");
  reg.confirm_edit()->setText("b");
  reg.submit();
  EXPECT_EQ(reg.status_text(), "邮箱格式不正确，请重新输入。");

  gui::AddEmployeeDialog add(nullptr, base_calls(), "tok");
  add.user_->setText("boss");
  add.email_->setText("not-an-email");
  add.password_->setText("a");
  add.confirm_->setText("b");
  add.submit();
  EXPECT_EQ(add.status_text(), "两次密码不一致。");
  add.confirm_->setText("a");
  add.submit();
  EXPECT_EQ(add.status_text(), "邮箱格式不正确。");
}

TEST(RegisterDialog, SuccessFillsTheSignInDialog) {
  test::qt_app();
  AccountCalls calls = base_calls();
  Json sent;
  calls.register_account = [&](const std::string& u, const std::string& p, const std::string& e,
                               const std::string& t) {
    // Four strings in braces make a JSON array, compared as a whole below: name and address
    // trimmed, the password with its trailing blank, and an empty fourth argument.
    sent = Json{u, p, e, t};
    return ok_envelope();
  };
  gui::LoginDialog login(nullptr, calls, nullptr, nullptr);
  login.show();
  login.user_edit()->setText(" newboss ");
  login.password_edit()->setText("old");
  login.open_register();
  auto* reg = login.findChild<gui::RegisterDialog*>();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->user_edit()->text(), "newboss");
  reg->user_edit()->setText(" admin1 ");
  reg->email_edit()->setText(" a@b.cn ");
  reg->password_edit()->setText("secret ");
  reg->confirm_edit()->setText("secret ");
  QTest::keyClick(reg, Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return login.user_edit()->text() == "admin1"; }));
  EXPECT_EQ(sent, Json({"admin1", "secret ", "a@b.cn", ""}));
  EXPECT_EQ(login.password_edit()->text(), "");
  QLabel* info = nullptr;
  // topLevelWidgets also lists hidden windows, so the visibility test is needed to accept only a
  // box on screen.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "info" && w->isVisible()) info = w->findChild<QLabel*>("info_message");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->text(), "注册成功，请返回登录。");
}

TEST(ChangePasswordDialog, CancelStaysUsableWhileBusy) {
  test::qt_app();
  std::promise<void> release;
  auto released = release.get_future().share();
  AccountCalls calls = base_calls();
  std::string got_token;
  calls.change_password = [&, released](const std::string&, const std::string&, const std::string& token) {
    released.wait();
    got_token = token;
    return failed("原密码错误");
  };
  gui::ChangePasswordDialog d(nullptr, calls, "bearer-1");
  // Only the new password is filled, so the missing-field rule answers; with o, n and x in place
  // the mismatch rule is reached.
  d.password_->setText("n");
  d.submit();
  EXPECT_EQ(d.status_text(), "请填写所有密码。");
  d.old_->setText("o");
  d.confirm_->setText("x");
  d.submit();
  EXPECT_EQ(d.status_text(), "两次新密码不一致。");
  d.confirm_->setText("n");
  d.submit();
  // The third submit passes both rules and its call is held, so the dialog is busy here.
  EXPECT_FALSE(d.ok_->isEnabled());
  EXPECT_TRUE(d.cancel_->isEnabled());
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return d.status_text() == "原密码错误"; }));
  EXPECT_EQ(got_token, "bearer-1");
  EXPECT_TRUE(d.ok_->isEnabled());
}
