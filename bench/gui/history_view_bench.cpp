// Opening the "📜 运行记录" view on a history of 10,000 runs (each with 5 steps): the time
// from handing it the history to the first page painted, and opening a run's detail.
// Run with QT_QPA_PLATFORM=offscreen.
#include "gui/gui_style.hpp"
#include "gui/run_history_view.hpp"
#include "rpa_engine/history/run_history.hpp"

#include <QApplication>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

using namespace zelvo;
using Clock = std::chrono::steady_clock;

// Fills a history on disk, then times ten fresh views on it. The QApplication has to exist before
// the theme is applied or a widget is created.
int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  gui::apply_dark_theme(qt);
  const auto dir = std::filesystem::temp_directory_path() / "zelvo-bench-history-view";
  std::filesystem::remove_all(dir);
  rpa_engine::HistoryOptions o;
  o.dir = dir;
  o.max_runs = 0;
  auto h = rpa_engine::RunHistory::open(o);
  for (int i = 0; i < 10000; ++i) {
    // 40 task names share the runs, 250 each, and the start times in milliseconds lie one minute
    // apart.
    const auto run = h->begin_run("任务" + std::to_string(i % 40), rpa_engine::Trigger::loop, 1'700'000'000'000 + i * 60'000LL);
    for (int n = 1; n <= 5; ++n) {
      rpa_engine::StepRecord s;
      s.number = n;
      s.type = "mouse";
      // Runs 0, 7, 14 and so on fail at their fifth step, 1,429 of the 10,000. end_run below uses
      // the same i % 7 test, so outcome and steps agree.
      s.success = !(i % 7 == 0 && n == 5);
      s.error = s.success ? "" : "❌ 全域（含iframe）未找到: #submit";
      // Reads s.error, which therefore has to be set first.
      s.log = {"    🖱️ [步" + std::to_string(n) + "] 准备click: #submit", s.success ? "      ✅ 点击完成" : s.error};
      h->add_step(run, s);
    }
    h->end_run(run, i % 7 == 0 ? rpa_engine::Outcome::failed : rpa_engine::Outcome::finished, 5, i % 7 == 0, 1'700'000'000'000 + i * 60'000LL + 4000);
  }
  // Waits until the writer has stored everything, so that no writing runs alongside the timed
  // views.
  h->flush();
  std::vector<double> open_ms, detail_ms;
  for (int round = 0; round < 10; ++round) {
    // A new view each round, shown and painted empty before the clock starts, so creating the
    // window is not counted and no round profits from rows already loaded.
    gui::RunHistoryView view;
    view.resize(1200, 800);
    view.show();
    QApplication::processEvents();
    const auto t0 = Clock::now();
    view.set_history(h);
    // repaint() paints before it returns, where update() would only schedule it. processEvents()
    // then handles what was posted meanwhile.
    view.repaint();
    QApplication::processEvents();
    open_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const auto t1 = Clock::now();
    // Timed on the view just opened, so the cost of the list is not in this figure.
    view.select_run(round);
    view.repaint();
    QApplication::processEvents();
    detail_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
  }
  std::sort(open_ms.begin(), open_ms.end());
  std::sort(detail_ms.begin(), detail_ms.end());
  std::printf("runs in history: %lld\n", static_cast<long long>(h->count()));
  // With ten rounds, index 5 is the upper of the two middle values.
  std::printf("list opened and painted: median %.1f ms, max %.1f ms\n", open_ms[5], open_ms.back());
  std::printf("a run's detail shown:    median %.1f ms, max %.1f ms\n", detail_ms[5], detail_ms.back());
  // The views ended with their rounds. This reference is released before the files are deleted.
  h.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
