#pragma once
// Work schedule evaluation of the robot loop.
#include "core/json.hpp"

#include <functional>

namespace zelvo::rpa_engine {

struct LocalTime {
  int year = 2000, month = 1, day = 1;
  int weekday = 1;  // ISO: 1 = Monday ... 7 = Sunday
  int hour = 0, minute = 0, second = 0;
};
using Clock = std::function<LocalTime()>;
LocalTime local_time_now();

struct Duty {
  bool on_duty = true;
  long long interval_minutes = 10;
  bool operator==(const Duty&) const = default;
};

// (true, 10) for an empty list; the first record that covers `now` gives (true, its
// interval); otherwise (false, 5). Unreadable records are skipped (reported on the
// console only).
Duty check_duty(const Json& schedules, const LocalTime& now);
Duty check_duty(const Json& schedules);

}  // namespace zelvo::rpa_engine
