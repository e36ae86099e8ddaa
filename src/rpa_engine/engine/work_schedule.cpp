/*
 * Picks the first schedule record that covers a local time and returns its interval, or a fixed
 * off-duty answer when none does. Date, weekday and time of day must all match. One overload takes
 * the time as an argument, the other reads the system clock and passes it on.
 */
#include "rpa_engine/engine/work_schedule.hpp"

#include "core/records.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>

namespace zelvo::rpa_engine {

LocalTime local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

Duty check_duty(const Json& schedules, const LocalTime& now) {
  if (!schedules.is_array() || schedules.empty()) return {true, 10};
  // Packed as decimal digits, so integer order is date order: 9 March 2025 becomes 20250309. The
  // time becomes seconds since midnight: 08:30:15 gives 30615.
  const int today = now.year * 10000 + now.month * 100 + now.day;
  const int now_seconds = now.hour * 3600 + now.minute * 60 + now.second;
  for (const auto& record : schedules) {
    std::string error;
    const auto s = records::read_schedule(record, &error);
    if (!s) {
      std::cerr << "⚠️ 引擎解析排班表出错: " << error << std::endl;
      continue;
    }
    if (today < s->start_date || today > s->end_date) continue;
    if (std::find(s->days.begin(), s->days.end(), now.weekday) == s->days.end()) continue;
    // The end time means the first second of that minute.
    if (now_seconds < s->start_minute * 60 || now_seconds > s->end_minute * 60) continue;
    return {true, s->interval_minutes};
  }
  return {false, 5};
}

Duty check_duty(const Json& schedules) { return check_duty(schedules, local_time_now()); }

}  // namespace zelvo::rpa_engine
