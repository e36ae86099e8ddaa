// Times the settings view with 100 tasks and the step editor with 200 steps: building,
// a redraw after a change, and the step editor's save. Run it with
// QT_QPA_PLATFORM=offscreen; prints milliseconds (median of 7 runs).
#include "core/config_store.hpp"
#include "platform/files.hpp"
#include "app/desktop_app.hpp"
#include "gui/gui_style.hpp"
#include "gui/robot_gui.hpp"
#include "gui/settings_view.hpp"
#include "gui/step_editor.hpp"
#include "gui/step_presentation.hpp"
#include "rpa_engine/engine/engine.hpp"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace zelvo;

namespace {

double median_ms(const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < 7; ++i) {
    const auto a = std::chrono::steady_clock::now();
    fn();
    QCoreApplication::processEvents();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

// --screenshots DIR: pictures of the settings view (two schedules, three tasks) and of
// the step editor with one row of every type, for looking at the layout.
int screenshots(const std::filesystem::path& out) {
  const auto dir = std::filesystem::temp_directory_path() / "zelvo-task-editor-shots";
  std::filesystem::create_directories(dir);
  Json steps = Json::array();
  for (const auto& b : gui::add_buttons()) steps.push_back(gui::add_button_record(b));
  steps.push_back(Json{{"type", "execute_skill"}, {"skill_name", "word_generator"}});
  const Json doc = {
      {"WorkSchedules", Json::array({Json{{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}, {"days_of_week", {1, 2, 3, 4, 5}},
                                         {"start_time", "08:00"}, {"end_time", "20:00"}, {"interval_minutes", 30}},
                                    Json{{"start_date", "2026-03-01"}, {"end_date", "2026-06-30"}, {"days_of_week", {6, 7}},
                                         {"start_time", "09:30"}, {"end_time", "12:00"}, {"interval_minutes", 5}}})},
      {"Tasks", Json::array({Json{{"name", "每日报表 📊"}, {"steps", steps}, {"keep_alive", true}},
                             Json{{"name", "对账"}, {"steps", Json::array()}},
                             Json{{"name", "Inventory sync"}, {"steps", Json::array({steps[0]})}}})}};
  std::ofstream(dir / "config.json") << doc.dump(4);
  ConfigStore store(Paths::make(dir, {}), platform::atomic_write_file);
  store.load();
  app::DesktopApp application(store);
  gui::RobotGUI& window = application.window();
  window.show_frame("set");
  window.resize(1500, 900);
  window.show();
  QCoreApplication::processEvents();
  window.grab().save(QString::fromStdString((out / "settings_view.png").string()));
  gui::StepEditor editor(window.view_links(), store.tasks()[0], &window);
  editor.show();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  editor.grab().save(QString::fromStdString((out / "step_editor.png").string()));
  editor.resize(1280, 1500);  // every row at once
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  editor.grab().save(QString::fromStdString((out / "step_editor_all_rows.png").string()));
  std::filesystem::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  gui::apply_dark_theme(app);
  if (argc == 3 && std::string(argv[1]) == "--screenshots") return screenshots(argv[2]);
  const auto dir = std::filesystem::temp_directory_path() / "zelvo-bench-task-editor";
  std::filesystem::create_directories(dir);

  Json big = Json::array();
  const auto& buttons = gui::add_buttons();
  for (std::size_t i = 0; i < 200; ++i) big.push_back(gui::add_button_record(buttons[i % buttons.size()]));
  Json tasks = Json::array();
  for (int i = 0; i < 100; ++i) tasks.push_back(Json{{"name", "任务 " + std::to_string(i)}, {"steps", i == 0 ? big : Json::array()}});
  std::ofstream(dir / "config.json") << Json{{"Tasks", tasks}, {"WorkSchedules", Json::array({Json::object(), Json::object()})}}.dump(4);

  ConfigStore store(Paths::make(dir, {}), platform::atomic_write_file);
  store.load();
  app::DesktopApp application(store);
  gui::RobotGUI& window = application.window();
  window.show_frame("set");
  window.show();
  auto* view = window.settings_view();

  int n = 0;
  const double view_build = median_ms([&] { view->refresh_ui(true); });
  const double view_change = median_ms([&] {
    store.update_task(store.tasks()[1], [&](Json& t) { t["name"] = "改名 " + std::to_string(++n); });
    view->refresh_ui();
  });
  // Opening: from constructing the editor until it is shown and painted with the rows in
  // view built (every other row has its place and its texts, and gets its inputs when it
  // comes into view). Then, on the open editor: scrolling through all 200 rows a screen at
  // a time (each row built as it comes into view, painted), building every row at once,
  // and saving the 200 steps.
  auto settle = [] {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  };
  auto ms_since = [](std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
  };
  std::vector<double> opens, scrolls, builds;
  std::size_t built_on_open = 0;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    gui::StepEditor editor(window.view_links(), store.tasks()[0], &window);
    editor.show();
    settle();
    editor.repaint();
    opens.push_back(ms_since(t0));
    built_on_open = editor.built_rows();
    auto* bar = editor.findChild<QScrollArea*>()->verticalScrollBar();
    const auto t1 = std::chrono::steady_clock::now();
    while (bar->value() < bar->maximum()) {
      bar->setValue(bar->value() + bar->pageStep());
      settle();
      editor.repaint();
    }
    scrolls.push_back(ms_since(t1));
    gui::StepEditor fresh(window.view_links(), store.tasks()[0], &window);
    fresh.show();
    settle();
    const auto t2 = std::chrono::steady_clock::now();
    fresh.build_all();
    settle();
    builds.push_back(ms_since(t2));
  }
  std::sort(opens.begin(), opens.end());
  std::sort(scrolls.begin(), scrolls.end());
  std::sort(builds.begin(), builds.end());
  gui::StepEditor editor(window.view_links(), store.tasks()[0], &window);
  editor.show();
  settle();
  const double editor_add = median_ms([&] {
    editor.add_step(0);
    editor.delete_step(200);
  });
  editor.on_saved = nullptr;
  const double editor_save = median_ms([&] {
    gui::StepEditor saving(window.view_links(), store.tasks()[0], &window);
    saving.save_steps();
  });
  std::printf("settings view, 100 tasks: build %.1f ms, redraw after a change %.1f ms\n", view_build, view_change);
  std::printf("step editor, 200 steps: open %.1f ms (%zu rows built), scroll through every row %.1f ms,"
              " build every row at once %.1f ms, add+delete %.1f ms, open+save %.1f ms\n",
              opens[3], built_on_open, scrolls[3], builds[3], editor_add, editor_save);
  std::filesystem::remove_all(dir);
  return 0;
}
