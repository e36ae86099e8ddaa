/*
 * Dispatches each HTTP request to its handler, after checking the caller's session where the route
 * asks for it. GET paths are compared one by one; POST paths go through a table that names the
 * required access, then authentication, then body parsing, and only then to the handler. AI chats
 * and searches go through outbound(), which counts the running calls per account under
 * outbound_mutex_ and can answer from a pool thread after handle() has returned.
 */
#include "api.hpp"

#include "agent_channel.hpp"
#include "api_common.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "crypto.hpp"

#include <iostream>

namespace zelvo::service {

// packages_dir_ is built from the member, not from the parameter that was just moved from; this
// relies on data_dir_ being declared first.
Api::Api(std::filesystem::path data_dir, Store& store, Mailer& mailer, AiResponder& ai, ApiLimits limits)
    : data_dir_(std::move(data_dir)), packages_dir_(data_dir_ / "packages"), store_(store),
      mailer_(mailer), ai_(ai), limits_(limits) {}

Reply Api::handle(const Request& request) {
  const std::string& path = request.path;
  if (request.method == "GET") {
    if (path == "/api/client/version") return client_version();
    // rfind with position 0 is a prefix test; the rest of the path, "a.zip" for
    // "/api/client/packages/a.zip", is passed on as the name.
    if (path.rfind("/api/client/packages/", 0) == 0)
      return package_file(path.substr(std::string("/api/client/packages/").size()));
    if (path == "/api/search") {
      // The access table serves POST only, so this route authenticates itself, and does so before
      // looking at q: a stranger gets 401 rather than 400.
      const Caller caller = authenticate(request, false);
      if (!caller.user) return caller.refusal;
      const auto it = request.query.find("q");
      const std::string q = it == request.query.end() ? std::string() : text::trim(it->second);
      if (q.empty()) return Reply::json(400, Json{{"error", "缺少搜索关键词"}});
      // q is captured by value because the call may run after this function has returned.
      return outbound(caller.user->id, request, [this, q] { return search(q); });
    }
    if (path == "/api/runs") return list_runs(request);
    // Dereferencing is valid only while quick() accepts exactly this method and path; keep the two
    // conditions equal.
    if (path == "/api/health") return *quick(request);
  }
  // A GET that matched nothing above also ends here: 405 under /api/, 404 elsewhere.
  if (request.method != "POST") return Reply::message(path.rfind("/api/", 0) == 0 ? 405 : 404, "接口不存在");

  enum class Access { open, user, admin };
  struct Route {
    const char* path;
    Access access;
  };
  // A new POST route needs a row here and a branch below. With a row alone it would fall through
  // to the AI chat at the end, where an open route has no caller.user to dereference.
  static const Route routes[] = {
      {"/api/auth/register", Access::open},         {"/api/auth/send-code", Access::open},
      {"/api/auth/login", Access::open},            {"/api/auth/change-password", Access::user},
      {"/api/auth/send-reset-code", Access::open},  {"/api/auth/reset-password", Access::open},
      {"/api/tenant/employees", Access::admin},     {"/api/tenant/employees/list", Access::admin},
      {"/api/tenant/employees/update", Access::admin}, {"/api/tenant/employees/delete", Access::admin},
      {"/api/client/online", Access::admin},        {"/api/ai/chat", Access::user},
      {"/api/agent/send", Access::admin},
  };
  const Route* route = nullptr;
  for (const Route& r : routes)
    if (path == r.path) route = &r;
  if (!route) return Reply::message(404, "接口不存在");

  // Stays empty on open routes, so only handlers behind user or admin access may rely on
  // caller.user.
  Caller caller;
  if (route->access != Access::open) {
    caller = authenticate(request, route->access == Access::admin);
    if (!caller.user) return caller.refusal;
  }
  // An empty body counts as {}, so routes without parameters can be posted without one. Parsing
  // comes after authentication, so an unauthenticated caller is refused before the body is looked
  // at.
  const std::optional<Json> parsed = request.body.empty() ? std::optional<Json>(Json::object())
                                                          : parse_body_object(request.body);
  if (!parsed) return Reply::message(400, "请求体必须是 JSON 对象");
  const Json& body = *parsed;

  if (path == "/api/auth/register") return register_account(body);
  if (path == "/api/auth/send-code") return send_login_code(body, request.remote);
  if (path == "/api/auth/login") return login(body, request.remote);
  if (path == "/api/auth/change-password") return change_password(caller, body);
  if (path == "/api/auth/send-reset-code") return send_reset_code(body, request.remote);
  if (path == "/api/auth/reset-password") return reset_password(body, request.remote);
  if (path == "/api/tenant/employees") return add_employee(caller, body);
  if (path == "/api/tenant/employees/list") return list_employees(caller);
  if (path == "/api/tenant/employees/update") return update_employee(caller, body);
  if (path == "/api/tenant/employees/delete") return delete_employee(caller, body);
  if (path == "/api/client/online") return online_machines(caller);
  if (path == "/api/agent/send")
    return agent_ ? agent_->operator_send(*caller.user, body, request.responder) : Reply::message(404, "接口不存在");
  // Caller and body are copied into the closure, since the locals they come from are gone once
  // handle() returns.
  return outbound(caller.user->id, request, [this, caller, body] { return ai_chat(caller, body); });
}

std::optional<Reply> Api::quick(const Request& request) {
  if (request.method == "GET" && request.path == "/api/health")
    return Reply::json(200, Json{{"ok", true}, {"service", "zelvo-service"}});
  return std::nullopt;
}

// Takes a slot for the account before starting the call. With a limit of 4, the fourth call raises
// the count from 3 to 4 and a fifth finds 4 and gets 429.
Reply Api::outbound(long long user_id, const Request& request, std::function<Reply()> call) {
  {
    std::lock_guard lock(outbound_mutex_);
    int& n = outbound_in_flight_[user_id];
    if (n >= limits_.outbound_calls_per_account)
      return Reply::message(429, "已有 " + std::to_string(n) + " 个 AI 或搜索请求在进行中，请等它们完成后再试");
    ++n;
  }
  // Gives the slot back and drops the entry at zero, so the map does not grow with every account
  // that ever made a call.
  auto done = [this, user_id] {
    std::lock_guard lock(outbound_mutex_);
    if (--outbound_in_flight_[user_id] <= 0) outbound_in_flight_.erase(user_id);
  };
  std::shared_ptr<Responder> responder = request.responder;
  if (!responder) {  // no way to answer later: answer now
    Reply r = call();
    done();
    return r;
  }
  // The request is not captured, as it may be gone by the time this runs; the shared pointer keeps
  // the responder alive. A standard exception from the call becomes a 500, so the client still
  // gets an answer.
  outbound_.post([call = std::move(call), done, responder] {
    Reply r;
    try {
      r = call();
    } catch (const std::exception& e) {
      std::cerr << "[HTTP] 外部调用出错: " << e.what() << std::endl;
      r = Reply::message(500, "服务内部错误");
    }
    // The slot is freed before answering, so a client that sends its next request on receiving
    // this answer is not refused because of the finished call.
    done();
    responder->answer(std::move(r));
  });
  return Reply::later();
}

// Callers test user: it is set only after every check has passed, otherwise refusal holds the
// answer. The order gives 401 for a missing or dead session and 403 for a valid one that lacks
// permission.
Api::Caller Api::authenticate(const Request& request, bool admin_only) {
  Caller c;
  std::string token;
  const std::string& h = request.authorization;
  // The scheme is compared without regard to case and includes its space: "BEARER abc" gives
  // "abc", while a header with only blanks after the scheme trims to an empty token and gets 401.
  if (h.size() > 7 && text::lower(h.substr(0, 7)) == "bearer ") token = text::trim(h.substr(7));
  if (token.empty()) {
    c.refusal = Reply::message(401, "未登录，请先登录");
    return c;
  }
  // The store is asked by the token's hash and does not receive the token itself.
  c.token_hash = digest::sha256_hex(token);
  SessionLookup s = store_.find_session(c.token_hash, now_seconds(), limits_.session_max_age_seconds);
  switch (s.state) {
    case SessionState::active:
      break;
    case SessionState::kicked:
      c.refusal = Reply::json(401, Json{{"kickedOut", true},
                                        {"error", "账号在其他地方登录，已被踢出"},
                                        {"message", "账号在其他地方登录，已被踢出"}});
      return c;
    case SessionState::expired:
      c.refusal = Reply::message(401, "登录已过期，请重新登录");
      return c;
    // Any state not named above is refused, so a newly added one does not let a caller in by
    // accident.
    default:
      c.refusal = Reply::message(401, "登录已失效，请重新登录");
      return c;
  }
  if (!s.user->active) {
    c.refusal = Reply::message(403, "账号已停用");
    return c;
  }
  if (admin_only && !s.user->is_admin) {
    c.refusal = Reply::message(403, "只有企业管理员可以执行此操作");
    return c;
  }
  c.user = std::move(s.user);
  return c;
}

}  // namespace zelvo::service
