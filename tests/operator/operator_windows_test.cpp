// activate_window and show_desktop through the skill against real windows under a window
// manager that speaks EWMH (the openbox of scripts/test), checked on the root window's
// _NET_ACTIVE_WINDOW and _NET_SHOWING_DESKTOP; and show_desktop on a display without any
// window manager, which must fail.
#include "operator/desktop_session.hpp"
#include "platform/process.hpp"
#include "platform/test_support.hpp"
#include "platform/windows.hpp"
#include "skills/computer_operator/computer_operator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace zelvo;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

std::string run_steps(const Json& steps) {
  skills::OperatorOptions o;
  o.home = fs::temp_directory_path();
  o.ai = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("no AI in this test"); };
  o.console = [](const std::string&) {};
  return skills::ComputerOperator(o).execute(Json{{"steps", steps}});
}

// An editor window in its own process, found on the display by its title.
struct EditorWindow {
  EditorWindow(const std::string& display, const std::string& title, const fs::path& file)
      : process({ZELVO_TEST_EDITOR, file.string(), title}, {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"}) {
    platform::DesktopWindows windows(display);
    for (int i = 0; i < 100 && !id; ++i) {
      if (auto w = windows.find_by_title(title)) id = w->id;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~EditorWindow() { platform::end_process(process.pid()); }
  test::ChildProcess process;
  std::uint64_t id = 0;
};

}  // namespace

TEST(OperatorWindows, ActivateWindowAndShowDesktopThroughTheWindowManager) {
  ZELVO_REQUIRE_TEST_DISPLAY();
  const std::string display = test::test_display();
  if (!test::window_manager_runs(display)) {
    if (std::getenv("ZELVO_TEST_WINDOW_MANAGER"))
      FAIL() << "scripts/test started a window manager, but none answers on " << display;
    GTEST_SKIP() << "needs a window manager that speaks EWMH on " << display << " (scripts/test starts openbox)";
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  test::TempHome temp;
  EditorWindow first(display, "窗口甲", temp.path() / "a.txt");
  EditorWindow second(display, "窗口乙", temp.path() / "b.txt");
  ASSERT_NE(first.id, 0u);
  ASSERT_NE(second.id, 0u);

  auto active_is = [&](std::uint64_t id) {
    for (int i = 0; i < 40; ++i) {
      if (test::root_property(display, "_NET_ACTIVE_WINDOW") == id) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  EXPECT_EQ(run_steps(Json::array({Json{{"action", "activate_window"}, {"window_name", "窗口甲"}}})),
            "Steps: activate_window(窗口甲)");
  EXPECT_TRUE(active_is(first.id));
  EXPECT_EQ(run_steps(Json::array({Json{{"action", "activate_window"}, {"target", "窗口乙"}}})),
            "Steps: activate_window()");
  EXPECT_TRUE(active_is(second.id));

  EXPECT_THAT(run_steps(Json::array({Json{{"action", "show_desktop"}, {"wait", 0}}})),
              HasSubstr("Results: Desktop shown"));
  EXPECT_EQ(test::root_property(display, "_NET_SHOWING_DESKTOP"), 1u);

  // Activating a window leaves the desktop view again.
  EXPECT_EQ(run_steps(Json::array({Json{{"action", "activate_window"}, {"window_name", "窗口甲"}}})),
            "Steps: activate_window(窗口甲)");
  EXPECT_TRUE(active_is(first.id));
  EXPECT_EQ(test::root_property(display, "_NET_SHOWING_DESKTOP"), 0u);

  EXPECT_EQ(run_steps(Json::array({Json{{"action", "activate_window"}, {"window_name", "窗口丙"}, {"timeout", 0.3}}})),
            "Computer operation failed: window not found: 窗口丙");

  // Typing and clicking activate the named window before they look for the control: with
  // 窗口乙 in front, a step naming 窗口甲 brings it forward even when its control is missing.
  EXPECT_EQ(run_steps(Json::array({Json{{"action", "activate_window"}, {"window_name", "窗口乙"}}})),
            "Steps: activate_window(窗口乙)");
  EXPECT_TRUE(active_is(second.id));
  EXPECT_EQ(run_steps(Json::array({Json{{"action", "type_text"}, {"window_name", "窗口甲"}, {"text", "x"},
                                        {"global_input", true}}})),
            "Computer operation failed: refusing blind typing because target was not found: unknown target");
  EXPECT_TRUE(active_is(first.id));
}

TEST(OperatorWindows, ShowDesktopFailsWithoutAWindowManager) {
  const std::string xvfb = platform::find_program("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "needs Xvfb";
  // An X server of its own, on a display number it picks itself, with no window manager.
  test::ChildProcess server({xvfb, "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, {});
  auto number = server.wait_line("", 10);
  ASSERT_TRUE(number) << "Xvfb did not start";
  const std::string display = ":" + *number;
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(run_steps(Json::array({Json{{"action", "show_desktop"}, {"wait", 0}}})),
            "Computer operation failed: cannot show the desktop: the window manager offers no way to show the desktop");
  EXPECT_FALSE(test::window_manager_runs(display));
  platform::end_process(server.pid());
}
