// The settings view ("set" panel) on a configuration of 100 tasks and 2 schedules:
//   build   refresh_ui(true), every row drawn anew;
//   rename  one task renamed in the store, then refresh_ui() as the window's save does;
//   button  the rename as the user does it: update_task_name (file saved, board redrawn).
// Each figure runs until the screen shows the change: posted events, the deletion of
// replaced widgets and the paint of what changed. The three are interleaved round by round; medians of 15 rounds.
// Run with QT_QPA_PLATFORM=offscreen (or on an X display). --shot FILE saves the screen
// after one rename instead.
#include "core/config_store.hpp"
#include "app/desktop_app.hpp"
#include "gui/gui_style.hpp"
#include "gui/robot_gui.hpp"
#include "gui/settings_view.hpp"
#include "platform/files.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace zelvo;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
  std::vector<double> ms;
  void add(Clock::time_point since) {
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
  }
  double at(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)];
  }
};

// Until the screen shows the change: posted work (the window's redraw after a change of
// the store, layout requests), deletion of replaced widgets, and the paint of what was
// marked dirty.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

Json task(int i) {
  Json steps = Json::array();
  steps.push_back(Json{{"type", "system"}, {"cmd", "launch_chrome"}});
  steps.push_back(Json{{"type", "mouse"}, {"action", "click"}, {"selector", "#login"}});
  steps.push_back(Json{{"type", "keyboard"}, {"selector", "#user"}, {"text", "{user}"}});
  steps.push_back(Json{{"type", "wait"}, {"seconds", 1}});
  steps.push_back(Json{{"type", "scraper"}, {"selector", "table.result"}, {"pages", 3}});
  return Json{{"name", "每日任务 " + std::to_string(i)}, {"steps", steps}, {"keep_alive", i % 3 == 0}};
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  gui::apply_dark_theme(app);
  const auto dir = std::filesystem::temp_directory_path() / "zelvo-bench-settings-view";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Json tasks = Json::array();
  for (int i = 0; i < 100; ++i) tasks.push_back(task(i));
  const Json schedule{{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}, {"days_of_week", {1, 2, 3, 4, 5}},
                      {"start_time", "08:00"},      {"end_time", "20:00"},      {"interval_minutes", 30}};
  std::ofstream(dir / "config.json") << Json{{"Tasks", tasks}, {"WorkSchedules", Json::array({schedule, schedule})}}.dump(4);

  ConfigStore store(Paths::make(dir, {}), platform::atomic_write_file);
  store.load();
  app::DesktopApp application(store);
  gui::RobotGUI& window = application.window();
  window.show_frame("set");
  window.resize(1500, 900);
  window.show();
  auto* view = window.settings_view();
  settle();
  if (argc == 3 && std::string(argv[1]) == "--shot") {
    // The screen after one rename, for looking at the view (under Xvfb with xcb).
    view->update_task_name(store.tasks()[1], "改名后的任务 ✅");
    settle();
    QTest::qWait(300);
    const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(argv[2]);
    std::filesystem::remove_all(dir);
    return saved ? 0 : 1;
  }

  Figure build, rename, own, button;
  int n = 0;
  for (int round = 0; round < 15; ++round) {
    auto t = Clock::now();
    view->refresh_ui(true);
    settle();
    build.add(t);

    const auto list = store.tasks();
    const std::size_t k = static_cast<std::size_t>(round * 7 % 100);
    t = Clock::now();
    store.update_task(list[k], [&](Json& r) { r["name"] = "改名 " + std::to_string(++n); });
    view->refresh_ui();
    own.add(t);
    settle();
    rename.add(t);

    t = Clock::now();
    view->update_task_name(store.tasks()[(k + 50) % 100], "按钮改名 " + std::to_string(++n));
    settle();
    button.add(t);
  }
  std::printf("settings view, 100 tasks (medians of 15 interleaved rounds, min-max):\n");
  std::printf("  build                          %6.1f ms (%.1f-%.1f)\n", build.at(0.5), build.at(0), build.at(1));
  std::printf("  redraw after renaming one      %6.1f ms (%.1f-%.1f)\n", rename.at(0.5), rename.at(0), rename.at(1));
  std::printf("    of which the view's refresh   %6.1f ms (%.1f-%.1f)\n", own.at(0.5), own.at(0), own.at(1));
  std::printf("  rename button (save + board)   %6.1f ms (%.1f-%.1f)\n", button.at(0.5), button.at(0), button.at(1));
  std::filesystem::remove_all(dir);
  return 0;
}
