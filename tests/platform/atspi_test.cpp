// Control lookup through AT-SPI against a real session bus, the real accessibility bus and
// registry (started by D-Bus activation), and a Qt window that publishes its widgets.
#include "platform/accessibility.hpp"
#include "platform/process.hpp"
#include "platform/test_support.hpp"
#include "platform/windows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace zelvo::platform {
namespace {

using test::ChildProcess;

// Reads a line such as "GEOM button 10 20 80 30": the first two words are read only to get past
// them, and the numbers are left, top, width and height.
Rect parse_rect(const std::string& line) {
  std::istringstream in(line);
  std::string tag, name;
  Rect r;
  in >> tag >> name >> r.left >> r.top >> r.width >> r.height;
  return r;
}

// Each test gets a session bus and a window of its own. The bus has to come first, because the
// window receives its address when it starts and the lookups in this process find it through the
// environment.
class AtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVO_REQUIRE_TEST_DISPLAY();
    display_ = test::test_display();
    setenv("DISPLAY", display_.c_str(), 1);
    // An inherited address would lead to another accessibility bus, not the one belonging to the
    // session started here.
    unsetenv("AT_SPI_BUS_ADDRESS");
    // With --fork the command returns while the daemon goes on running, so the printed process id
    // is the only handle left for ending it.
    auto bus = run_capture({"dbus-daemon", "--session", "--fork", "--print-address=1",
                            "--print-pid=1"},
                           10);
    if (!bus || bus->exit_code != 0)
      GTEST_SKIP() << "needs a D-Bus session bus (dbus-daemon --session failed): "
                   << (bus ? bus->err : bus.error());
    std::istringstream out(bus->out);
    std::string address;
    out >> address >> bus_pid_;
    ASSERT_FALSE(address.empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The two accessibility variables make Qt publish its widgets although no screen reader is
    // running.
    window_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELVO_TEST_WINDOW, "--zelvo-test-window"},
        std::vector<std::string>{"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb",
                                 "DBUS_SESSION_BUS_ADDRESS=" + address,
                                 "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_ACCESSIBILITY=1"});
    ASSERT_TRUE(window_->wait_line("READY", 20));
    auto line = window_->wait_line("GEOM button", 5);
    ASSERT_TRUE(line);
    button_ = parse_rect(*line);
    line = window_->wait_line("GEOM edit", 5);
    ASSERT_TRUE(line);
    edit_ = parse_rect(*line);
  }

  void TearDown() override {
    // The window goes before the bus it is connected to. The id is still 0 when SetUp stopped
    // before a bus was started, and then there is nothing to end.
    window_.reset();
    if (bus_pid_ > 0) end_process(bus_pid_);
  }

  std::string display_;
  int bus_pid_ = 0;
  std::unique_ptr<ChildProcess> window_;
  Rect button_, edit_;
};

TEST_F(AtspiTest, FindsControlsByNameAndReadsTheirRectangles) {
  auto& a11y = Accessibility::shared();
  ASSERT_TRUE(a11y.available()) << a11y.reason();
  auto button = a11y.find_by_name("确定", 10);
  ASSERT_TRUE(button) << button.error();
  // Two levels: the outer result tells whether the lookup worked, the inner one whether a control
  // was found.
  ASSERT_TRUE(button->has_value()) << "the button was not found within 10 s";
  const Control& b = **button;
  EXPECT_EQ(b.role, "push button");
  // The window reports its own geometry, so both rectangles come from independent sources and must
  // agree in screen coordinates.
  EXPECT_EQ(b.bounds, button_);
  EXPECT_EQ(b.pid, window_->pid());

  auto edit = a11y.find_by_name("姓名输入框", 2);
  ASSERT_TRUE(edit && edit->has_value());
  EXPECT_EQ((*edit)->bounds, edit_);

  // Not there: nothing found once the time limit has passed, and no error.
  auto start = std::chrono::steady_clock::now();
  auto none = a11y.find_by_name("不存在的控件", 0.5);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The limit is 500 ms; checking for 450 leaves room for timer inaccuracy while still showing
  // that the lookup kept trying.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
}

TEST_F(AtspiTest, ControlUnderAPoint) {
  auto& a11y = Accessibility::shared();
  ASSERT_TRUE(a11y.available()) << a11y.reason();
  // Let the window publish itself first.
  ASSERT_TRUE(a11y.find_by_name("确定", 10).value().has_value());
  auto at = a11y.control_at(button_.center());
  ASSERT_TRUE(at) << at.error();
  ASSERT_TRUE(at->has_value());
  EXPECT_EQ((*at)->name, "确定");
  EXPECT_EQ((*at)->role, "push button");
  // The point is meant to lie clear of the window, and finding nothing there is a normal result
  // and no error.
  auto outside = a11y.control_at({1200, 700});
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->has_value());
}

TEST_F(AtspiTest, FindsControlsByAccessibleId) {
  auto& a11y = Accessibility::shared();
  ASSERT_TRUE(a11y.available()) << a11y.reason();
  // Finding the button by name first shows that the window is published, so a missing id below
  // means that Qt gives none, not that it was asked too early.
  ASSERT_TRUE(a11y.find_by_name("确定", 10).value().has_value());
  auto found = a11y.find_by_id("okButton", 2);
  ASSERT_TRUE(found) << found.error();
  if (!found->has_value())
    GTEST_SKIP() << "needs a Qt that publishes AT-SPI accessible ids (the Qt here publishes none)";
  EXPECT_EQ((*found)->name, "确定");
}

}  // namespace
}  // namespace zelvo::platform
