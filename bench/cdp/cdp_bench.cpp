// Per-operation times of the DevTools client on 10 tabs with 3 frames each (one of
// them out of process), a 1,000-row table, clicks and typing. run.sh runs it and the
// same operations in Playwright against one Chromium and prints both.
//
// Environment: ZELVO_BENCH_PORT (debug port), ZELVO_BENCH_BASE (http://127.0.0.1:P),
// ZELVO_BENCH_OTHER (http://localhost:P). Without them it starts its own browser and server.
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "cdp/error.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

using namespace zelvo;

namespace {

constexpr int kTabs = 10;
// Returns one array per tr, holding the trimmed innerText of its td and th cells, so a header row
// comes back as a row like the others.
const char* kTableScript = R"((sel) => Array.from(document.querySelector(sel).querySelectorAll('tr'),
    (tr) => Array.from(tr.querySelectorAll('td,th'), (c) => c.innerText.trim())))";

// State shared by the benchmark bodies, which dereference it unchecked, so setup() has to succeed
// first. chrome and server stay null when the port comes from the environment. Members are
// destroyed in reverse order: the page handles go before the browser connection, and that goes
// before the server and the Chromium process.
struct World {
  std::unique_ptr<test::Chromium> chrome;
  std::unique_ptr<test::FixtureServer> server;
  std::unique_ptr<cdp::Browser> browser;
  std::vector<cdp::Page> tabs;
  // Points into all, so all must not grow or be reassigned once this is set.
  cdp::Page* table = nullptr;
  std::vector<cdp::Page> all;
};

World* world = nullptr;

