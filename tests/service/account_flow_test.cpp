// Accounts end to end: the client's account calls against the real zelvo-service, codes
// read from its outbox.
#include "account_helpers.hpp"
#include "webapi/webapi_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace zelvo;
using namespace zelvo::webapi;
using zelvo::testing::ServiceProcess;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// GoogleTest builds a new fixture for each test, so each one gets its own ServiceProcess, with
// alice as the only account at the start. Tests may therefore change passwords or use up codes
// without affecting one another.
class AccountFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the first client call, because register_account and the other client functions
    // take no service argument.
    zelvo::testing::use_service(service_);
    const Json reg = register_account("alice", "s3cret-pw", "alice@example.com", "星河贸易");
    ASSERT_EQ(reg["ok"], true) << reg.dump();
  }
  ServiceProcess service_;
};

TEST_F(AccountFlow, RegistrationRefusesDuplicatesAndBadInput) {
  EXPECT_EQ(_extract_error_message(register_account("alice", "another-pw", "a2@example.com")), "用户名已存在");
  // User names are compared without regard to case, so ALICE collides with alice.
  EXPECT_EQ(_extract_error_message(register_account("ALICE", "another-pw", "a2@example.com")), "用户名已存在");
  EXPECT_EQ(_extract_error_message(register_account("carol", "pw-long-enough", "carol@example")), "邮箱格式不正确");
  // Five characters, one short of the minimum of six.
  EXPECT_EQ(_extract_error_message(register_account("carol", "12345", "carol@example.com")), "密码至少需要 6 个字符");
  EXPECT_EQ(_extract_error_message(register_account("", "pw-long-enough", "carol@example.com")),
            "请输入管理员账号、邮箱和密码");
  // no company name: still registered, the tenant name comes back empty
  const Json plain = register_account("dave", "pw-long-enough", "dave@example.com");
  EXPECT_EQ(plain["ok"], true);
  const Json login = zelvo::testing::sign_in(service_, "dave", "pw-long-enough");
  EXPECT_EQ(login["data"]["tenantName"], "");
}

TEST_F(AccountFlow, SignInWithTheMailedCode) {
  EXPECT_EQ(_extract_error_message(send_login_code("alice", "wrong-pw")), "用户名或密码错误");
  EXPECT_EQ(_extract_error_message(send_login_code("nobody", "whatever")), "用户名或密码错误");
  // Codes are mailed only after the password has been accepted, so the two refusals above must
  // leave no mail behind.
  EXPECT_TRUE(service_.mails("login", "alice").empty());

  ASSERT_EQ(send_login_code("alice", "s3cret-pw")["ok"], true);
  const auto mails = service_.mails("login", "alice");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0], HasSubstr("To: alice@example.com"));
  const std::regex six("[0-9]{6}");
  // Counts the separate six-digit matches in the whole mail, headers included. Exactly one may
  // exist, otherwise it would be unclear which number is the code.
  EXPECT_EQ(std::distance(std::sregex_iterator(mails[0].begin(), mails[0].end(), six), std::sregex_iterator()), 1);
  const std::string code = service_.last_code("login", "alice");
  EXPECT_THAT(service_.console(), HasSubstr(code));  // the mail is printed too

  // Codes vary from run to run, so the wrong one is picked to differ from the real one: 000000, or
  // 111111 if the code happens to be 000000. One wrong try must not use up the code, as the
  // sign-in that follows still needs it.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(_extract_error_message(login("alice", "s3cret-pw", wrong)), "验证码错误");
  const Json ok = login("alice", "s3cret-pw", code);
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["data"]["isTenantAdmin"], true);
  EXPECT_EQ(ok["data"]["tenantName"], "星河贸易");
  EXPECT_EQ(ok["data"]["token"].get<std::string>().size(), 64u);
  // a code signs in once
  EXPECT_EQ(_extract_error_message(login("alice", "s3cret-pw", code)), "请先获取验证码");
  // the password never reaches the console or the database file in the clear
  EXPECT_THAT(service_.console(), Not(HasSubstr("s3cret-pw")));
  EXPECT_THAT(zelvo::testing::read_text(service_.data_dir() / "zelvo-service.db"), Not(HasSubstr("s3cret-pw")));
}

TEST_F(AccountFlow, CodeAllowsFewTries) {
  ASSERT_EQ(send_login_code("alice", "s3cret-pw")["ok"], true);
  const std::string code = service_.last_code("login", "alice");
  const std::string wrong = code == "999999" ? "888888" : "999999";
  // Four wrong tries get the plain answer; the fifth gets a different message and discards the
  // code. After that the service answers as if no code had been requested.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(_extract_error_message(login("alice", "s3cret-pw", wrong)), "验证码错误");
  EXPECT_EQ(_extract_error_message(login("alice", "s3cret-pw", wrong)), "验证码错误次数过多，请重新获取");
  // the right code no longer works once the tries are used up
  EXPECT_EQ(_extract_error_message(login("alice", "s3cret-pw", code)), "请先获取验证码");
  // a new code replaces it
  EXPECT_EQ(zelvo::testing::sign_in(service_, "alice", "s3cret-pw")["ok"], true);
}

