// The pick overlay's cost per pointer move on a page of 5,000 elements: DevTools mouse
// moves that alternate between two elements (so every move outlines a new element and
// proposes its selector), timed from sending the move until the browser acknowledged it,
// which is after the page's handlers ran. Beside it the same moves without an overlay,
// and the proposal alone (one script call). bench/web/pick.mjs makes the same moves with
// Chrome's own inspect mode (the DevTools "select an element" tool).
//
// Environment: ZELVO_BENCH_PORT and ZELVO_BENCH_BASE (debug port and fixture server);
// without them it starts its own browser and server. ZELVO_BENCH_MOVES: moves per series
// (default 400).
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "cdp/pick_overlay.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace zelvo;
using Clock = std::chrono::steady_clock;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Series {
  std::vector<double> ms;
  int failures = 0;
};

void print(const char* name, Series s) {
  if (s.ms.empty()) {
    std::printf("%-34s no samples, %d failures\n", name, s.failures);
    return;
  }
  std::sort(s.ms.begin(), s.ms.end());
  const auto at = [&](double p) { return s.ms[std::min(s.ms.size() - 1, static_cast<std::size_t>(p * s.ms.size()))]; };
  std::printf("%-34s median %6.2f ms  p95 %6.2f ms  max %6.2f ms  (%zu moves, %d failures)\n", name, at(0.5), at(0.95),
              s.ms.back(), s.ms.size(), s.failures);
}

// Alternates the pointer between the two points; with `expect`, checks after each move
// that the overlay outlines the element expected there (a move it did not follow fails).
Series moves(const cdp::Page& page, const cdp::Point (&at)[2], int n, const std::string (*expect)[2] = nullptr) {
  Series s;
  for (int i = 0; i < n; ++i) {
    const cdp::Point p = at[i % 2];
    try {
      const auto t0 = Clock::now();
      page.mouse_move(p.x, p.y);
      s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (expect && i % 20 == 0) {
        // The label follows within a few frames, or the move counts as failed.
        bool followed = false;
        for (int k = 0; k < 20 && !followed; ++k) {
          const Json hover = page.main_frame().evaluate("() => globalThis.__zelvoPick.poll().hover");
          followed = hover.is_object() && hover.value("selector", "") == (*expect)[i % 2];
        }
        if (!followed) ++s.failures;
      }
    } catch (const std::exception&) {
      ++s.failures;
    }
  }
  return s;
}

// 20 moves between the elements at a and b, the time per move in milliseconds.
const char* const kInPageMoves = R"JS((p) => {
  const at = [p.a, p.b];
  const t0 = performance.now();
  for (let i = 0; i < 20; i++) {
    const [x, y] = at[i % 2];
    const e = document.elementFromPoint(x, y);
    e.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, composed: true, clientX: x, clientY: y }));
  }
  // Layout and style of the moved outline included.
  document.documentElement.getBoundingClientRect();
  return (performance.now() - t0) / 20;
})JS";

}  // namespace

int main() {
  std::unique_ptr<test::Chromium> chrome;
  std::unique_ptr<test::FixtureServer> server;
  int port = 0;
  std::string base = env("ZELVO_BENCH_BASE");
  if (!env("ZELVO_BENCH_PORT").empty()) {
    port = std::stoi(env("ZELVO_BENCH_PORT"));
  } else {
    chrome = std::make_unique<test::Chromium>();
    server = std::make_unique<test::FixtureServer>(ZELVO_BENCH_FIXTURES);
    port = chrome->port();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  const int n = env("ZELVO_BENCH_MOVES").empty() ? 400 : std::stoi(env("ZELVO_BENCH_MOVES"));
  auto browser = cdp::Browser::connect(port);
  cdp::Page page = browser.new_page();
  page.navigate(base + "/web/bench_pick.html");
  const int elements = page.evaluate("() => document.getElementsByTagName('*').length").get<int>();
  // A button of row 3 and a link of row 20: their proposals need a path and a text query.
  const auto a = page.locator("[data-row=\"3\"] button").bounding_box();
  const auto b = page.locator("[data-row=\"20\"] a").bounding_box();
  if (!a || !b) {
    std::fprintf(stderr, "pick_bench: the bench page has no targets\n");
    return 1;
  }
  const cdp::Point at[2] = {a->center(), b->center()};
  std::printf("page: %d elements\n", elements);

  moves(page, at, 20);  // warm up
  print("moves, no overlay", moves(page, at, n));

  cdp::PickOverlay overlay(page, false);
  overlay.poll();
  const Json p0 = cdp::propose_at(page.main_frame(), at[0].x, at[0].y);
  const Json p1 = cdp::propose_at(page.main_frame(), at[1].x, at[1].y);
  const std::string expect[2] = {p0["candidates"][0].get<std::string>(), p1["candidates"][0].get<std::string>()};
  std::printf("proposals: %s | %s\n", expect[0].c_str(), expect[1].c_str());
  print("moves, pick overlay (new element)", moves(page, at, n, &expect));

  // The overlay's own work inside the page, 20 per sample, alternating between the two
  // elements: the outline's move (the event handler, style and layout), and the proposal
  // of a new element that the label shows right after.
  const Json points = {{"a", {at[0].x, at[0].y}}, {"b", {at[1].x, at[1].y}}};
  const std::string propose_loop = "(p) => { const f = (" + std::string(cdp::pick_overlay_script()) + R"JS();
    const at = [p.a, p.b];
    const t0 = performance.now();
    for (let i = 0; i < 20; i++) f({ op: 'propose', x: at[i % 2][0], y: at[i % 2][1] });
    return (performance.now() - t0) / 20; })JS";
  Series outline, label;
  for (int i = 0; i < n / 20; ++i) {
    for (auto [series, fn] : {std::pair{&outline, std::string(kInPageMoves)}, std::pair{&label, propose_loop}}) {
      try {
        const Json v = page.main_frame().evaluate(fn, points);
        if (v.is_number()) series->ms.push_back(v.get<double>());
        else ++series->failures;
      } catch (const std::exception&) {
        ++series->failures;
      }
    }
  }
  print("outline per move, in the page", outline);
  print("proposal per element, in the page", label);
  overlay.remove();

  Series propose;
  for (int i = 0; i < n / 4; ++i) {
    try {
      const auto t0 = Clock::now();
      const Json r = cdp::propose_at(page.main_frame(), at[i % 2].x, at[i % 2].y);
      propose.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r.is_object() || r["candidates"].empty()) ++propose.failures;
    } catch (const std::exception&) {
      ++propose.failures;
    }
  }
  print("proposal alone (script call)", propose);
  page.close();
  browser.disconnect();
  return 0;
}
