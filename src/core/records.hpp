#pragma once
// Accessors of the task, step and work schedule records. Records are plain JSON
// objects written by users, the planner and peers: every accessor checks types and
// applies the documented default for absent or unusable fields.
#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelvo::records {

// Field of an object or null when the value is not an object or lacks the key.
const Json& field(const Json& record, const char* key);

// Text field: texts as they are, numbers and booleans in their text form,
// absent or null -> the default.
std::string text_field(const Json& record, const char* key, const std::string& def = {});
// Number given as a number or numeric text; absent -> def; unusable -> nullopt.
std::optional<double> number_field(const Json& record, const char* key, double def);
// A value as a real number (numbers, booleans, numeric text); nullopt otherwise.
std::optional<double> to_number(const Json& v);
// A value as a whole number as Python's int() reads it (reals cut to their whole part).
std::optional<long long> to_whole(const Json& v);

// Task record.
std::string task_name(const Json& task);
bool is_keep_alive(const Json& task);       // keep_alive, else KeepAlive
const Json& task_steps(const Json& task);   // the steps array, or an empty array
Json new_task(const std::string& name, Json steps = Json::array(), bool keep_alive = false);

// Step record.
std::string step_type(const Json& step);  // default "mouse"
bool is_jump(const Json& step);
// The step's pause in seconds as written: default 0.5 (0.1 for jump). Throws
// std::invalid_argument with a readable message when the value is not a number.
double step_wait_raw(const Json& step);
// The pause in force: capped at 60 s except for jump; never negative or NaN.
double step_wait(const Json& step);
// The same for a step whose type is known already (is_jump(step) == jump).
double step_wait(const Json& step, bool jump);
// How often a failed step is tried again: `retry`, 0..5 (default 0; other values are
// brought into the range, unusable ones count as 0).
int step_retry(const Json& step);
// The pause before each new attempt in seconds: `retry_wait`, 0..60 (default 1).
double step_retry_wait(const Json& step);

// Work schedule record, read with its defaults.
struct Schedule {
  int start_date = 0;  // yyyymmdd
  int end_date = 0;
  std::vector<int> days;  // ISO weekdays 1..7
  int start_minute = 0;   // minutes after midnight
  int end_minute = 0;
  long long interval_minutes = 10;
};
// nullopt with *error set when a field cannot be read.
std::optional<Schedule> read_schedule(const Json& record, std::string* error);
Json new_schedule();  // the settings view's default record

}  // namespace zelvo::records
