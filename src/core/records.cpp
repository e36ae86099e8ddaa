/*
 * Reads task, step and schedule records from loosely typed JSON. Most accessors go through
 * field(), which yields a shared null for anything missing, so lookups can be chained without
 * checks. to_number and to_whole report an unusable value as nullopt, and the accessor above them
 * chooses between a default, an exception and an error text.
 */
#include "core/records.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zelvo::records {

namespace {

// field() returns references, so its null has to outlive the call; a local value would dangle.
const Json& null_value() {
  static const Json kNull;
  return kNull;
}

const Json& empty_array() {
  static const Json kEmpty = Json::array();
  return kEmpty;
}

// Date "%Y-%m-%d" (month and day with one or two digits) as yyyymmdd.
std::optional<int> parse_date(const std::string& s) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  int ylen = 0, mlen = 0, dlen = 0;
  // %n does not count as a conversion, so 3 means three numbers and nothing after them:
  // "2026-01-05x" also fills tail, gives 4 and is refused.
  if (std::sscanf(s.c_str(), "%4d%n-%2d%n-%2d%n%c", &y, &ylen, &m, &mlen, &d, &dlen, &tail) != 3) return std::nullopt;
  // %4d alone would accept "-123" as a four-character year.
  if (ylen != 4 || s[0] == '-' || s[0] == '+' || s[0] == ' ') return std::nullopt;
  if (mlen - ylen - 1 < 1 || dlen - mlen - 1 < 1) return std::nullopt;
  if (s.find(' ') != std::string::npos) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so common years are sorted out here: 2100 divides by 100
  // but not by 400, and 2100-02-29 is refused.
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  // 2026-03-07 becomes 20260307, so comparing the numbers compares the dates.
  return y * 10000 + m * 100 + d;
}

// Time "%H:%M" as minutes after midnight.
std::optional<int> parse_time(const std::string& s) {
  int h = 0, mi = 0, hlen = 0, mlen = 0;
  char tail = 0;
  if (std::sscanf(s.c_str(), "%2d%n:%2d%n%c", &h, &hlen, &mi, &mlen, &tail) != 2) return std::nullopt;
  // s[hlen + 1] is the first character after the colon. sscanf would skip a space or take a sign
  // there, so "8: 5" is refused here.
  if (s.empty() || s[0] < '0' || s[0] > '9' || s[hlen + 1] < '0' || s[hlen + 1] > '9') return std::nullopt;
  if (h < 0 || h > 23 || mi < 0 || mi > 59) return std::nullopt;
  return h * 60 + mi;
}

}  // namespace

const Json& field(const Json& record, const char* key) {
  if (!record.is_object()) return null_value();
  const auto it = record.find(key);
  return it == record.end() ? null_value() : *it;
}

std::string text_field(const Json& record, const char* key, const std::string& def) {
  const Json& v = field(record, key);
  if (v.is_null()) return def;
  return text::py_str(v);
}

std::optional<double> to_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return text::py_float_parse(v.get<std::string>());
  return std::nullopt;
}

std::optional<double> number_field(const Json& record, const char* key, double def) {
  const Json& v = field(record, key);
  // Only an absent key gives def. A null that is present goes to to_number and comes back as
  // nullopt, whereas text_field treats null as absent.
  if (!record.is_object() || !record.contains(key)) return def;
  return to_number(v);
}

std::optional<long long> to_whole(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a real outside the range of long long is undefined; 9.0e18 lies just below its
    // limit of about 9.22e18.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<long long>(d);  // cut towards zero, as int() does
  }
  if (v.is_string()) return text::py_int(v.get<std::string>());
  return std::nullopt;
}

std::string task_name(const Json& task) { return text_field(task, "name"); }

bool is_keep_alive(const Json& task) {
  // The key keep_alive decides whenever it is present, even as false or null; KeepAlive is then
  // not looked at. The contains() test is needed because [] on a const object requires the key to
  // exist.
  if (task.is_object() && task.contains("keep_alive")) return text::truthy(task["keep_alive"]);
  return text::truthy(field(task, "KeepAlive"));
}

// The reference points into task or to the shared empty array, so do not call this on a temporary
// task and keep the result.
const Json& task_steps(const Json& task) {
  const Json& s = field(task, "steps");
  return s.is_array() ? s : empty_array();
}

Json new_task(const std::string& name, Json steps, bool keep_alive) {
  return Json{{"name", name}, {"steps", std::move(steps)}, {"keep_alive", keep_alive}};
}

