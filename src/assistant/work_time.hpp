#pragma once
// The assistant's own working-time test and the schedule summary of the request
// environment. Unlike the robot loop, a schedule without days_of_week never matches here.
#include "core/json.hpp"
#include "rpa_engine/engine/work_schedule.hpp"

#include <functional>
#include <string>

namespace zelvo::assistant {

using Console = std::function<void(const std::string&)>;

// True when `schedules` is empty (or not a list) or some readable schedule covers `now`:
// start_date <= today <= end_date ("%Y-%m-%d", defaults 2000-01-01 and 2100-12-31), today's
// ISO weekday in days_of_week (default empty) and start_time <= now <= end_time ("%H:%M",
// defaults 00:00 and 23:59, compared with the seconds of now). A schedule that cannot be read
// is skipped with "⚠️ 解析排班表出错，跳过该规则: {error}" on the console.
bool in_working_time(const Json& schedules, const rpa_engine::LocalTime& now, const Console& console);

// "周{days} {start_time}-{end_time}" per schedule joined by "; " (days 1..7 as 一..日, others
// as digits, joined by "/"); empty when there are no schedules.
std::string schedule_summary(const Json& schedules);

}  // namespace zelvo::assistant