// Does not use the fixture, because the lifetime has to be in the environment before the service
// process starts.
TEST(AccountCodes, ExpireAfterTheirLifetime) {
  ServiceProcess::Options o;
  o.env = {"ZELVO_SERVICE_CODE_TTL_SECONDS=1"};
  ServiceProcess service(o);
  zelvo::testing::use_service(service);
  ASSERT_EQ(register_account("alice", "s3cret-pw", "alice@example.com")["ok"], true);
  ASSERT_EQ(send_login_code("alice", "s3cret-pw")["ok"], true);
  const std::string code = service.last_code("login", "alice");
  // Two moments 2.2 seconds apart differ by at least 2 even when cut to whole seconds, so the
  // one-second lifetime is over in either way of counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(_extract_error_message(login("alice", "s3cret-pw", code)), "验证码已过期，请重新获取");
  // The mail text states the configured lifetime, so it has to follow the setting.
  EXPECT_THAT(service.mails("login", "alice").back(), HasSubstr("验证码 1 秒内有效"));
}

TEST_F(AccountFlow, SecondSignInKicksTheFirstOut) {
  const std::string first = zelvo::testing::sign_in_token(service_, "alice", "s3cret-pw");
  const std::string second = zelvo::testing::sign_in_token(service_, "alice", "s3cret-pw");
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  // Being kicked out reaches the caller as an exception, not as an envelope with a status. Without
  // FAIL the test would pass silently if the call returned normally.
  try {
    change_password("s3cret-pw", "new-pass-1", first);
    FAIL() << "the first sign-in was not ended";
  } catch (const webapi::KickedOutError& e) {
    EXPECT_EQ(std::string(e.what()), "账号在其他地方登录，已被踢出");
  }
  // the newer sign-in still works
  const Json list = webapi::post_json_token(webapi::service_url("/api/tenant/employees/list"), Json::object(), second);
  EXPECT_EQ(list["ok"], true);
  // an empty or unknown token is refused without kickedOut
  const Json none = webapi::post_json_token(webapi::service_url("/api/tenant/employees/list"), Json::object(), "");
  EXPECT_EQ(none["status"], 401);
  EXPECT_EQ(_extract_error_message(none), "未登录，请先登录");
}

TEST_F(AccountFlow, ChangePassword) {
  const std::string token = zelvo::testing::sign_in_token(service_, "alice", "s3cret-pw");
  // Neither this refusal nor the next may change the password or end the session: the third call
  // succeeds with the same token and the same old password.
  EXPECT_EQ(_extract_error_message(change_password("not-it", "new-pass-1", token)), "原密码错误");
  EXPECT_EQ(_extract_error_message(change_password("s3cret-pw", "short", token)), "密码至少需要 6 个字符");
  EXPECT_EQ(change_password("s3cret-pw", "new-pass-1", token)["ok"], true);
  EXPECT_EQ(_extract_error_message(send_login_code("alice", "s3cret-pw")), "用户名或密码错误");
  EXPECT_EQ(zelvo::testing::sign_in(service_, "alice", "new-pass-1")["ok"], true);
}

TEST_F(AccountFlow, ResetPasswordByMailedCode) {
  // Signs in before the reset so that there is a live session for the reset to end; the token is
  // tried again at the bottom.
  const std::string token = zelvo::testing::sign_in_token(service_, "alice", "s3cret-pw");
  ASSERT_EQ(send_reset_code("alice")["ok"], true);
  const std::string code = service_.last_code("reset", "alice");
  ASSERT_EQ(code.size(), 6u);
  // a sign-in code is not a reset code
  EXPECT_TRUE(service_.mails("login", "alice").size() == 1);
  // A wrong guess leaves the reset code usable, but a successful reset consumes it. Using it again
  // gets the same answer as a wrong code.
  const std::string wrong = code == "123123" ? "321321" : "123123";
  EXPECT_EQ(_extract_error_message(reset_password("alice", wrong, "fresh-pass")), "验证码错误或已过期");
  EXPECT_EQ(reset_password("alice", code, "fresh-pass")["ok"], true);
  EXPECT_EQ(_extract_error_message(reset_password("alice", code, "fresh-pass2")), "验证码错误或已过期");

  // the reset ends the old sign-in (as signed out, not as kicked out)
  const Json old = webapi::post_json_token(webapi::service_url("/api/tenant/employees/list"), Json::object(), token);
  // The call returns a 401 envelope here, whereas a second sign-in makes the client throw
  // KickedOutError. The message also differs from the one for an empty token.
  EXPECT_EQ(old["status"], 401);
  EXPECT_EQ(_extract_error_message(old), "登录已失效，请重新登录");
  EXPECT_EQ(zelvo::testing::sign_in(service_, "alice", "fresh-pass")["ok"], true);
}

