// The step editor's desktop "🎯 拾取" on a real X display: the pointer is taken for the pick,
// the label follows it, the click fills the row and never reaches the window under it.
#include "core/temp_dir.hpp"
#include "gui/test_window.hpp"
#include "gui/qt_app.hpp"
#include "gui/robot_gui.hpp"
#include "gui/step_editor.hpp"
#include "platform/files.hpp"
#include "platform/input.hpp"
#include "platform/test_support.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

using namespace zelvo;

namespace {

// Serves the Qt event loop in slices of at most 20 ms until cond holds or ms have passed, so the
// picker's timers and queued calls run while the test waits. The last call after the deadline
// catches a condition that came true during the final sleep. With a condition that is constantly
// false it is a plain pause that keeps events flowing.
bool wait_for(const std::function<bool()>& cond, int ms = 8000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(DesktopPickerTest, ClickFillsTheCoordinatesAndStopsAtThePicker) {
  ZELVO_REQUIRE_TEST_DISPLAY();
  const std::string display = test::test_display();
  ::setenv("DISPLAY", display.c_str(), 1);
  // No accessibility bus here: the control has no usable name, so the point is the target.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  // An X11 QApplication reads DISPLAY when it is constructed, so the environment has to be set
  // before this call.
  test::qt_app();
  test::TempDir dir;
  // The row starts with a selector and with 0/0 so that both effects of a nameless pick show: the
  // point goes into x and y, and the old selector is emptied.
  std::ofstream(dir.path() / "config.json") << R"({"WorkSchedules": [], "Tasks": [{"name": "桌面", "steps": [
    {"type": "desktop_mouse", "action": "click", "selector": "旧名称", "x": 0, "y": 0}]}]})";
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  store.load();
  test::TestWindow app_window(store);
  gui::RobotGUI& window = *app_window;
  app_window.app().attach_engine(std::make_shared<rpa_engine::Engine>(), std::make_shared<rpa_engine::NoHotkeySource>());
  gui::StepEditor editor(window.view_links(), store.tasks().at(0), nullptr);
  editor.resize(900, 400);
  editor.move(0, 0);
  editor.show();
  ASSERT_TRUE(wait_for([&] { return editor.isVisible(); }));
  int clicks = 0;
  auto* del = editor.findChild<QPushButton*>("step0_delete");
  ASSERT_NE(del, nullptr);
  // Counts pressed, not clicked: a button-down that leaks through is noticed even if its release
  // goes elsewhere.
  QObject::connect(del, &QPushButton::pressed, [&clicks] { ++clicks; });

  auto* pick = editor.findChild<QPushButton*>("pick_desktop");
  ASSERT_NE(pick, nullptr);
  platform::Input input(display);
  ASSERT_TRUE(input.available()) << input.reason();
  input.move_to({5, 5});
  pick->click();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The pointer over the row's own delete button: the click must not delete anything.
  const QPoint target = del->mapToGlobal(del->rect().center());
  input.move_to({target.x() - 20, target.y()});
  wait_for([] { return false; }, 200);
  input.move_to({target.x(), target.y()});
  QLabel* tip = nullptr;
  // The label is a window of its own and no child of the editor, so it is looked for among the
  // top-level widgets by its text.
  wait_for([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* l = qobject_cast<QLabel*>(w);
      if (l && l->isVisible() && l->text().contains(QStringLiteral("单击拾取"))) tip = l;
    }
    return tip != nullptr;
  });
  ASSERT_NE(tip, nullptr) << "no label followed the pointer";
  if (const char* shots = std::getenv("ZELVO_TEST_SHOTS"); shots && *shots) {
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(shots) + "/desktop_pick.png");
  }
  input.click({target.x(), target.y()});
  auto* x = editor.findChild<QLineEdit*>("step0_x");
  auto* y = editor.findChild<QLineEdit*>("step0_y");
  ASSERT_TRUE(x && y);
  // Only x is waited for. The y field, the selector and the button text are read straight
  // afterwards, so the pick has to have written them all by then.
  ASSERT_TRUE(wait_for([&] { return x->text() == QString::number(target.x()); })) << x->text().toStdString();
  EXPECT_EQ(y->text(), QString::number(target.y()));
  EXPECT_EQ(editor.findChild<QLineEdit*>("step0_selector")->text(), QString());
  EXPECT_EQ(pick->text(), QStringLiteral("🎯 拾取"));
  // Gives a press that arrives late 300 ms to be delivered before the count is judged.
  wait_for([] { return false; }, 300);
  EXPECT_EQ(clicks, 0) << "the picking click reached the window";
  EXPECT_NE(editor.findChild<QWidget*>("step0_row"), nullptr);
}

}  // namespace
