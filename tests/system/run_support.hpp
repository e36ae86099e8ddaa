#pragma once
// Runs tasks through the real task runner with a capturing HeadlessApp and an engine
// whose executors the test registers.
#include "core/config_store.hpp"
#include "platform/files.hpp"
#include "app/headless_app.hpp"
#include "core/temp_dir.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/task_runner.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zelvo::test {

struct RunFixture {
  TempDir dir;
  ConfigStore store{Paths::make(dir.path(), {}), platform::atomic_write_file};
  HeadlessApp app{store, HeadlessApp::Options{false, true}};
  rpa_engine::Engine engine;
  std::vector<Json> sent;       // result messages handed to the agent channel
  std::vector<Json> summaries;  // the run summaries sent at the end of each run

  RunFixture() {
    app.set_result_sender([this](const Json& m) {
      (m.value("type", "") == "run_summary" ? summaries : sent).push_back(m);
      return true;
    });
  }

  // Runs one task with these steps; remote parameters become runtime variables.
  std::vector<std::string> run(const Json& steps, const Json& params = Json::object(),
                               const std::string& req_id = {}, const std::string& task_name = {}) {
    RemoteRunContext remote;
    remote.ws_task_params = params;
    remote.ws_req_id = req_id;
    remote.ws_task_name = task_name;
    app.set_remote_run(remote);
    app.clear_log();
    Json task = Json::object();
    task["name"] = "测试任务";
    task["steps"] = steps;
    rpa_engine::run_process(engine, app, std::vector<Json>{task});
    app.drain_ui();
    return app.log_lines();
  }
};

inline bool has_line(const std::vector<std::string>& lines, const std::string& needle) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// Index of the first line containing needle, or -1.
inline int line_index(const std::vector<std::string>& lines, const std::string& needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace zelvo::test