TEST_F(AccountFlow, EmployeesForAdministratorsOnly) {
  const std::string admin = zelvo::testing::sign_in_token(service_, "alice", "s3cret-pw");
  auto call = [](const std::string& path, const Json& payload, const std::string& token) {
    return webapi::post_json_token(webapi::service_url(path), payload, token);
  };
  // The refused address must not reserve the name, since the next call adds bob under it.
  EXPECT_EQ(_extract_error_message(add_employee("bob", "bob-pass-1", "bob@", admin)), "邮箱格式不正确");
  const Json added = add_employee("bob", "bob-pass-1", "bob@example.com", admin);
  ASSERT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(_extract_error_message(add_employee("bob", "bob-pass-1", "bob@example.com", admin)), "用户名已存在");

  Json list = call("/api/tenant/employees/list", Json::object(), admin);
  ASSERT_TRUE(list["data"].is_array()) << list.dump();
  // Only the employee is listed; the administrator who asks is not.
  ASSERT_EQ(list["data"].size(), 1u);
  const Json bob = list["data"][0];
  EXPECT_EQ(bob["username"], "bob");
  EXPECT_EQ(bob["email"], "bob@example.com");
  EXPECT_EQ(bob["active"], true);
  EXPECT_TRUE(std::regex_match(bob["createdOnUtc"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
  const long long bob_id = bob["id"].get<long long>();

  // the employee signs in, is no administrator and may not manage staff
  const Json bob_login = zelvo::testing::sign_in(service_, "bob", "bob-pass-1");
  ASSERT_EQ(bob_login["ok"], true);
  EXPECT_EQ(bob_login["data"]["isTenantAdmin"], false);
  EXPECT_EQ(bob_login["data"]["tenantName"], "星河贸易");
  const std::string bob_token = bob_login["data"]["token"];
  // An employee with a valid session gets 403, as opposed to the 401 given when there is no valid
  // session.
  EXPECT_EQ(call("/api/tenant/employees/list", Json::object(), bob_token)["status"], 403);
  EXPECT_EQ(add_employee("eve", "eve-pass-1", "eve@example.com", bob_token)["status"], 403);

  // another company's administrator cannot touch bob
  ASSERT_EQ(register_account("zed", "zed-pass-1", "zed@example.com", "别家")["ok"], true);
  const std::string other = zelvo::testing::sign_in_token(service_, "zed", "zed-pass-1");
  EXPECT_EQ(call("/api/tenant/employees/list", Json::object(), other)["data"], Json::array());
  // For another company's administrator bob does not exist: the list is empty and the delete
  // answers 404, not 403. The later steps rely on bob still being there.
  EXPECT_EQ(call("/api/tenant/employees/delete", Json{{"id", bob_id}}, other)["status"], 404);

  // update: empty entries mean unchanged; both empty is refused
  EXPECT_EQ(call("/api/tenant/employees/update", Json{{"id", bob_id}, {"email", ""}, {"newPassword", ""}}, admin)["status"], 400);
  // Changes the address only; the call after the next changes the password only. Each sends the
  // other field empty, and the password set there must work for the sign-in below.
  EXPECT_EQ(call("/api/tenant/employees/update", Json{{"id", bob_id}, {"email", "bob@corp.cn"}, {"newPassword", ""}}, admin)["ok"], true);
  list = call("/api/tenant/employees/list", Json::object(), admin);
  EXPECT_EQ(list["data"][0]["email"], "bob@corp.cn");
  EXPECT_EQ(call("/api/tenant/employees/update", Json{{"id", bob_id}, {"email", ""}, {"newPassword", "bob-pass-2"}}, admin)["ok"], true);
  EXPECT_EQ(_extract_error_message(send_login_code("bob", "bob-pass-1")), "用户名或密码错误");
  // This session has to be live before the delete, so that the 401 further down shows that
  // deleting the account ended it.
  const std::string bob_token2 = zelvo::testing::sign_in_token(service_, "bob", "bob-pass-2");

  // delete: the account and its sign-in are gone
  EXPECT_EQ(call("/api/tenant/employees/delete", Json{{"id", std::to_string(bob_id)}}, admin)["ok"], true);
  EXPECT_EQ(call("/api/tenant/employees/list", Json::object(), admin)["data"], Json::array());
  EXPECT_EQ(call("/api/ai/chat", Json{{"message", "hi"}}, bob_token2)["status"], 401);
  EXPECT_EQ(_extract_error_message(send_login_code("bob", "bob-pass-2")), "用户名或密码错误");

  // The administrator is signed in at this point and the list is still empty, so a sign-in alone
  // puts nobody on it.
  EXPECT_EQ(call("/api/client/online", Json::object(), admin)["data"], Json::array());
}

TEST_F(AccountFlow, StateSurvivesARestart) {
  const std::filesystem::path data = service_.data_dir();
  // The first process must have ended before the second opens the same data folder. Exit code 0
  // shows that it shut down in an orderly way.
  ASSERT_EQ(service_.stop(), 0);
  // a service started again on the same data folder knows alice
  ServiceProcess::Options o;
  o.data_dir = data;
  ServiceProcess again(o);
  // Client calls went to the stopped process until now and have to be pointed at the new one.
  // Alice is not registered again, so her account and password can come only from the data folder.
  zelvo::testing::use_service(again);
  EXPECT_EQ(zelvo::testing::sign_in(again, "alice", "s3cret-pw")["ok"], true);
}

}  // namespace