// An unset variable becomes an empty string, because a std::string must not be built from a null
// pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void setup() {
  world = new World();
  int port = std::atoi(env("ZELVO_BENCH_PORT").c_str());
  std::string base = env("ZELVO_BENCH_BASE"), other = env("ZELVO_BENCH_OTHER");
  // atoi gives 0 for an unset or non-numeric port, which leads here. base and other are then
  // overwritten even if they were set. With a port given, both are used exactly as the environment
  // has them.
  if (port <= 0) {
    world->chrome = std::make_unique<test::Chromium>();
    world->server = std::make_unique<test::FixtureServer>(ZELVO_BENCH_FIXTURES);
    port = world->chrome->port();
    base = "http://127.0.0.1:" + std::to_string(world->server->port());
    other = "http://localhost:" + std::to_string(world->server->port());
  }
  world->browser = std::make_unique<cdp::Browser>(cdp::Browser::connect(port));
  for (int i = 0; i < kTabs; ++i) {
    auto p = world->browser->new_page();
    p.navigate(base + "/cdp/bench_tab.html?other=" + other);
    world->tabs.push_back(p);
  }
  auto t = world->browser->new_page();
  t.navigate(base + "/cdp/table.html");
  world->all = world->tabs;
  world->all.push_back(t);
  // Taken after the last push_back, since a later one could move the elements and leave the
  // pointer dangling.
  world->table = &world->all.back();
  // Wait until every frame of every tab is loaded and attached.
  for (auto& p : world->tabs) {
    // At most 200 polls with 20 ms pauses, so the sleeping adds up to no more than 4 s per tab
    // before setup moves on.
    for (int i = 0; i < 200; ++i) {
      auto frames = p.frames();
      int ready = 0;
      for (auto& f : frames) ready += f.locator("#frame-target").count();
      // Four frames are the main one and its three children. The frame count alone is not enough,
      // as a frame can be attached before its content is there, so #frame-target must also be
      // found three times.
      if (frames.size() == 4 && ready == 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The table page was opened last, while clicks and typing work on tabs[0], so that tab is
  // brought forward once, outside the timed loops.
  world->tabs[0].bring_to_front();
}

void teardown() {
  for (auto& p : world->all) {
    // Each close has its own try, so a page that fails to close does not keep the rest open.
    try {
      p.close();
    } catch (const cdp::Error&) {
    }
  }
  delete world;
}

void count_present(benchmark::State& state) {
  // Built before the loop, so that only the count itself is timed.
  auto l = world->tabs[0].locator("#target");
  for (auto _ : state) benchmark::DoNotOptimize(l.count());
}

// With four frames in each of the 10 tabs, one iteration makes 10 frames() calls and 40 count()
// calls, one after the other.
void count_missing_all_seq(benchmark::State& state) {
  for (auto _ : state) {
    int found = 0;
    for (auto& p : world->tabs)
      for (auto& f : p.frames()) found += f.locator("#does-not-exist").count();
    if (found) state.SkipWithError("found a missing element");
  }
}

// Does the same lookups as count_missing_all_seq, but gathers the locators first and hands them to
// count_each in one call. The frames() calls are timed in both, so the two figures differ in how
// the counts are asked for.
void count_missing_all_batched(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<cdp::Locator> all;
    for (auto& p : world->tabs)
      for (auto& f : p.frames()) all.push_back(f.locator("#does-not-exist"));
    auto counts = cdp::count_each(all);
    for (int c : counts)
      if (c != 0) state.SkipWithError("unexpected count");
  }
}

void click_main(benchmark::State& state) {
  auto l = world->tabs[0].locator("#target");
  for (auto _ : state) l.click();
}

void click_oopif(benchmark::State& state) {
  // The frame list is fetched once before timing, and the click goes to its last entry.
  auto frames = world->tabs[0].frames();
  auto l = frames.back().locator("#frame-target");
  for (auto _ : state) l.click();
}

void type_11(benchmark::State& state) {
  auto& p = world->tabs[0];
  // Focus is set before timing, and typing relies on it staying in the field. Nothing clears the
  // field between iterations: 50 iterations type 550 characters.
  p.locator("#field").focus();
  for (auto _ : state) p.type("hello world");
}

void press_ctrl_a(benchmark::State& state) {
  auto& p = world->tabs[0];
  p.locator("#field").focus();
  for (auto _ : state) p.press("Control+a");
}

void insert_text(benchmark::State& state) {
  auto& p = world->tabs[0];
  p.locator("#field").focus();
  for (auto _ : state) p.insert_text("你好，世界 hello 😀");
}

void fill(benchmark::State& state) {
  auto l = world->tabs[0].locator("#field");
  for (auto _ : state) l.fill("filled text 填入");
}

void table_read_1000(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = world->table->evaluate(kTableScript, "#data");
    // 1,000 data rows and the header row, since the script takes every tr.
    if (rows.size() != 1001) state.SkipWithError("wrong row count");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    setup();
  } catch (const std::exception& e) {
    std::cerr << "bench setup failed: " << e.what() << "\n";
    return 1;
  }
  auto ms = benchmark::kMillisecond;
  // Fixed iteration counts keep the library from choosing its own, so each run performs the same
  // number of operations.
  benchmark::RegisterBenchmark("count_present", count_present)->Unit(ms)->Iterations(200);
  benchmark::RegisterBenchmark("count_missing_all_seq", count_missing_all_seq)->Unit(ms)->Iterations(50);
  benchmark::RegisterBenchmark("count_missing_all_batched", count_missing_all_batched)->Unit(ms)->Iterations(50);
  benchmark::RegisterBenchmark("click_main", click_main)->Unit(ms)->Iterations(50);
  benchmark::RegisterBenchmark("click_oopif", click_oopif)->Unit(ms)->Iterations(50);
  benchmark::RegisterBenchmark("type_11_chars", type_11)->Unit(ms)->Iterations(50);
  benchmark::RegisterBenchmark("press_ctrl_a", press_ctrl_a)->Unit(ms)->Iterations(100);
  benchmark::RegisterBenchmark("insert_text", insert_text)->Unit(ms)->Iterations(100);
  benchmark::RegisterBenchmark("fill", fill)->Unit(ms)->Iterations(100);
  benchmark::RegisterBenchmark("table_read_1000", table_read_1000)->Unit(ms)->Iterations(30);
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    // An exception from a benchmark body ends the whole run. The tabs are still closed, which
    // matters when the browser was started elsewhere and lives on.
    std::cerr << "bench failed: " << e.what() << "\n";
    teardown();
    return 1;
  }
  benchmark::Shutdown();
  teardown();
  return 0;
}
