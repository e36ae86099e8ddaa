#pragma once
// The record of one task run while it runs: collects the log lines of each step through
// the application's log tap, hands each finished step to the run history (with a picture
// of the tab or the screen when it failed), and at the end sends the run's summary over
// the agent channel. Without a history in the engine only the summary is sent.
#include "core/app_context.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/step_executor.hpp"
#include "rpa_engine/history/run_record.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

class RunRecording {
 public:
  RunRecording(const Engine& engine, AppContext& app, std::string task, rpa_engine::Trigger trigger);
  // A run that was not finished ended by an error (failed) or a stop.
  ~RunRecording();
  RunRecording(const RunRecording&) = delete;
  RunRecording& operator=(const RunRecording&) = delete;

  void begin_step(int number, const std::string& type);
  // `error` is the exception text when the step threw; otherwise the step's last failure
  // line is taken. A failed web step takes a picture of `browser.page`, a desktop step one
  // of the screen.
  void end_step(bool success, int attempts, const std::string& error, BrowserState& browser);
  void finish(bool stopped);

 private:
  struct Lines {
    std::mutex mutex;
    bool open = false;
    bool all = true;  // every line, for the history; else only the failure lines a step's error is read from
    std::vector<std::string> lines;
  };
  void end(rpa_engine::Outcome outcome);

  const Engine& engine_;
  AppContext& app_;
  std::string task_;
  rpa_engine::Trigger trigger_;
  std::int64_t started_ms_ = 0;
  rpa_engine::RunHistory* store_ = nullptr;
  std::uint64_t token_ = 0;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  rpa_engine::StepRecord step_;
  int total_ = 0;
  int failed_ = 0;
  rpa_engine::StepRecord first_failure_;
  bool has_failure_ = false;
  bool ended_ = false;
};

// The summary message of a finished run for the agent channel (no pictures).
Json run_summary_message(const rpa_engine::RunSummary& run, const rpa_engine::StepRecord* failed_step);

}  // namespace zelvo::rpa_engine
