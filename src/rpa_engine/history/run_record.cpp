/*
 * Turns the records of the run history into text and JSON. Two constant tables map enum values to
 * names and labels, and names back to values; times go from epoch milliseconds to local ISO 8601
 * text. detail_json extends the object built by summary_json, which itself draws on the name
 * lookup and iso_time.
 */
#include "rpa_engine/history/run_record.hpp"

#include "core/local_time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zelvo::rpa_engine {

namespace {

struct TriggerName {
  Trigger value;
  const char* name;
  const char* label;
};
// A value without a row here comes out of trigger_name and trigger_label as the manual fallback,
// so a new trigger needs its own row.
constexpr TriggerName kTriggers[] = {
    {Trigger::manual, "manual", "手动"},
    {Trigger::loop, "loop", "循环"},
    {Trigger::remote, "remote", "远程"},
    {Trigger::assistant, "assistant", "助手"},
};

struct OutcomeName {
  Outcome value;
  const char* name;
  const char* label;
};
constexpr OutcomeName kOutcomes[] = {
    {Outcome::running, "running", "运行中"},     {Outcome::finished, "finished", "完成"},
    {Outcome::failed, "failed", "有失败步骤"},   {Outcome::stopped, "stopped", "已停止"},
    {Outcome::interrupted, "interrupted", "中断"},
};

}  // namespace

const char* trigger_name(Trigger t) {
  for (const auto& e : kTriggers)
    if (e.value == t) return e.name;
  return "manual";
}
const char* trigger_label(Trigger t) {
  for (const auto& e : kTriggers)
    if (e.value == t) return e.label;
  return "手动";
}
// Matches the name exactly, not the label: "loop" gives Trigger::loop, while "Loop" and "循环" give
// nullopt, so a caller can tell an unknown name from a real trigger.
std::optional<Trigger> trigger_from_name(const std::string& name) {
  for (const auto& e : kTriggers)
    if (name == e.name) return e.value;
  return std::nullopt;
}
const char* outcome_name(Outcome o) {
  for (const auto& e : kOutcomes)
    if (e.value == o) return e.name;
  return "running";
}
const char* outcome_label(Outcome o) {
  for (const auto& e : kOutcomes)
    if (e.value == o) return e.label;
  return "运行中";
}
// Has no fallback value, unlike outcome_name: an unknown text gives nullopt and is not taken for a
// running run.
std::optional<Outcome> outcome_from_name(const std::string& name) {
  for (const auto& e : kOutcomes)
    if (name == e.name) return e.value;
  return std::nullopt;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_time(std::int64_t ms) {
  // The division drops the fraction of a second: 1999 ms is shown as second 1.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  const std::tm tm = local_tm(secs);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // "+0800"
  std::string z = zone;
  // strftime writes the offset without a colon; "+0800" is cut after three characters and becomes
  // "+08:00". A text of any other length, such as an empty one, is appended unchanged.
  if (z.size() == 5) z = z.substr(0, 3) + ":" + z.substr(3);
  return std::string(stamp) + z;
}

Json summary_json(const RunSummary& run) {
  Json j = Json::object();
  j["id"] = run.id;
  j["task"] = run.task;
  j["trigger"] = trigger_name(run.trigger);
  j["started"] = iso_time(run.started_ms);
  // An end time of 0 means the run is still open and must become null; formatted, it would read as
  // a date at the epoch.
  j["ended"] = run.ended_ms > 0 ? Json(iso_time(run.ended_ms)) : Json(nullptr);
  j["outcome"] = outcome_name(run.outcome);
  j["steps_total"] = run.steps_total;
  j["steps_failed"] = run.steps_failed;
  return j;
}

Json detail_json(const RunDetail& detail) {
  Json j = summary_json(detail.run);
  Json steps = Json::array();
  for (const auto& s : detail.steps) {
    Json step = Json::object();
    step["number"] = s.number;
    step["type"] = s.type;
    step["success"] = s.success;
    step["attempts"] = s.attempts;
    step["duration_ms"] = s.duration_ms;
    step["error"] = s.error;
    step["log"] = s.log;
    // A successful step gets no evidence key at all, even if its record carries some. For a failed
    // step an empty picture path becomes null, while url and title stay as text.
    if (!s.success && s.evidence) {
      step["evidence"] = Json{{"picture", s.evidence->picture.empty() ? Json(nullptr) : Json(s.evidence->picture)},
                              {"url", s.evidence->url},
                              {"title", s.evidence->title}};
    }
    steps.push_back(std::move(step));
  }
  j["steps"] = std::move(steps);
  return j;
}

}  // namespace zelvo::rpa_engine
