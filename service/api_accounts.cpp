// Accounts, e-mailed codes, sessions and tenant employees.
#include "api.hpp"

#include "agent_channel.hpp"

#include "api_common.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "crypto.hpp"

#include <algorithm>
#include <iostream>

namespace zelvo::service {

namespace {

// A stored hash to verify against when the user does not exist, so that an unknown name
// costs the same work as a wrong password.
const std::string& dummy_hash() {
  // Built once, on the first call, and kept for the life of the process. It comes from
  // hash_password, so it carries the same iteration count as newly stored hashes, and checking
  // against it takes about as long as checking a real one.
  static const std::string h = hash_password("zelvo-dummy-password");
  return h;
}

// The shape shared by add_employee and list_employees. The password hash and tenant id of the User
// are left out on purpose: what is added here reaches the client.
Json employee_json(const User& u) {
  return Json{{"id", u.id},
              {"username", u.username},
              {"email", u.email},
              {"active", u.active},
              {"createdOnUtc", u.created_utc}};
}

// Limiter keys use the lower-cased name, so "Bob" and "bob" share one counter and a change of case
// does not buy fresh attempts. Counting, waiting and forgetting must all build their keys through
// this function, or they would work on different counters.
std::string account_key(const std::string& username) { return text::lower(username); }

// Rounds the wait up to whole minutes, so that nobody is told to come back too early: 60 seconds
// give (60 + 59) / 60 = 1, 61 seconds give 120 / 60 = 2, and a single second still gives 1.
Reply too_many(long long wait_seconds, const std::string& what) {
  const long long minutes = (wait_seconds + 59) / 60;
  return Reply::message(429, what + "，请 " + std::to_string(minutes) + " 分钟后再试");
}

// Every refused reset code reads the same, so that the answer never tells whether the
// account exists or has a code waiting.
Reply reset_code_refusal() { return Reply::message(400, "验证码错误或已过期"); }

// Call this only after a check has failed: the default branch covers a wrong code, but
// CodeCheck::ok would land there too. It tells the cases apart, which login can afford because the
// password has already matched; reset_password answers with reset_code_refusal instead.
Reply code_refusal(CodeCheck check) {
  switch (check) {
    case CodeCheck::missing: return Reply::message(400, "请先获取验证码");
    case CodeCheck::expired: return Reply::message(400, "验证码已过期，请重新获取");
    case CodeCheck::exhausted: return Reply::message(400, "验证码错误次数过多，请重新获取");
    default: return Reply::message(400, "验证码错误");
  }
}

}  // namespace

// Returns the user only when the password matches the stored hash. An inactive account is returned
// as well, so callers must look at user->active themselves. Failures are not counted here either;
// the callers do that with count_failure.
std::optional<User> Api::check_credentials(const std::string& username, const std::string& password) {
  std::optional<User> user = store_.find_user(username);
  if (!user) {
    // The result is dropped on purpose; the call is made only for the time it takes.
    verify_password(password, dummy_hash());
    return std::nullopt;
  }
  if (!verify_password(password, user->password_hash)) return std::nullopt;
  return user;
}

// Gives the refusal to send while the account or the address is locked, else nullopt. The longer
// of the two waits decides: 30 seconds for the account and 90 for the address are reported as 2
// minutes. Callers ask this before they verify a password or code, so a locked-out request skips
// the costly hashing.
std::optional<Reply> Api::locked_out(const std::string& username, const std::string& remote) {
  const long long now = now_seconds();
  const long long wait =
      std::max(limiter_.wait_seconds("fail:u:" + account_key(username), limits_.failed_signins_per_account, now),
               limiter_.wait_seconds("fail:a:" + remote, limits_.failed_signins_per_address, now));
  if (wait > 0) return too_many(wait, "尝试次数过多，已暂时锁定");
  return std::nullopt;
}

// Adds one failure to both the account and the address. The keys and limits must stay the same as
// in locked_out, which reads these counters. The name is counted as sent by the client, whether or
// not such an account exists.
void Api::count_failure(const std::string& username, const std::string& remote) {
  const long long now = now_seconds();
  limiter_.count("fail:u:" + account_key(username), limits_.failed_signins_per_account, now);
  limiter_.count("fail:a:" + remote, limits_.failed_signins_per_address, now);
  std::cout << "[AUTH] 失败的尝试: " << username << " 来自 " << remote << std::endl;
}

// Unlike locked_out, this uses up allowance as it checks, so call it once per request and only
// when a code is about to be asked for. A non-zero result from the limiter is the wait in seconds
// and ends the request.
std::optional<Reply> Api::too_many_codes(const std::string& username, const std::string& remote) {
  const long long now = now_seconds();
  // The address goes first: a request turned away here returns before the account's counter is
  // touched, so one busy address cannot go on eating into the mails allowed for that account.
  if (const long long wait = limiter_.take("code:a:" + remote, limits_.code_requests_per_address, now))
    return too_many(wait, "验证码请求过于频繁");
  if (const long long wait = limiter_.take("code:u:" + account_key(username), limits_.code_mails_per_account, now))
    return too_many(wait, "验证码发送次数过多");
  return std::nullopt;
}

// Creates a code, stores its hash and mails the plain text. The purpose is stored with it and must
// be the same string that is later given to check_code: "login" in login, "reset" in
// reset_password. Limits on how often this may run are the caller's job, through too_many_codes.
Reply Api::mail_code(const User& user, const std::string& purpose) {
  if (user.email.empty()) return Reply::message(400, "该账号没有登记邮箱，无法发送验证码");
  const std::string code = random_code();
  // Only the SHA-256 of the code is stored; the plain digits exist in the mail alone. Storing
  // comes before sending, so the code can already be checked when the mail arrives.
  store_.set_code(user.id, purpose, digest::sha256_hex(code), now_seconds() + limits_.code_ttl_seconds,
                  limits_.code_tries);
  Mail mail;
  mail.to = user.email;
  mail.username = user.username;
  mail.purpose = purpose;
  const long long ttl = limits_.code_ttl_seconds;
  // Whole minutes are shown as minutes, anything else in seconds, so that the text never misstates
  // the lifetime: 300 becomes 5 minutes, while 90 stays 90 seconds instead of being cut to 1
  // minute.
  const std::string lifetime = ttl % 60 == 0 ? std::to_string(ttl / 60) + " 分钟" : std::to_string(ttl) + " 秒";
  // Any purpose other than "login" gets the password reset text, so a new purpose needs its own
  // branch here.
  if (purpose == "login") {
    mail.subject = "ZELVO 登录验证码";
    mail.body = user.username + "，您好：\n\n您的登录验证码是：" + code + "\n\n验证码 " + lifetime +
                "内有效。如果这不是您本人的操作，请忽略本邮件并尽快修改密码。\n";
  } else {
    mail.subject = "ZELVO 重置密码验证码";
    mail.body = user.username + "，您好：\n\n您正在重置密码，验证码是：" + code + "\n\n验证码 " +
                lifetime + "内有效。如果这不是您本人的操作，请忽略本邮件。\n";
  }
  try {
    mailer_.send(mail);
  } catch (const std::exception& e) {
    return Reply::message(502, e.what());
  }
  return Reply::json(200, Json{{"message", "验证码已发送"}, {"email", mask_email(user.email)}});
}

// Creates a tenant together with its first administrator. The fields are checked before the
// password is hashed, which keeps the expensive step for input that can be accepted. The tenant
// name is optional; only its length is checked.
Reply Api::register_account(const Json& body) {
  const std::string username = member_text(body, "username", true);
  // Passwords are read untrimmed here and in the other handlers. Trimming in just one of them
  // would lock out users whose password begins or ends with a blank.
  const std::string password = member_text(body, "password", false);
  const std::string email = member_text(body, "email", true);
  const std::string tenant = member_text(body, "tenantName", true);
  if (username.empty() || password.empty() || email.empty())
    return Reply::message(400, "请输入管理员账号、邮箱和密码");
  if (auto e = check_username(username); !e.empty()) return Reply::message(400, e);
  if (!valid_email(email)) return Reply::message(400, "邮箱格式不正确");
  if (auto e = check_new_password(password); !e.empty()) return Reply::message(400, e);
  if (text::length(tenant) > 100) return Reply::message(400, "企业名称不能超过 100 个字符");
  try {
    const User u = store_.create_tenant_admin(tenant, username, email, hash_password(password));
    std::cout << "[AUTH] 新企业账号: " << u.username << " (" << (tenant.empty() ? "未命名企业" : tenant)
              << ")" << std::endl;
    return Reply::json(200, Json{{"message", "注册成功"}, {"username", u.username}, {"tenantName", u.tenant_name}});
  } catch (const UserExists&) {
    // There is no lookup beforehand: a taken name shows up as UserExists from the store, so two
    // registrations at the same moment are not decided by an outdated check.
    return Reply::message(409, "用户名已存在");
  }
}

// A wrong password here counts as a failed sign-in: it is a guess like any other.
Reply Api::send_login_code(const Json& body, const std::string& remote) {
  const std::string username = member_text(body, "username", true);
  const std::string password = member_text(body, "password", false);
  if (username.empty() || password.empty()) return Reply::message(400, "请输入用户名和密码");
  if (auto r = locked_out(username, remote)) return *r;
  const std::optional<User> user = check_credentials(username, password);
  if (!user) {
    count_failure(username, remote);
    return Reply::message(401, "用户名或密码错误");
  }
  // Asked only after the password has matched, so the fact that an account is disabled is told
  // only to someone who knows its password.
  if (!user->active) return Reply::message(403, "账号已停用");
  // Wrong passwords have returned by now, so they do not use up the allowance for code mails.
  if (auto r = too_many_codes(username, remote)) return *r;
  return mail_code(*user, "login");
}

// The second step after send_login_code. Password and code are sent together and both are checked
// again, since nothing but the stored code links the two requests. On success the client gets a
// session token.
Reply Api::login(const Json& body, const std::string& remote) {
  const std::string username = member_text(body, "username", true);
  const std::string password = member_text(body, "password", false);
  const std::string code = member_text(body, "code", true);
  if (username.empty() || password.empty()) return Reply::message(400, "请输入用户名和密码");
  if (code.empty()) return Reply::message(400, "请输入验证码");
  if (auto r = locked_out(username, remote)) return *r;
  const std::optional<User> user = check_credentials(username, password);
  if (!user) {
    count_failure(username, remote);
    return Reply::message(401, "用户名或密码错误");
  }
  if (!user->active) return Reply::message(403, "账号已停用");
  // The code is hashed the same way as in mail_code, because the store holds only that hash.
  const CodeCheck check = store_.check_code(user->id, "login", digest::sha256_hex(code), now_seconds());
  if (check != CodeCheck::ok) {
    // A refused code counts like a wrong password, whatever the reason, so knowing the password
    // does not allow unlimited guesses at the code.
    count_failure(username, remote);
    return code_refusal(check);
  }
  // Only the account's counter is cleared. The address keeps its failures, otherwise signing in to
  // one's own account would wipe out the guesses made at others from the same address.
  limiter_.forget("fail:u:" + account_key(username));
  const std::string token = random_hex(32);
  // The store receives the SHA-256 of the token, and the plain token leaves only in this reply. It
  // cannot be read back from the store later.
  store_.create_session(user->id, digest::sha256_hex(token), now_seconds());
  std::cout << "[AUTH] 登录: " << user->username << std::endl;
  return Reply::json(200, Json{{"token", token},
                               {"username", user->username},
                               {"email", user->email},
                               {"isTenantAdmin", user->is_admin},
                               {"tenantName", user->tenant_name}});
}

// Needs a caller whose user is set, since it is dereferenced without a check. The old password is
// verified even though the caller has a session, so an open session alone is not enough to take
// over the account.
Reply Api::change_password(const Caller& caller, const Json& body) {
  const std::string old_password = member_text(body, "oldPassword", false);
  const std::string new_password = member_text(body, "newPassword", false);
  if (old_password.empty() || new_password.empty()) return Reply::message(400, "请填写原密码和新密码");
  if (!verify_password(old_password, caller.user->password_hash)) return Reply::message(400, "原密码错误");
  if (auto e = check_new_password(new_password); !e.empty()) return Reply::message(400, e);
  store_.update_user(caller.user->id, std::nullopt, hash_password(new_password));
  // Passes the hash of the token used for this request along with the user id. reset_password has
  // no session of its own and passes the id alone.
  store_.revoke_sessions(caller.user->id, caller.token_hash);
  return Reply::message(200, "密码修改成功");
}

// Anybody may ask for a reset code, so the answer is the same whether or not the account
// exists, is active or has an e-mail address; only a real, active account gets a mail.
Reply Api::send_reset_code(const Json& body, const std::string& remote) {
  const std::string username = member_text(body, "username", true);
  if (username.empty()) return Reply::message(400, "请输入用户名");
  if (auto r = locked_out(username, remote)) return *r;
  // Runs before the account is looked up, so requests for unknown names are limited exactly like
  // those for real ones.
  if (auto r = too_many_codes(username, remote)) return *r;
  const std::optional<User> user = store_.find_user(username);
  if (user && user->active && !user->email.empty()) {
    Reply sent = mail_code(*user, "reset");
    if (sent.status != 200) return sent;
  }
  return Reply::message(200, "验证码已发送");
}

Reply Api::reset_password(const Json& body, const std::string& remote) {
  const std::string username = member_text(body, "username", true);
  const std::string code = member_text(body, "code", true);
  const std::string new_password = member_text(body, "newPassword", false);
  if (username.empty() || code.empty() || new_password.empty()) return Reply::message(400, "请填写完整");
  // The new password is judged before the code is checked, so one that is too short does not cost
  // the user a try or the code itself.
  if (auto e = check_new_password(new_password); !e.empty()) return Reply::message(400, e);
  if (auto r = locked_out(username, remote)) return *r;
  const std::optional<User> user = store_.find_user(username);
  // An unknown user is treated as having no code, which leads to the same counted failure and the
  // same answer as a wrong code. Past the check below, user is therefore known to be set.
  const CodeCheck check =
      user ? store_.check_code(user->id, "reset", digest::sha256_hex(code), now_seconds()) : CodeCheck::missing;
  if (check != CodeCheck::ok) {
    count_failure(username, remote);
    return reset_code_refusal();
  }
  limiter_.forget("fail:u:" + account_key(username));
  store_.update_user(user->id, std::nullopt, hash_password(new_password));
  // Runs after the new password is stored, and names no session to spare, because whoever resets a
  // password is not signed in here.
  store_.revoke_sessions(user->id);
  return Reply::message(200, "密码已重置");
}

// The new account joins the caller's tenant. The tenant id is taken from the caller and never from
// the body, so a request cannot place an employee in another company.
Reply Api::add_employee(const Caller& caller, const Json& body) {
  const std::string username = member_text(body, "username", true);
  const std::string password = member_text(body, "password", false);
  const std::string email = member_text(body, "email", true);
  if (username.empty() || password.empty() || email.empty()) return Reply::message(400, "请填写完整信息");
  if (auto e = check_username(username); !e.empty()) return Reply::message(400, e);
  if (!valid_email(email)) return Reply::message(400, "邮箱格式不正确");
  if (auto e = check_new_password(password); !e.empty()) return Reply::message(400, e);
  try {
    const User u = store_.create_employee(caller.user->tenant_id, username, email, hash_password(password));
    Json out = employee_json(u);
    out["message"] = "员工添加成功";
    return Reply::json(200, out);
  } catch (const UserExists&) {
    return Reply::message(409, "用户名已存在");
  }
}

Reply Api::list_employees(const Caller& caller) {
  Json list = Json::array();
  for (const User& u : store_.list_employees(caller.user->tenant_id)) list.push_back(employee_json(u));
  return Reply::json(200, list);
}

// Changes the e-mail address, the password or both; an empty field means no change.
Reply Api::update_employee(const Caller& caller, const Json& body) {
  const std::optional<long long> id = member_int(body, "id");
  if (!id) return Reply::message(400, "缺少员工 id");
  const std::optional<User> target = store_.find_user(*id);
  // Unknown ids, users of other tenants and administrators all get the same 404, so trying out ids
  // does not reveal accounts elsewhere. Keep this test before any use of the target;
  // delete_employee relies on the same one.
  if (!target || target->tenant_id != caller.user->tenant_id || target->is_admin)
    return Reply::message(404, "员工不存在");
  const std::string email = member_text(body, "email", true);
  const std::string new_password = member_text(body, "newPassword", false);
  if (email.empty() && new_password.empty()) return Reply::message(400, "没有需要修改的内容");
  if (!email.empty() && !valid_email(email)) return Reply::message(400, "邮箱格式不正确");
  if (!new_password.empty())
    if (auto e = check_new_password(new_password); !e.empty()) return Reply::message(400, e);
  // A field that was not sent goes to the store as nullopt, not as an empty string, which would be
  // a value in its own right. The check above has made sure that at least one of the two is
  // present.
  store_.update_user(*id, email.empty() ? std::nullopt : std::optional<std::string>(email),
                     new_password.empty() ? std::nullopt : std::optional<std::string>(hash_password(new_password)));
  // Only a new password ends the employee's sessions; a changed e-mail address leaves them alone.
  if (!new_password.empty()) store_.revoke_sessions(*id);
  return Reply::message(200, "修改成功");
}

// Administrators are refused as in update_employee, so this route cannot leave a tenant without
// its administrator.
Reply Api::delete_employee(const Caller& caller, const Json& body) {
  const std::optional<long long> id = member_int(body, "id");
  if (!id) return Reply::message(400, "缺少员工 id");
  const std::optional<User> target = store_.find_user(*id);
  if (!target || target->tenant_id != caller.user->tenant_id || target->is_admin)
    return Reply::message(404, "员工不存在");
  store_.delete_user(*id);
  return Reply::message(200, "删除成功");
}

Reply Api::online_machines(const Caller& caller) {
  // Machines appear here once they connect over the agent channel.
  Reply r;
  // The body is ready-made JSON text. Without an agent channel agent_ is null and the answer is an
  // empty list, so clients need no special case.
  r.body = agent_ ? agent_->machines(caller.user->tenant_id) : "[]";
  return r;
}

}  // namespace zelvo::service
