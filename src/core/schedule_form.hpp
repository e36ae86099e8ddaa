#pragma once
// What the settings view shows of a work schedule and how its texts become the record.
#include "core/json.hpp"

#include <array>
#include <string>

namespace zelvo::forms {

// Weekday numbers of the seven day boxes, Sunday first: 周日 周一 … 周六.
inline constexpr std::array<int, 7> kDayBoxNumbers = {7, 1, 2, 3, 4, 5, 6};
inline constexpr std::array<const char*, 7> kDayBoxLabels = {"周日", "周一", "周二", "周三",
                                                             "周四", "周五", "周六"};

struct ScheduleTexts {
  std::string start_date, end_date, start_time, end_time, interval;
  std::array<bool, 7> days{};  // by box, Sunday first
};

// The texts and boxes of a schedule row: interval 10 when missing, Monday to Friday when
// `days_of_week` is missing.
ScheduleTexts schedule_texts(const Json& schedule);

// The record after "保存": a copy of the loaded record with the five texts as typed, the
// interval as a whole number and the ticked days in box order (Sunday and Monday give
// [7, 1]). Throws std::invalid_argument with Python's message when the interval is not a
// whole number ("invalid literal for int() with base 10: '1.5'").
Json schedule_from_texts(const Json& loaded, const ScheduleTexts& texts);

}  // namespace zelvo::forms
