/*
 * Follows one task run from its first step to its summary. The constructor opens the run in the
 * history, if there is one, and installs a log tap; begin_step and end_step then bracket each
 * step, and the lines logged between them become that step's log. finish, or the destructor when
 * finish was not reached, removes the tap, closes the history entry and sends the summary. The
 * line buffer is shared with the tap and guarded by its mutex, since lines may be logged from
 * other threads.
 */
#include "rpa_engine/engine/run_recording.hpp"

#include "core/ignored.hpp"
#include "core/text.hpp"
#include "platform/screen_capture.hpp"
#include "rpa_engine/history/run_history.hpp"

#include <exception>

namespace zelvo::rpa_engine {

namespace {

bool is_failure_line(const std::string& line) {
  return line.find("❌") != std::string::npos || line.find("⚠️") != std::string::npos;
}

// The step's own failure report: its last "❌" line, else its last "⚠️" line.
std::string failure_line(const std::vector<std::string>& lines) {
  std::string warning;
  // Searching backwards returns at the first error line found, while the latest warning is only
  // remembered. For the lines warning A, error B, warning C the result is B.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("❌") != std::string::npos) return text::trim(*it);
    if (warning.empty() && it->find("⚠️") != std::string::npos) warning = text::trim(*it);
  }
  return warning;
}

}  // namespace

RunRecording::RunRecording(const Engine& engine, AppContext& app, std::string task, rpa_engine::Trigger trigger)
    : engine_(engine), app_(app), task_(std::move(task)), trigger_(trigger), started_ms_(rpa_engine::now_ms()),
      store_(engine.history.get()) {
  if (store_) token_ = store_->begin_run(task_, trigger_, started_ms_);
  // Without a history only a failing step's error is read from its lines.
  lines_->all = store_ != nullptr;
  // The tap holds the buffer weakly, so a call that comes after this object is gone finds nothing
  // to lock and does nothing.
  std::weak_ptr<Lines> weak = lines_;
  app_.set_log_tap([weak](const std::string& line) {
    if (auto l = weak.lock()) {
      if (!l->all && !is_failure_line(line)) return;
      std::lock_guard lock(l->mutex);
      if (l->open) l->lines.push_back(line);
    }
  });
}

RunRecording::~RunRecording() {
  if (!ended_) {
    try {
      // An uncaught exception here means the run is being left by a throw, which counts as failed;
      // any other early exit counts as stopped.
      end(std::uncaught_exceptions() > 0 ? rpa_engine::Outcome::failed : rpa_engine::Outcome::stopped);
    } catch (...) {
      ignore_exception("析构时结束运行记录");
    }
  }
}

void RunRecording::begin_step(int number, const std::string& type) {
  step_ = rpa_engine::StepRecord{};
  step_.number = number;
  step_.type = type;
  step_.started_ms = rpa_engine::now_ms();
  std::lock_guard lock(lines_->mutex);
  lines_->open = true;
  lines_->lines.clear();
}

void RunRecording::end_step(bool success, int attempts, const std::string& error, BrowserState& browser) {
  {
    // Closing the buffer and taking its lines under one lock keeps later lines out of this step.
    // The swap leaves an empty buffer, because begin_step reset step_.log.
    std::lock_guard lock(lines_->mutex);
    lines_->open = false;
    step_.log.swap(lines_->lines);
  }
  step_.success = success;
  step_.attempts = attempts;
  ++total_;
  rpa_engine::Picture picture;
  if (!success) {
    ++failed_;
    // The exception text comes first, then the step's own lines, then a fixed text, so a failed
    // step has a non-empty error.
    step_.error = !error.empty() ? error : failure_line(step_.log);
    if (step_.error.empty()) step_.error = "步骤执行失败";
    const StepGroup group = step_group(step_.type);
    if (group == StepGroup::web && browser.page) {
      rpa_engine::Evidence ev;
      try {
        ev.url = browser.page->url();
        ev.title = browser.page->title();
        if (store_) picture.png = browser.page->screenshot_png();
      } catch (...) {
        // A tab that cannot be read leaves what was read so far.
        ignore_exception("读取标签页");
      }
      step_.evidence = std::move(ev);
    } else if (group == StepGroup::desktop && store_) {
      platform::ScreenCapture screen;
      if (screen.available()) {
        auto shot = screen.capture();
        if (shot.ok()) picture.image = std::move(shot.value());
      }
      step_.evidence = rpa_engine::Evidence{};
    }
    if (!has_failure_) {
      // This copy must be made before step_ is moved into the history below. Its log is dropped
      // because the summary uses only the number, type, error and url.
      first_failure_ = step_;
      first_failure_.log.clear();
      has_failure_ = true;
    }
  }
  // The time runs from begin_step, so it covers all attempts and the pauses between them.
  step_.duration_ms = rpa_engine::now_ms() - step_.started_ms;
  if (store_) store_->add_step(token_, std::move(step_), std::move(picture));
}

void RunRecording::finish(bool stopped) {
  // A stop outranks failures: a run with two failed steps that was then stopped is recorded as
  // stopped.
  end(stopped ? rpa_engine::Outcome::stopped : failed_ > 0 ? rpa_engine::Outcome::failed : rpa_engine::Outcome::finished);
}

void RunRecording::end(rpa_engine::Outcome outcome) {
  // Set first, so that if something below throws, the destructor does not end the run a second
  // time.
  ended_ = true;
  app_.set_log_tap(nullptr);
  const std::int64_t ended = rpa_engine::now_ms();
  if (store_) store_->end_run(token_, outcome, total_, failed_, ended);
  rpa_engine::RunSummary run;
  run.task = task_;
  run.trigger = trigger_;
  run.started_ms = started_ms_;
  run.ended_ms = ended;
  run.outcome = outcome;
  run.steps_total = total_;
  run.steps_failed = failed_;
  app_.ws_send_result(run_summary_message(run, has_failure_ ? &first_failure_ : nullptr));
}

Json run_summary_message(const rpa_engine::RunSummary& run, const rpa_engine::StepRecord* failed_step) {
  Json m = Json::object();
  m["type"] = "run_summary";
  m["task"] = run.task;
  m["trigger"] = rpa_engine::trigger_name(run.trigger);
  m["started"] = rpa_engine::iso_time(run.started_ms);
  m["ended"] = rpa_engine::iso_time(run.ended_ms);
  m["outcome"] = rpa_engine::outcome_name(run.outcome);
  m["steps_total"] = run.steps_total;
  m["steps_failed"] = run.steps_failed;
  if (failed_step) {
    m["failed_step"] = Json{{"number", failed_step->number},
                            {"type", failed_step->type},
                            {"error", text::make_valid_utf8(failed_step->error)},
                            {"url", failed_step->evidence ? failed_step->evidence->url : std::string()}};
  } else {
    m["failed_step"] = nullptr;
  }
  return m;
}

}  // namespace zelvo::rpa_engine
