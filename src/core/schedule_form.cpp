/*
 * Converts a schedule record to the texts and day boxes of a form, and back. Both directions walk
 * kDayBoxNumbers, so a box's position, not its weekday number, links the form to the record. Only
 * the way back can reject input, and it does so before building anything.
 */
#include "core/schedule_form.hpp"

#include "core/records.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <stdexcept>

namespace zelvo::forms {

namespace {

std::string shown(const Json& record, const char* key) {
  const Json& v = records::field(record, key);
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return text::py_str(v);
}

}  // namespace

ScheduleTexts schedule_texts(const Json& schedule) {
  ScheduleTexts t;
  t.start_date = shown(schedule, "start_date");
  t.end_date = shown(schedule, "end_date");
  t.start_time = shown(schedule, "start_time");
  t.end_time = shown(schedule, "end_time");
  t.interval = records::field(schedule, "interval_minutes").is_null() ? "10" : shown(schedule, "interval_minutes");
  const Json& days = records::field(schedule, "days_of_week");
  // Box 0 stands for day 7 and box 1 for day 1. Missing days tick boxes 1 to 5; a value that is
  // neither null nor an array leaves all boxes unticked, and array elements that do not convert
  // match no box.
  for (std::size_t i = 0; i < kDayBoxNumbers.size(); ++i) {
    const int n = kDayBoxNumbers[i];
    if (days.is_null()) {
      t.days[i] = n >= 1 && n <= 5;
    } else if (days.is_array()) {
      t.days[i] = std::any_of(days.begin(), days.end(), [n](const Json& d) {
        const auto v = records::to_whole(d);
        return v && *v == n;
      });
    }
  }
  return t;
}

Json schedule_from_texts(const Json& loaded, const ScheduleTexts& texts) {
  const auto interval = text::py_int(texts.interval);
  if (!interval) {
    throw std::invalid_argument("invalid literal for int() with base 10: " + text::py_repr(Json(texts.interval)));
  }
  Json days = Json::array();
  for (std::size_t i = 0; i < kDayBoxNumbers.size(); ++i) {
    if (texts.days[i]) days.push_back(kDayBoxNumbers[i]);
  }
  // Starting from the loaded record keeps its other keys; anything but an object is replaced by an
  // empty one.
  Json r = loaded.is_object() ? loaded : Json::object();
  r["start_date"] = texts.start_date;
  r["end_date"] = texts.end_date;
  r["start_time"] = texts.start_time;
  r["end_time"] = texts.end_time;
  r["interval_minutes"] = *interval;
  r["days_of_week"] = days;
  return r;
}

}  // namespace zelvo::forms
