#pragma once
// The records of the run history: one run per task executed, its steps with their log
// lines, and the evidence of a failed step. Plain values, shared by the recorder, the
// history store, zelvo-cli and the window.
#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

// Who started a run.
enum class Trigger { manual, loop, remote, assistant };
// How a run ended; `running` only while it is in progress.
enum class Outcome { running, finished, failed, stopped, interrupted };

// Wire and command-line names ("manual", "finished", …) and the labels the window shows
// (手动, 完成, …).
const char* trigger_name(Trigger t);
const char* trigger_label(Trigger t);
std::optional<Trigger> trigger_from_name(const std::string& name);
const char* outcome_name(Outcome o);
const char* outcome_label(Outcome o);
std::optional<Outcome> outcome_from_name(const std::string& name);

// What was seen when a step failed: a picture file (absolute path; empty when none was
// taken or retention removed it), and for a web step the tab's address and title.
struct Evidence {
  std::string picture;
  std::string url;
  std::string title;
};

struct StepRecord {
  int number = 0;  // 1-based position in the task
  std::string type;
  std::int64_t started_ms = 0;  // Unix time in milliseconds
  std::int64_t duration_ms = 0;
  bool success = false;
  int attempts = 1;
  std::string error;              // empty on success
  std::vector<std::string> log;   // the log lines written while the step ran
  std::optional<Evidence> evidence;
};

struct RunSummary {
  std::int64_t id = 0;
  std::string task;
  Trigger trigger = Trigger::manual;
  std::int64_t started_ms = 0;
  std::int64_t ended_ms = 0;  // 0 while running
  Outcome outcome = Outcome::running;
  int steps_total = 0;
  int steps_failed = 0;
};

struct RunDetail {
  RunSummary run;
  std::vector<StepRecord> steps;
};

// Milliseconds since the Unix epoch, now.
std::int64_t now_ms();
// ISO 8601 local time with its offset: "2026-12-21T09:30:05+08:00".
std::string iso_time(std::int64_t ms);

// The JSON forms zelvo-cli prints (field names of the history command).
Json summary_json(const RunSummary& run);
Json detail_json(const RunDetail& detail);

}  // namespace zelvo::rpa_engine
