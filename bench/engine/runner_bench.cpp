// Overhead of the task runner per step: one task of 10,000 steps, half of them variable
// steps (a trivial executor that records its success and a data value, with a
// placeholder selector), half jumps that test the variable, all with waits of 0.
// Log lines are produced but not printed, so the figure is the runner's own cost.
#include "core/config_store.hpp"
#include "platform/files.hpp"
#include "app/headless_app.hpp"
#include "core/records.hpp"
#include "rpa_engine/engine/browser.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "rpa_engine/history/run_history.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

namespace {

using namespace zelvo;
using namespace zelvo::rpa_engine;

// One tab that never changes: the browser is not what is measured.
class StillTab : public BrowserTab {
 public:
  std::string url() override { return "https://example.org/form"; }
  std::string title() override { return "Form"; }
  void bring_to_front() override {}
  void close() override {}
  bool is_closed() override { return false; }
};

class StillBrowser : public BrowserConnector {
 public:
  class Session : public BrowserSession {
   public:
    std::vector<std::shared_ptr<BrowserTab>> tabs() override { return {tab_}; }
    void detach() override {}

   private:
    std::shared_ptr<BrowserTab> tab_ = std::make_shared<StillTab>();
  };
  std::unique_ptr<BrowserSession> attach(int, std::chrono::milliseconds) override {
    return std::make_unique<Session>();
  }
};

Json make_task(int steps) {
  Json list = Json::array();
  for (int i = 0; i < steps; ++i) {
    if (i % 2 == 0) {
      list.push_back(Json{{"type", "set_variable"}, {"selector", "{field}_" + std::to_string(i % 16)},
                          {"bind_var", "found"}, {"data_var", "value"}, {"wait", 0}});
    } else if (i % 10 == 9 && i + 2 <= steps) {
      // unconditional jump to the next step: logs the pointer move
      list.push_back(Json{{"type", "jump"}, {"target_step", i + 2}, {"wait", 0}});
    } else {
      list.push_back(Json{{"type", "jump"}, {"condition_var", "found"}, {"condition_val", "False"},
                          {"target_step", 1}, {"wait", 0}});
    }
  }
  return records::new_task("bench", list);
}

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The application (log lines kept nowhere), the still browser and the trivial variable step.
struct Bench {
  explicit Bench(const std::filesystem::path& dir)
      : store(Paths::make(dir, dir), platform::atomic_write_file), app(store, HeadlessApp::Options{false, false}) {
    app.set_remote_run({Json{{"field", "input"}}, "", ""});
    engine.browser = std::make_shared<StillBrowser>();
    engine.executors.add("set_variable", [](StepContext& ctx) {
      const std::string sel = ctx.process_selector(records::text_field(ctx.step, "selector"));
      return StepResult{true, Json(sel)};
    });
  }
  ConfigStore store;
  HeadlessApp app;
  Engine engine;
};

void BM_RunnerSteps(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  Bench b(std::filesystem::temp_directory_path() / "zelvo-bench-engine");
  Engine& engine = b.engine;
  HeadlessApp& app = b.app;
  const std::vector<Json> tasks{make_task(steps)};
  for (auto _ : state) run_process(engine, app, tasks);
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(steps) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_KiB"] = static_cast<double>(peak_rss_kib());
}

BENCHMARK(BM_RunnerSteps)->Arg(10000)->Unit(benchmark::kMillisecond);

// The run history's cost per step: 10,000 variable steps (each one recorded with its two log
// lines), without a history (0), with one (1), and with one including the wait until the
// writer has stored everything (2). The run thread never waits for the disk, so (1) is what
// the run itself pays; (2) shows that the writer keeps up.
void BM_RecordedSteps(benchmark::State& state) {
  constexpr int kSteps = 10000;
  const int mode = static_cast<int>(state.range(0));
  const auto dir = std::filesystem::temp_directory_path() / ("zelvo-bench-history-" + std::to_string(mode));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Bench b(dir);
  Engine& engine = b.engine;
  HeadlessApp& app = b.app;
  if (mode > 0) {
    rpa_engine::HistoryOptions o;
    o.dir = dir;
    o.max_runs = 0;
    engine.history = rpa_engine::RunHistory::open(o);
  }
  Json list = Json::array();
  for (int i = 0; i < kSteps; ++i)
    list.push_back(Json{{"type", "set_variable"}, {"selector", "{field}_" + std::to_string(i % 16)},
                        {"bind_var", "found"}, {"data_var", "value"}, {"wait", 0}});
  const std::vector<Json> tasks{records::new_task("bench", list)};
  for (auto _ : state) {
    run_process(engine, app, tasks);
    if (mode == 2) engine.history->flush();
  }
  if (engine.history) engine.history->flush();
  // The time per iteration in milliseconds divided by 10 is microseconds per step.
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(kSteps) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  engine.history.reset();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_RecordedSteps)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
