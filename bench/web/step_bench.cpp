// Whole web steps as a task runs them, for the side-by-side with Playwright in
// bench/web/run.sh (bench/web/steps.mjs does the same work there):
//   click_main      a mouse click step on a button of a page of cards
//   click_oopif     a mouse click step on a button in a frame of another site
//   scraper_1000    a one-page scraper step on a 1,000-row table
//   set_variable_26 a set_variable step on a page with 26 frames
// Each tab is the only one open while it is measured (the steps search every tab).
// Prints one JSON object {case: {"median": ms, "mean": ms, "runs": n, "failed": k}};
// the "…_minus_pauses" entries take off the step's fixed pauses (300 ms before a
// click, 2 s before a table page).
//
// Environment: ZELVO_BENCH_PORT (debug port), ZELVO_BENCH_BASE / ZELVO_BENCH_OTHER
// (the fixture server under two origins).
#include "cdp/browser.hpp"
#include "core/config_store.hpp"
#include "app/headless_app.hpp"
#include "platform/files.hpp"
#include "rpa_engine/browser/cdp_browser.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/steps/web_steps.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <unistd.h>

using namespace zelvo;
using Clock = std::chrono::steady_clock;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Stats {
  std::vector<double> ms;
  int failed = 0;
  Json json(double minus = 0) const {
    std::vector<double> v = ms;
    for (double& x : v) x -= minus;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    const double median = v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {{"median", median}, {"mean", v.empty() ? 0 : sum / v.size()}, {"runs", v.size()}, {"failed", failed}};
  }
};

// Opens `url` as the only tab, waits until `ready` holds on it.
cdp::Page only_tab(cdp::Browser& b, const std::string& url, const std::function<bool(const cdp::Page&)>& ready) {
  cdp::Page p = b.new_page();
  p.navigate(url);
  for (auto& other : b.pages()) {
    if (!(other == p)) other.close();
  }
  for (int i = 0; i < 300 && !ready(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ready(p)) throw std::runtime_error("the page did not get ready: " + url);
  return p;
}

int frames_with(const cdp::Page& p, const std::string& selector) {
  int n = 0;
  for (const auto& f : p.frames()) {
    try {
      if (!f.is_main() && f.locator(selector).count() > 0) ++n;
    } catch (...) {
    }
  }
  return n;
}

struct Runner {
  HeadlessApp& app;
  rpa_engine::Engine& engine;
  int port;
  // Runs the step `runs` times (after two warm-up runs) on the session's only tab.
  Stats measure(const Json& step, int runs, const std::function<bool(const rpa_engine::StepResult&)>& ok) {
    auto session = engine.browser->attach(port, std::chrono::milliseconds(5000));
    rpa_engine::BrowserState browser;
    browser.session = std::move(session);
    Stats s;
    for (int i = -2; i < runs; ++i) {
      browser.page = browser.session->tabs().back();
      Json vars = Json::object();
      RemoteRunContext remote;
      rpa_engine::StepContext ctx{app, engine, step, 1, 0.0, vars, browser, remote};
      const auto t0 = Clock::now();
      rpa_engine::StepResult r;
      bool good = false;
      try {
        r = engine.executors.find(step["type"].get<std::string>())->execute(ctx);
        good = ok(r);
      } catch (const std::exception& e) {
        std::cerr << "step failed: " << e.what() << "\n";
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (i < 0) continue;
      if (good)
        s.ms.push_back(ms);
      else
        ++s.failed;
    }
    browser.page.reset();
    browser.session->detach();
    return s;
  }
};

}  // namespace

int main() {
  const int port = std::atoi(env("ZELVO_BENCH_PORT").c_str());
  const std::string base = env("ZELVO_BENCH_BASE"), other = env("ZELVO_BENCH_OTHER");
  if (port <= 0 || base.empty() || other.empty()) {
    std::cerr << "set ZELVO_BENCH_PORT, ZELVO_BENCH_BASE and ZELVO_BENCH_OTHER (bench/web/run.sh does)\n";
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("zelvo-step-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ConfigStore store(Paths::make(dir, dir), platform::atomic_write_file);
  HeadlessApp app(store, HeadlessApp::Options{false, false});
  rpa_engine::Engine engine;
  engine.browser = rpa_engine::make_cdp_browser_connector();
  engine.debug_port = port;
  rpa_engine::register_web_executors(engine.executors);
  Runner run{app, engine, port};
  const auto success = [](const rpa_engine::StepResult& r) { return r.success; };
  Json out = Json::object();
  auto b = cdp::Browser::connect(port);

  {
    cdp::Page p = only_tab(b, base + "/web/bench_click.html?other=" + other,
                           [](const cdp::Page& pg) { return frames_with(pg, "#cross-btn") == 1; });
    Stats s = run.measure({{"type", "mouse"}, {"action", "click"}, {"selector", "#buy"}, {"wait", 0}}, 20, success);
    // Every counted click reached the button (the two warm-up runs too).
    const int clicks = std::stoi(p.locator("#count").text());
    const int missed = static_cast<int>(s.ms.size()) + 2 - clicks;
    if (missed > 0) s.failed += missed;
    out["click_main"] = s.json();
    out["click_main_minus_pauses"] = s.json(300);
    Stats f = run.measure({{"type", "mouse"}, {"action", "click"}, {"selector", "#cross-btn"}, {"wait", 0}}, 20, success);
    out["click_oopif"] = f.json();
    out["click_oopif_minus_pauses"] = f.json(300);
  }
  {
    cdp::Page p = only_tab(b, base + "/cdp/table.html", [](const cdp::Page& pg) {
      return pg.evaluate("() => document.querySelectorAll('#data tr').length").get<int>() == 1001;
    });
    // The table read alone, without the step around it.
    Stats t;
    for (int i = -2; i < 10; ++i) {
      const auto t0 = Clock::now();
      const auto rows = rpa_engine::get_table_data(p, "data");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (i < 0) continue;
      if (rows && rows->size() == 1001)
        t.ms.push_back(ms);
      else
        ++t.failed;
    }
    out["table_read_1000"] = t.json();
    Stats s = run.measure({{"type", "scraper"}, {"table_id", "data"}, {"wait", 0}}, 5, [](const rpa_engine::StepResult& r) {
      return r.success && r.data && Json::parse(r.data->get<std::string>()).size() == 1001;
    });
    out["scraper_1000"] = s.json();
    out["scraper_1000_minus_pauses"] = s.json(2000);
  }
  {
    only_tab(b, base + "/web/bench_frames.html?other=" + other,
             [](const cdp::Page& pg) { return frames_with(pg, "#frame-target") == 25; });
    out["set_variable_26"] =
        run.measure({{"type", "set_variable"}, {"selector", "#target"}, {"wait", 0}}, 50, success).json();
  }
  b.disconnect();
  std::filesystem::remove_all(dir);
  std::cout << out.dump() << std::endl;
  return 0;
}
