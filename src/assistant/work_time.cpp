/*
 * Tests whether a local time falls inside a list of schedule records, and renders the same list as
 * one short line of text. For the test, each record goes through strict readers that throw on bad
 * input; in_working_time catches this record by record, so a bad rule costs only itself. The
 * summary uses none of these readers and prints the fields as they stand. No state is kept between
 * calls.
 */
#include "assistant/work_time.hpp"

#include "core/text.hpp"

#include <stdexcept>
#include <vector>

namespace zelvo::assistant {

namespace {

// Reads "digits SEP digits [SEP digits]" with 1 to `max_digits` digits per part.
std::vector<int> number_parts(const std::string& s, char sep, std::size_t count, std::size_t first_digits) {
  // An empty result means the text did not fit; a successful call cannot return one, since callers
  // ask for 2 or 3 parts.
  std::vector<int> parts;
  std::size_t i = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != sep) return {};
      ++i;
    }
    const std::size_t start = i;
    // Only the first part may be longer, for a four-digit year. The cap also keeps value far from
    // overflowing int.
    const std::size_t max_digits = k == 0 ? first_digits : 2;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < max_digits) value = value * 10 + (s[i++] - '0');
    if (i == start) return {};
    parts.push_back(value);
  }
  // Refuses trailing text: "09:30:00" read as two parts stops at the second colon.
  if (i != s.size()) return {};
  return parts;
}

std::string text_or(const Json& record, const char* key, const char* def) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return def;
  if (!it->is_string()) throw std::runtime_error(std::string(key) + " 不是文本");
  return it->get<std::string>();
}

// Packs the date so that integer order is date order: "2024-03-05" becomes 20240305.
int parse_date(const std::string& s) {
  const std::vector<int> p = number_parts(s, '-', 3, 4);
  if (p.size() != 3 || p[1] < 1 || p[1] > 12 || p[2] < 1 || p[2] > 31)
    throw std::runtime_error("time data '" + s + "' does not match format '%Y-%m-%d'");
  return p[0] * 10000 + p[1] * 100 + p[2];
}

// Seconds since midnight: "09:30" becomes 34200.
int parse_time_seconds(const std::string& s) {
  const std::vector<int> p = number_parts(s, ':', 2, 2);
  if (p.size() != 2 || p[0] > 23 || p[1] > 59)
    throw std::runtime_error("time data '" + s + "' does not match format '%H:%M'");
  return p[0] * 3600 + p[1] * 60;
}

bool covers(const Json& s, const rpa_engine::LocalTime& now) {
  if (!s.is_object()) throw std::runtime_error("排班规则不是对象");
  // All four bounds are parsed before anything is compared, so one unreadable field rejects the
  // whole rule even on a day it would not cover.
  const int start_date = parse_date(text_or(s, "start_date", "2000-01-01"));
  const int end_date = parse_date(text_or(s, "end_date", "2100-12-31"));
  const int start = parse_time_seconds(text_or(s, "start_time", "00:00"));
  const int end = parse_time_seconds(text_or(s, "end_time", "23:59"));
  bool day_listed = false;
  if (const auto it = s.find("days_of_week"); it != s.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error("days_of_week 不是列表");
    for (const Json& d : *it)
      if (d.is_number() && !d.is_boolean() && d.get<double>() == now.weekday) day_listed = true;
  }
  const int today = now.year * 10000 + now.month * 100 + now.day;
  const int seconds = now.hour * 3600 + now.minute * 60 + now.second;
  // Both ends are inclusive to the second: an end of "18:00" is 64800, which covers 18:00:00 but
  // not 18:00:01.
  return start_date <= today && today <= end_date && day_listed && start <= seconds && seconds <= end;
}

}  // namespace

// No schedules means no restriction, but a list in which every rule is unreadable gives false.
bool in_working_time(const Json& schedules, const rpa_engine::LocalTime& now, const Console& console) {
  if (!schedules.is_array() || schedules.empty()) return true;
  for (const Json& s : schedules) {
    try {
      if (covers(s, now)) return true;
    } catch (const std::exception& e) {
      if (console) console(std::string("⚠️ 解析排班表出错，跳过该规则: ") + e.what());
    }
  }
  return false;
}

std::string schedule_summary(const Json& schedules) {
  if (!schedules.is_array()) return {};
  static const char* const kDays[] = {"一", "二", "三", "四", "五", "六", "日"};
  std::string out;
  for (const Json& s : schedules) {
    std::string days;
    std::string start = "00:00", end = "23:59";
    if (s.is_object()) {
      if (const auto it = s.find("days_of_week"); it != s.end() && it->is_array()) {
        for (const Json& d : *it) {
          if (!days.empty()) days += "/";
          if (d.is_number_integer() && d.get<long long>() >= 1 && d.get<long long>() <= 7)
            days += kDays[d.get<long long>() - 1];
          else
            days += text::py_str(d);
        }
      }
      if (const auto it = s.find("start_time"); it != s.end() && !it->is_null()) start = text::py_str(*it);
      if (const auto it = s.find("end_time"); it != s.end() && !it->is_null()) end = text::py_str(*it);
    }
    if (!out.empty()) out += "; ";
    // Days 1 and 2 from 09:00 to 18:00 give "周一/二 09:00-18:00"; a record that is no object shows
    // the default times and no days.
    out += "周" + days + " " + start + "-" + end;
  }
  return out;
}

}  // namespace zelvo::assistant
