// Per-operation times of the web steps on 10 tabs with 3 frames each (one of them out
// of process) and a 1,000-row table: the global search for a missing and a present
// element, a set_variable step, a keyboard step and a table read.
//
// Environment: ZELVO_BENCH_PORT (debug port) and ZELVO_BENCH_BASE / ZELVO_BENCH_OTHER
// (fixture server, two origins); without them it starts its own browser and server.
#include "cdp/browser.hpp"
#include "platform/files.hpp"
#include "cdp/chromium_fixture.hpp"
#include "core/config_store.hpp"
#include "app/headless_app.hpp"
#include "rpa_engine/browser/cdp_browser.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/steps/web_steps.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

using namespace zelvo;

namespace {

// Shared state of the benchmarks, filled once by set_up and then reused, so that starting browsers
// and loading tabs stays out of the timings. chrome and server stay null when ZELVO_BENCH_PORT
// names a running browser. store stands before app because app is built on a reference to it, and
// members are destroyed in reverse order.
struct World {
  std::unique_ptr<test::Chromium> chrome;
  std::unique_ptr<test::FixtureServer> server;
  std::filesystem::path dir;
  std::unique_ptr<ConfigStore> store;
  std::unique_ptr<HeadlessApp> app;
  rpa_engine::Engine engine;
  rpa_engine::BrowserState browser;
  std::shared_ptr<rpa_engine::BrowserTab> table_tab;
  std::shared_ptr<rpa_engine::BrowserTab> first_tab;
};

// Null until set_up runs; the benchmarks and run_step dereference it unchecked.
World* world = nullptr;

// An unset variable reads the same as an empty one.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Loads every tab over a connection of its own, waits for the frames, drops that connection, and
// only then attaches the session that the steps use.
void set_up() {
  world = new World;
  int port = 0;
  std::string base, other;
  if (!env("ZELVO_BENCH_PORT").empty()) {
    port = std::stoi(env("ZELVO_BENCH_PORT"));
    base = env("ZELVO_BENCH_BASE");
    other = env("ZELVO_BENCH_OTHER");
  } else {
    world->chrome = std::make_unique<test::Chromium>();
    world->server = std::make_unique<test::FixtureServer>(ZELVO_BENCH_FIXTURES);
    port = world->chrome->port();
    base = "http://127.0.0.1:" + std::to_string(world->server->port());
    // Same server and port under another host name, so the browser treats these frames as another
    // site.
    other = "http://localhost:" + std::to_string(world->server->port());
  }
  world->dir = std::filesystem::temp_directory_path() / ("zelvo-web-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(world->dir);
  world->store = std::make_unique<ConfigStore>(Paths::make(world->dir, world->dir), platform::atomic_write_file);
  world->app = std::make_unique<HeadlessApp>(*world->store, HeadlessApp::Options{false, false});
  auto b = cdp::Browser::connect(port);
  std::vector<cdp::Page> tabs;
  for (int i = 0; i < 10; ++i) {
    cdp::Page p = b.new_page();
    p.navigate(base + "/cdp/bench_tab.html?other=" + other);
    tabs.push_back(p);
  }
  cdp::Page table = b.new_page();
  table.navigate(base + "/cdp/table.html");
  for (auto& p : tabs) {
    // Polls up to 200 times, 20 ms apart, so about 4 s per tab; after that the set-up goes on
    // without an error.
    for (int i = 0; i < 200; ++i) {
      int ready = 0;
      for (const auto& f : p.frames()) {
        // A frame may throw while it is still loading; it then adds nothing to this round's total
        // and is tried again in the next.
        try {
          if (!f.is_main()) ready += f.locator("#frame-target").count();
        } catch (...) {
        }
      }
      if (ready == 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  b.disconnect();
  world->engine.browser = rpa_engine::make_cdp_browser_connector();
  world->engine.debug_port = port;
  rpa_engine::register_web_executors(world->engine.executors);
  world->browser.session = world->engine.browser->attach(port, std::chrono::milliseconds(5000));
  for (const auto& t : world->browser.session->tabs()) {
    if (t->url().find("table.html") != std::string::npos) world->table_tab = t;
    // The first bench tab in session order is kept, whereas the line above would keep the last
    // table tab.
    if (!world->first_tab && t->url().find("bench_tab.html") != std::string::npos) world->first_tab = t;
  }
}

// Each call gets empty variables and starts on first_tab, so no run depends on what an earlier one
// left there. The step's type must be a registered one, since the executor found is used
// unchecked.
rpa_engine::StepResult run_step(const Json& step) {
  Json vars = Json::object();
  RemoteRunContext remote;
  world->browser.page = world->first_tab;
  rpa_engine::StepContext ctx{*world->app, world->engine, step, 1, 0.0, vars, world->browser, remote};
  return world->engine.executors.find(step["type"].get<std::string>())->execute(ctx);
}

// With no match to stop at, the search has to go through everything it covers.
void BM_global_search_missing(benchmark::State& state) {
  for (auto _ : state) {
    auto found = rpa_engine::find_element_globally(*world->browser.session, "#does-not-exist");
    if (found.tab) state.SkipWithError("found a missing element");
  }
}
BENCHMARK(BM_global_search_missing)->Unit(benchmark::kMillisecond);

void BM_global_search_oopif_last_tab(benchmark::State& state) {
  // Only the out-of-process frames have #frame-target; the first tab's is found first.
  for (auto _ : state) {
    auto found = rpa_engine::find_element_globally(*world->browser.session, "#frame-target");
    if (!found.tab) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_global_search_oopif_last_tab)->Unit(benchmark::kMillisecond);

void BM_set_variable_step(benchmark::State& state) {
  const Json step = {{"type", "set_variable"}, {"selector", "#target"}};
  for (auto _ : state) {
    if (!run_step(step).success) state.SkipWithError("step failed");
  }
}
BENCHMARK(BM_set_variable_step)->Unit(benchmark::kMillisecond);

void BM_keyboard_step_11_chars(benchmark::State& state) {
  const Json step = {{"type", "keyboard"}, {"key", "hello world"}};
  // Focused once, outside the timed loop: the step names no selector, so its keys rely on the
  // field keeping the focus.
  cdp_page(*world->first_tab).locator("#field").focus();
  for (auto _ : state) {
    if (!run_step(step).success) state.SkipWithError("step failed");
  }
}
BENCHMARK(BM_keyboard_step_11_chars)->Unit(benchmark::kMillisecond);

void BM_table_read_1000(benchmark::State& state) {
  const cdp::Page& page = rpa_engine::cdp_page(*world->table_tab);
  for (auto _ : state) {
    auto rows = rpa_engine::get_table_data(page, "#data");
    // 1001 rows, not 1000, make up a full read; a missing result or any other count marks the
    // benchmark as failed.
    if (!rows || rows->size() != 1001) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_table_read_1000)->Unit(benchmark::kMillisecond);

}  // namespace

// Initialize comes first to take the benchmark library's own flags out of argv; set_up must finish
// before any benchmark runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_up();
  benchmark::RunSpecifiedBenchmarks();
  // Lets go of the steps' page before its session is detached.
  world->browser.page.reset();
  world->browser.session->detach();
  std::filesystem::remove_all(world->dir);
  return 0;
}
