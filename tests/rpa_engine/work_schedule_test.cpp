/*
 * Runs check_duty over a table of JSON schedule lists and fixed local times, comparing the whole
 * Duty, a flag and a number, in one go. The time is part of each row, so no result depends on the
 * day or hour of the run. A new rule is tested by adding a row; the test body stays the same.
 */
#include "rpa_engine/engine/work_schedule.hpp"

#include <gtest/gtest.h>

namespace zelvo::rpa_engine {
namespace {

// Wednesday 2026-03-18.
LocalTime at(int hour, int minute, int second = 0, int day = 18, int weekday = 3) {
  LocalTime t;
  t.year = 2026;
  t.month = 3;
  t.day = day;
  // The weekday is not worked out from the day, so a row that changes one must pass both: 21 goes
  // with 6 (Saturday), 22 with 7 (Sunday).
  t.weekday = weekday;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

struct DutyCase {
  const char* name;
  const char* schedules;  // JSON
  LocalTime now;
  Duty expected;
};

class CheckDuty : public ::testing::TestWithParam<DutyCase> {};

TEST_P(CheckDuty, EvaluatesTheSchedules) {
  const auto& c = GetParam();
  EXPECT_EQ(check_duty(Json::parse(c.schedules), c.now), c.expected) << c.name;
}

const char* const kOffice =
    R"([{"start_date":"2026-01-01","end_date":"2026-12-31","days_of_week":[1,2,3,4,5],"start_time":"08:00","end_time":"20:00","interval_minutes":30}])";

// An empty or null list means on duty at 10, while a list in which no record matches gives off
// duty at 5. A record that cannot be read is passed over and the next one still counts, hence 20
// after the bad start time. A missing interval gives 10, but an explicit 0 is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckDuty,
    ::testing::Values(
        DutyCase{"no schedules", "[]", at(3, 0), {true, 10}},
        DutyCase{"absent list", "null", at(3, 0), {true, 10}},
        DutyCase{"inside", kOffice, at(12, 0), {true, 30}},
        DutyCase{"start minute", kOffice, at(8, 0, 0), {true, 30}},
        DutyCase{"before start", kOffice, at(7, 59, 59), {false, 5}},
        DutyCase{"end at its first second", kOffice, at(20, 0, 0), {true, 30}},
        DutyCase{"end plus one second", kOffice, at(20, 0, 1), {false, 5}},
        DutyCase{"saturday", kOffice, at(12, 0, 0, 21, 6), {false, 5}},
        DutyCase{"first match wins", R"([{"interval_minutes":30},{"interval_minutes":10}])", at(12, 0), {true, 30}},
        DutyCase{"days as text", R"([{"days_of_week":["3","4"],"interval_minutes":7}])", at(12, 0), {true, 7}},
        DutyCase{"defaults cover all days", R"([{"interval_minutes":"15"}])", at(0, 0, 0, 22, 7), {true, 15}},
        DutyCase{"default end 23:59 at 23:59:30", R"([{}])", at(23, 59, 30), {false, 5}},
        DutyCase{"inclusive end date", R"([{"start_date":"2026-03-18","end_date":"2026-03-18"}])", at(23, 0), {true, 10}},
        DutyCase{"before start date", R"([{"start_date":"2026-03-19"}])", at(12, 0), {false, 5}},
        DutyCase{"start after end never matches", R"([{"start_time":"22:00","end_time":"06:00"}])", at(23, 0), {false, 5}},
        DutyCase{"unreadable record skipped", R"([{"start_time":"8点"},{"interval_minutes":20}])", at(12, 0), {true, 20}},
        DutyCase{"bad date skipped", R"([{"start_date":"2026/01/01"}])", at(12, 0), {false, 5}},
        DutyCase{"non-numeric day skipped", R"([{"days_of_week":["Mon"]}])", at(12, 0), {false, 5}},
        DutyCase{"non-numeric interval skipped", R"([{"interval_minutes":"ten"}])", at(12, 0), {false, 5}},
        DutyCase{"zero interval", R"([{"interval_minutes":0}])", at(12, 0), {true, 0}}),
    [](const auto& p) {
      // GoogleTest accepts only letters, digits and underscores here and needs unique names, so
      // two rows must differ in more than punctuation.
      std::string n = p.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace zelvo::rpa_engine
