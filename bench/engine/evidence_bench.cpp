// The cost of the evidence of a failed step: a task whose one web step fails (a missing
// element on a real page in headless Chromium), run without and with the run history; the
// difference is the picture of the tab, its address and title. With a display (DISPLAY),
// also a failing desktop step's picture of the screen. Prints median, p95 and max.
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "core/config_store.hpp"
#include "app/headless_app.hpp"
#include "platform/files.hpp"
#include "platform/screen_capture.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "rpa_engine/history/run_history.hpp"
#include "rpa_engine/steps/web_steps.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace zelvo;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double median = 0, p95 = 0, max = 0;
};

// Sorts its own copy, so the caller's order is kept. ms must not be empty. For 30 values the
// median is index 15 and p95 is index 28, from 28.5 cut down. The min() matters for q = 1, which
// would otherwise index one past the end.
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.5), at(0.95), ms.back()};
}

void print(const char* what, const Figures& f) {
  std::printf("%-48s median %7.1f ms   p95 %7.1f ms   max %7.1f ms\n", what, f.median, f.p95, f.max);
}

}  // namespace

int main() {
  constexpr int kRounds = 30;
  const auto dir = std::filesystem::temp_directory_path() / "zelvo-bench-evidence";
  // Drops what an earlier, interrupted run may have left, so the history starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ConfigStore store(Paths::make(dir, dir), platform::atomic_write_file);
  HeadlessApp app(store, HeadlessApp::Options{false, false});

  test::Chromium chrome;
  test::FixtureServer web(std::string(ZELVO_TEST_FIXTURES));
  auto browser = cdp::Browser::connect(chrome.port());
  cdp::Page page = browser.new_page();
  // The page stays open through all the runs, so loading it is not part of any figure.
  page.navigate(web.url("history/checkout.html"));

  rpa_engine::Engine plain;
  rpa_engine::install_web_browser(plain);
  plain.debug_port = chrome.port();
  // Copied once the browser steps and the port are in place, so the two engines differ only in the
  // history set below.
  rpa_engine::Engine recorded = plain;
  rpa_engine::HistoryOptions o;
  o.dir = dir;
  recorded.history = rpa_engine::RunHistory::open(o);

  // The wait of 0 keeps the step's own pause out of the figure.
  const Json task = {{"name", "下单"},
                     {"steps", Json::array({Json{{"type", "mouse"}, {"action", "click"}, {"url", "checkout"},
                                                 {"selector", "#place-order"}, {"wait", 0}}})}};
  // Times each run_process call as a whole, from connecting to the browser to handling the
  // failure, so only the difference between two engines says what the history costs.
  auto time_runs = [&](const rpa_engine::Engine& e) {
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = Clock::now();
      rpa_engine::run_process(e, app, std::vector<Json>{task});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return ms;
  };
  // The times are thrown away, so that first-use costs do not land on the run without history,
  // which is measured first.
  time_runs(plain);  // warm-up
  const Figures without = figures(time_runs(plain));
  const Figures with = figures(time_runs(recorded));
  // Called after the timed runs, so waiting for the history's writer is in neither figure.
  recorded.history->flush();
  print("failing web step, no history", without);
  print("failing web step, history with picture", with);
  // A difference of two medians, not a median of paired differences, so noise can even make it
  // negative.
  std::printf("%-48s median %7.1f ms\n", "  the picture, address and title", with.median - without.median);

  // An empty DISPLAY is treated like an unset one, and the screen part is skipped.
  if (const char* d = std::getenv("DISPLAY"); d && *d) {
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = Clock::now();
      // Constructed inside the timed span, so each sample includes setting up the capture as well
      // as taking the picture.
      platform::ScreenCapture screen;
      auto shot = screen.capture();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // The time is stored before this check, so figures() has at least one value even when the
      // first capture fails and ends the loop.
      if (!shot.ok()) {
        std::printf("screen capture unavailable: %s\n", shot.error().c_str());
        break;
      }
    }
    print("desktop step's picture of the screen", figures(ms));
  }
  browser.disconnect();
  // Lets go of the history before the directory it writes to is deleted.
  recorded.history.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
