// The task rows of the settings view across changes of the task list: after every change
// the rows show the store's tasks in order, under the names task{i}_…, and only rows of
// changed records are touched.
#include "core/config_store.hpp"
#include "core/temp_dir.hpp"
#include "gui/test_window.hpp"
#include "gui/qt_app.hpp"
#include "gui/robot_gui.hpp"
#include "gui/settings_view.hpp"
#include "platform/files.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <functional>
#include <string>

using namespace zelvo;

namespace {

// Checks that the task rows of the settings view stay in step with the store. The fixture writes a
// config.json with six tasks made by task(), loads it into a ConfigStore and opens a window on it.
// Each test then changes tasks through the view's methods or widgets, or directly in the store,
// calls settle() so that pending Qt events are handled, and compares widgets with records. One
// test applies a chain of changes with a full comparison after each; the other checks that a
// rename leaves existing widgets in place.
Json task(const std::string& name, int steps, bool keep_alive = false) {
  Json list = Json::array();
  for (int i = 0; i < steps; ++i) list.push_back(Json{{"type", "wait"}, {"seconds", i}});
  return Json{{"name", name}, {"steps", list}, {"keep_alive", keep_alive}};
}

class SettingsViewTest : public ::testing::Test {
 protected:
  // The order matters: the application object must exist before any widget, the file before
  // load(), and the window is opened on a store that is already loaded.
  void SetUp() override {
    test::qt_app();
    Json tasks = Json::array();
    // Task i has i steps, from none to five, so each row expects a different step count and a row
    // showing another task's data is noticed. Only task 2 starts with keep-alive on.
    for (int i = 0; i < 6; ++i) tasks.push_back(task("任务" + std::to_string(i), i, i == 2));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the store reads the file.
    std::ofstream(dir.path() / "config.json") << Json{{"Tasks", tasks}, {"WorkSchedules", Json::array()}}.dump();
    store = std::make_unique<ConfigStore>(Paths::make(dir.path(), {}), platform::atomic_write_file);
    store->load();
    window.open(*store);
    window->show_frame("set");
    window->resize(1400, 900);
    window->show();
    view = window->settings_view();
    settle();
  }

  // Widgets released with deleteLater() stay findable until their DeferredDelete event is
  // delivered, which processEvents() alone may not do here. Several rounds are made because
  // handling one event can post others.
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }

  QWidget* row(std::size_t i) const { return view->findChild<QWidget*>(QStringLiteral("task%1_row").arg(i)); }

  // Every task of the store has one visible row at its position, top to bottom, showing
  // its name, step count and keep-alive flag; no other row is named or shown.
  void expect_rows_match_store(const std::string& after) {
    SCOPED_TRACE(after);
    const auto tasks = store->tasks();
    // Starts at -1 so that a first row at y = 0 still passes the strict comparison.
    int last_y = -1;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      QWidget* r = row(i);
      // A fatal failure leaves only this helper; the calling test goes on with its next change.
      ASSERT_NE(r, nullptr) << i;
      EXPECT_TRUE(r->isVisible()) << i;
      EXPECT_GT(r->y(), last_y) << i;
      last_y = r->y();
      const Json record = tasks[i].value();
      auto* name = view->findChild<QLineEdit*>(QStringLiteral("task%1_name").arg(i));
      ASSERT_NE(name, nullptr);
      // Guards against a row being renumbered without its children: field i must sit directly in
      // row i.
      EXPECT_EQ(name->parentWidget(), r);
      EXPECT_EQ(name->text().toStdString(), record["name"].get<std::string>());
      EXPECT_EQ(view->findChild<QCheckBox*>(QStringLiteral("task%1_keep_alive").arg(i))->isChecked(),
                record.value("keep_alive", false));
      bool count_shown = false;
      for (auto* l : r->findChildren<QLabel*>())
        count_shown |= l->text() == QStringLiteral("(共 %1 个执行动作)").arg(record["steps"].size());
      EXPECT_TRUE(count_shown) << i;
    }
    // The name just past the end must be free; after a deletion from six tasks to five, task5_row
    // must be gone.
    EXPECT_EQ(row(tasks.size()), nullptr);
    // Counts visible row frames whatever their number, which catches a leftover row that the
    // lookup by index would miss.
    int shown = 0;
    for (auto* f : view->findChildren<QFrame*>())
      shown += f->objectName().endsWith("_row") && f->isVisible() ? 1 : 0;
    EXPECT_EQ(shown, static_cast<int>(tasks.size()));
    EXPECT_EQ(view->findChild<QWidget*>("no_tasks")->isVisible(), tasks.empty());
  }

  // Members are destroyed in reverse order, so the window goes before the store it was opened on,
  // and the store before its folder. The view is a plain pointer obtained from the window and is
  // not freed here.
  test::TempDir dir;
  std::unique_ptr<ConfigStore> store;
  test::TestWindow window;
  gui::SettingsManager* view = nullptr;
};

}  // namespace