std::string step_type(const Json& step) {
  const Json& v = field(step, "type");
  if (v.is_null()) return "mouse";
  return text::py_str(v);
}

bool is_jump(const Json& step) { return step_type(step) == "jump"; }

namespace {

double step_wait_raw(const Json& step, bool jump) {
  const double def = jump ? 0.1 : 0.5;
  if (!step.is_object()) return def;
  const auto it = step.find("wait");
  if (it == step.end()) return def;
  const Json& v = *it;
  const auto n = to_number(v);
  // A null wait ends up here too and throws; only an absent one takes the default.
  if (!n) {
    throw std::invalid_argument("等待时间 (wait) 不是数字: " + text::py_repr(v));
  }
  return *n;
}

}  // namespace

double step_wait_raw(const Json& step) { return step_wait_raw(step, is_jump(step)); }

double step_wait(const Json& step) { return step_wait(step, is_jump(step)); }

// A wait of 90 gives 60 for a mouse step and 90 for a jump. A wait that is not a number still
// throws, from step_wait_raw.
double step_wait(const Json& step, bool jump) {
  double w = step_wait_raw(step, jump);
  if (std::isnan(w) || w < 0) return 0.0;
  if (!jump && w > 60.0) w = 60.0;
  // An endless jump wait still must not overflow a clock.
  if (w > 1.0e7) w = 1.0e7;
  return w;
}

int step_retry(const Json& step) {
  const Json& v = field(step, "retry");
  if (v.is_null()) return 0;
  const auto n = to_whole(v);
  if (!n) return 0;
  // Clamped while still a long long, so a huge value becomes 5 instead of being cut to an
  // arbitrary int.
  return static_cast<int>(std::clamp<long long>(*n, 0, 5));
}

double step_retry_wait(const Json& step) {
  const Json& v = field(step, "retry_wait");
  if (v.is_null()) return 1.0;
  const auto n = to_number(v);
  // NaN is caught first because clamp would let it through: it compares false with both bounds.
  if (!n || std::isnan(*n)) return 1.0;
  return std::clamp(*n, 0.0, 60.0);
}

// Fields are read in a fixed order and the first bad one ends the reading, so *error names a
// single problem. error may be null when the text is not wanted.
std::optional<Schedule> read_schedule(const Json& record, std::string* error) {
  auto fail = [&](const std::string& what) -> std::optional<Schedule> {
    if (error) *error = what;
    return std::nullopt;
  };
  if (!record.is_object()) return fail("排班记录不是对象");
  Schedule s;
  const auto sd = parse_date(text_field(record, "start_date", "2000-01-01"));
  if (!sd) return fail("start_date 格式错误: " + text_field(record, "start_date"));
  const auto ed = parse_date(text_field(record, "end_date", "2099-12-31"));
  if (!ed) return fail("end_date 格式错误: " + text_field(record, "end_date"));
  s.start_date = *sd;
  s.end_date = *ed;
  if (record.contains("days_of_week") && !record["days_of_week"].is_null()) {
    const Json& days = record["days_of_week"];
    if (!days.is_array()) return fail("days_of_week 不是列表");
    for (const auto& d : days) {
      const auto n = to_whole(d);
      if (!n) return fail("days_of_week 含非数字: " + text::py_repr(d));
      s.days.push_back(static_cast<int>(*n));
    }
  } else {
    // An absent or null list means all seven days; an empty list leaves no days at all.
    s.days = {1, 2, 3, 4, 5, 6, 7};
  }
  const auto st = parse_time(text_field(record, "start_time", "00:00"));
  if (!st) return fail("start_time 格式错误: " + text_field(record, "start_time"));
  const auto et = parse_time(text_field(record, "end_time", "23:59"));
  if (!et) return fail("end_time 格式错误: " + text_field(record, "end_time"));
  s.start_minute = *st;
  s.end_minute = *et;
  // Absent keeps the default of 10 from Schedule, but a null that is present is an error, unlike
  // in the fields above.
  if (record.contains("interval_minutes")) {
    const auto n = to_whole(record["interval_minutes"]);
    if (!n) return fail("interval_minutes 不是整数: " + text::py_repr(record["interval_minutes"]));
    s.interval_minutes = *n;
  }
  return s;
}

Json new_schedule() {
  // The outer list becomes an object because each element is a pair starting with a text; {1, 2,
  // 3, 4, 5} is not made of such pairs and becomes an array.
  return Json{{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}, {"days_of_week", {1, 2, 3, 4, 5}},
              {"start_time", "08:00"},      {"end_time", "20:00"},      {"interval_minutes", 30}};
}

}  // namespace zelvo::records
