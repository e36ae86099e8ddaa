// Run summaries: stored from the agent channel, listed for the tenant's administrators.
#include "api.hpp"
#include "api_common.hpp"
#include "core/text.hpp"
#include "run_summaries.hpp"

#include <algorithm>
#include <set>

namespace zelvo::service {

namespace {

// A text field of the message, made valid UTF-8 and cut to `max` code points.
std::string text_of(const Json& m, const char* key, std::size_t max) {
  if (!m.is_object() || !m.contains(key) || !m[key].is_string()) return {};
  return text::prefix(text::make_valid_utf8(m[key].get<std::string>()), max);
}

// Anything that is not an integer counts as 0, and the rest is forced into 0 to 1,000,000,000: -5
// becomes 0. Later code can rely on counts never being negative.
long long count_of(const Json& m, const char* key) {
  if (!m.is_object() || !m.contains(key) || !m[key].is_number_integer()) return 0;
  return std::clamp<long long>(m[key].get<long long>(), 0, 1000000000);
}

}  // namespace

// Turns a message from a machine into a stored run and returns false, storing nothing, when it has
// no task name or no known outcome. Tenant and user name come from the sender, not from the
// message, so a machine cannot file runs under another company.
bool store_run_summary(Store& store, const User& sender, const std::string& mid, const Json& m) {
  static const std::set<std::string> kOutcomes = {"finished", "failed", "stopped", "interrupted"};
  static const std::set<std::string> kTriggers = {"manual", "loop", "remote", "assistant"};
  RunRow r;
  r.tenant_id = sender.tenant_id;
  r.mid = mid;
  r.username = sender.username;
  r.task = text::trim(text_of(m, "task", 200));
  r.outcome = text_of(m, "outcome", 20);
  r.trigger = text_of(m, "trigger", 20);
  if (r.task.empty() || !kOutcomes.count(r.outcome)) return false;
  // An unknown trigger is replaced, while an unknown outcome has refused the run above: a run
  // without a clear result is of no use, one with an unclear start still is.
  if (!kTriggers.count(r.trigger)) r.trigger = "manual";
  r.started = text_of(m, "started", 40);
  r.ended = text_of(m, "ended", 40);
  r.steps_total = count_of(m, "steps_total");
  // Never more failed steps than steps: with 5 in total, a reported 9 is stored as 5.
  r.steps_failed = std::min(count_of(m, "steps_failed"), r.steps_total);
  if (m.contains("failed_step") && m["failed_step"].is_object()) {
    const Json& f = m["failed_step"];
    r.failed_number = count_of(f, "number");
    r.failed_type = text_of(f, "type", 40);
    r.failed_error = text_of(f, "error", 2000);
    r.failed_url = text_of(f, "url", 2000);
  }
  r.received = utc_now_iso();
  store.add_run(r, kRunsKeptPerMachine);
  return true;
}

// The JSON form of a stored run, as list_runs returns it. Member names here are what clients read.
Json run_json(const RunRow& r) {
  Json j{{"id", r.id},           {"machine", r.mid},         {"user", r.username},
         {"task", r.task},       {"trigger", r.trigger},     {"started", r.started},
         {"ended", r.ended},     {"outcome", r.outcome},     {"stepsTotal", r.steps_total},
         {"stepsFailed", r.steps_failed}, {"received", r.received}};
  // A failed step is shown only if its number is above 0. Without one the member is null but still
  // present, so clients can always look it up.
  j["failedStep"] = r.failed_number > 0 ? Json{{"number", r.failed_number},
                                               {"type", r.failed_type},
                                               {"error", r.failed_error},
                                               {"url", r.failed_url}}
                                        : Json(nullptr);
  return j;
}

// Takes the raw request because it needs the query, and so signs the caller in itself; an empty
// caller.user means that the refusal is to be sent.
Reply Api::list_runs(const Request& request) {
  Caller caller = authenticate(request, true);
  if (!caller.user) return caller.refusal;
  // A parameter that is missing and one that is blank both read as an empty string, which below
  // means no filter.
  auto arg = [&](const char* key) {
    const auto it = request.query.find(key);
    return it == request.query.end() ? std::string() : text::trim(it->second);
  };
  RunFilter f;
  f.mid = arg("machine");
  f.task = arg("task");
  const std::string failed = text::lower(arg("failed"));
  f.failed_only = failed == "1" || failed == "true" || failed == "yes";
  const std::string limit = arg("limit");
  if (!limit.empty()) {
    const auto n = text::py_int(limit);
    if (!n || *n <= 0) return Reply::message(400, "limit 必须是正整数");
    // Capped at 1000 before the cast, so the value always fits an int: 5000 becomes 1000. Without
    // a limit parameter the default of RunFilter applies.
    f.limit = static_cast<int>(std::min<long long>(*n, 1000));
  }
  if (!f.mid.empty()) {
    // A machine of another tenant is refused, not just shown empty.
    bool ours = false;
    for (const MachineRow& m : store_.tenant_machines(caller.user->tenant_id, now_seconds(),
                                                      limits_.session_max_age_seconds, 0))
      ours = ours || m.mid == f.mid;
    if (!ours) return Reply::message(404, "机器不存在或不属于本企业");
  }
  Json list = Json::array();
  for (const RunRow& r : store_.tenant_runs(caller.user->tenant_id, f)) list.push_back(run_json(r));
  return Reply::json(200, list);
}

}  // namespace zelvo::service