TEST_F(SettingsViewTest, RowsFollowEveryKindOfChange) {
  expect_rows_match_store("start");
  struct Change {
    const char* what;
    std::function<void(ConfigStore&, gui::SettingsManager&)> apply;
  };
  // Each change works on the list left by the one before, so the order is part of the test: the
  // count goes 6, 5 after the first deletion, 6 after the addition, 5, 0 and finally 1. Entries
  // marked "elsewhere" bypass the view and edit the store.
  const Change changes[] = {
      {"rename in the middle", [](ConfigStore& s, gui::SettingsManager& v) { v.update_task_name(s.tasks()[3], "改名 ✅"); }},
      {"keep-alive on", [](ConfigStore& s, gui::SettingsManager& v) { v.toggle_keep_alive(s.tasks()[0], true); }},
      {"steps added elsewhere",
       [](ConfigStore& s, gui::SettingsManager&) { s.update_task(s.tasks()[1], [](Json& r) { r["steps"] = task("", 7)["steps"]; }); }},
      {"first deleted", [](ConfigStore& s, gui::SettingsManager& v) { v.delete_task(s.tasks()[0]); }},
      {"one added", [](ConfigStore&, gui::SettingsManager& v) { v.add_new_task(); }},
      {"list reversed elsewhere",
       [](ConfigStore& s, gui::SettingsManager&) {
         // Reversing moves all six records to new positions, so the numbered names must follow the
         // new order.
         s.edit_and_save([](Json& d) { std::reverse(d["Tasks"].begin(), d["Tasks"].end()); });
       }},
      {"two in the middle replaced elsewhere",
       [](ConfigStore& s, gui::SettingsManager&) {
         // Both records are replaced within one save, so the view has to cope with two changed
         // neighbours at once.
         s.edit_and_save([](Json& d) {
           d["Tasks"][1] = task("新A", 1);
           d["Tasks"][2] = task("新B", 2, true);
         });
       }},
      {"full redraw", [](ConfigStore&, gui::SettingsManager& v) { v.refresh_ui(true); }},
      {"last deleted", [](ConfigStore& s, gui::SettingsManager& v) { v.delete_task(s.tasks().back()); }},
      {"all deleted elsewhere", [](ConfigStore& s, gui::SettingsManager&) { s.edit_and_save([](Json& d) { d["Tasks"] = Json::array(); }); }},
      {"one added to the empty list", [](ConfigStore&, gui::SettingsManager& v) { v.add_new_task(); }},
  };
  for (const auto& c : changes) {
    c.apply(*store, *view);
    settle();
    expect_rows_match_store(c.what);
  }
}

// A rename touches only its own row: the other rows are the same widgets, with what was
// typed into them and not saved still there; the board keeps its boxes, shows the new
// name and clears every tick, as after any save.
TEST_F(SettingsViewTest, RenameRedrawsOnlyItsRow) {
  // Keeps the row pointers so that the test can tell a kept widget from a rebuilt one showing the
  // same text.
  QWidget* before[6];
  for (std::size_t i = 0; i < 6; ++i) before[i] = row(i);
  // This text is never saved, so rebuilding row 4 from the store would bring back 任务4.
  view->findChild<QLineEdit*>("task4_name")->setText("还没保存");
  auto* board_box = window->findChild<QCheckBox*>("task_1");
  ASSERT_NE(board_box, nullptr);
  // The tick is set first; without it, the later check that the box is clear would prove nothing.
  board_box->setChecked(true);

  view->findChild<QLineEdit*>("task1_name")->setText("日报 2");
  view->findChild<QPushButton*>("task1_rename")->click();
  settle();

  // Row 1 is included: even the renamed row must remain the same widget.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(row(i), before[i]) << i;
  EXPECT_EQ(view->findChild<QLineEdit*>("task4_name")->text(), "还没保存");
  EXPECT_EQ(store->tasks()[1].name(), "日报 2");
  EXPECT_EQ(window->findChild<QCheckBox*>("task_1"), board_box);
  EXPECT_EQ(board_box->text(), "日报 2");
  EXPECT_FALSE(board_box->isChecked());
  EXPECT_EQ(window->selected_tasks().size(), 0u);
}
