// desktop_mouse with control lookup through a real accessibility tree: a private session
// bus, the AT-SPI bus and registry it starts by D-Bus activation, and the step window
// publishing its widgets. Skipped where no session bus can be started.
#include "desktop_steps/desktop_support.hpp"

#include "platform/accessibility.hpp"
#include "platform/input.hpp"
#include "platform/process.hpp"
#include "rpa_engine/steps/desktop_pick.hpp"

#include <atomic>
#include <cstdlib>
#include <future>

namespace zelvo::test {
namespace {

// SetUp works in a fixed order: start the bus, export its address, start the window with that
// address, then wait until the window's button can be found. The tests can therefore look up
// controls at once.
class DesktopAtspiTest : public DesktopStepsFixture {
 protected:
  void SetUp() override {
    ZELVO_REQUIRE_TEST_DISPLAY();
    // An inherited address would lead to another accessibility bus than the one that belongs to
    // the new session bus.
    unsetenv("AT_SPI_BUS_ADDRESS");
    auto bus = platform::run_capture({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, 10);
    if (!bus || bus->exit_code != 0)
      GTEST_SKIP() << "needs a D-Bus session bus (dbus-daemon --session failed): " << (bus ? bus->err : bus.error());
    // The daemon prints its address first and its process id second, both to standard output, and
    // the two reads depend on that order.
    std::istringstream out(bus->out);
    std::string address;
    out >> address >> bus_pid_;
    ASSERT_FALSE(address.empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    SetUpDesktop({"DBUS_SESSION_BUS_ADDRESS=" + address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                  "QT_ACCESSIBILITY=1"},
                 true);
    // A failed ASSERT in SetUpDesktop leaves only that function, so the failure has to be checked
    // for here.
    if (HasFatalFailure()) return;
    auto& a11y = platform::Accessibility::shared();
    if (!a11y.available()) GTEST_SKIP() << "needs the AT-SPI accessibility registry (at-spi2-core): " << a11y.reason();
    // Let the window publish itself before the steps look it up.
    auto published = a11y.find_by_name("提交订单", 10);
    ASSERT_TRUE(published && published->has_value()) << "the window published no accessible button";
  }

  // The window is closed before the bus it talks to. The forked daemon does not end with the test,
  // so it is stopped by its id, which is still 0 when SetUp was skipped before a bus was started.
  void TearDown() override {
    DesktopStepsFixture::TearDown();
    if (bus_pid_ > 0) platform::end_process(bus_pid_);
  }

  int bus_pid_ = 0;
};

TEST_F(DesktopAtspiTest, ControlFoundByNameIsClickedAtItsCentre) {
  // Coordinates that point elsewhere: the control found wins over them.
  Json step = {{"type", "desktop_mouse"}, {"action", "click"}, {"selector", "#提交订单"},
               {"x", 5},  {"y", 5},  {"wait", 0}, {"bind_var", "ok"}};
  run(Json::array({step}));
  // The expected press is the button's own centre; a click at the step's 5,5 would give a
  // different PRESS line.
  const platform::Point centre = button_.center();
  auto press = window_->wait_line("PRESS", 5);
  ASSERT_TRUE(press) << log_text();
  EXPECT_EQ(*press, "PRESS " + std::to_string(centre.x) + " " + std::to_string(centre.y));
  EXPECT_TRUE(window_->wait_line("BUTTON", 3));
  EXPECT_TRUE(has_line("    🖥️ [步1] 桌面鼠标 click: #提交订单")) << log_text();
  EXPECT_EQ(log_text().find("未找到控件"), std::string::npos) << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [ok] = True")) << log_text();
}

TEST_F(DesktopAtspiTest, FieldFoundByNameTakesTheTypedText) {
  // The keyboard step names no target, so its text reaches the field only if this click has given
  // it the focus.
  Json click = {{"type", "desktop_mouse"}, {"action", "click"}, {"selector", "姓名输入框"}, {"wait", 0}};
  Json type = {{"type", "desktop_keyboard"}, {"key", "张三 Li"}, {"wait", 0}};
  run(Json::array({click, type}));
  EXPECT_EQ(text_reaching("张三 Li"), "张三 Li") << log_text();
}

TEST_F(DesktopAtspiTest, AutomationIdAfterIdPrefix) {
  auto& a11y = platform::Accessibility::shared();
  // The id is looked up directly first. The test is skipped only if that finds nothing, so a
  // failure after it belongs to the step.
  auto by_id = a11y.find_by_id("submitButton", 2);
  if (!by_id || !by_id->has_value()) GTEST_SKIP() << "needs a Qt that publishes AT-SPI accessible ids (the Qt here publishes none)";
  Json step = {{"type", "desktop_mouse"}, {"action", "click"}, {"selector", "#id:submitButton"}, {"wait", 0}};
  run(Json::array({step}));
  EXPECT_TRUE(window_->wait_line("BUTTON", 3)) << log_text();
}

// The desktop picker: the pointer over the window's button shows the control, the click
// picks it without reaching the window, and the step with the picked selector clicks it.
TEST_F(DesktopAtspiTest, PickedButtonFillsTheLocatorAndTheClickStopsAtThePicker) {
  auto& a11y = platform::Accessibility::shared();
  // Atomic because the hover callback belongs to a pick that runs on another thread.
  std::atomic<int> hovered{0};
  rpa_engine::DesktopPickOptions options;
  options.display = display_;
  options.timeout_seconds = 20;
  options.on_hover = [&hovered](platform::Point, const std::optional<platform::Control>& c) {
    if (c && c->name == "提交订单") ++hovered;
  };
  platform::Input input(display_);
  ASSERT_TRUE(input.available()) << input.reason();
  // The pointer starts away from the button, so that coming onto it is a movement the picker can
  // notice.
  input.move_to({2, 2});
  // The pick blocks until it gets a click, so it runs beside the test, which supplies the input.
  // It uses locals by reference; if an ASSERT returns early, the future is destroyed before them
  // and its destructor waits for the pick to end.
  auto fut = std::async(std::launch::async, [&] { return rpa_engine::pick_desktop_control(a11y, options); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const platform::Point centre = button_.center();
  input.move_to({centre.x - 10, centre.y});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  input.move_to(centre);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  input.click(centre);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const rpa_engine::DesktopPick p = fut.get();
  ASSERT_EQ(p.status, rpa_engine::DesktopPick::Status::Picked) << p.error;
  EXPECT_EQ(p.at, centre);
  ASSERT_TRUE(p.control);
  EXPECT_EQ(p.control->name, "提交订单");
  // Which of the two selectors comes back can depend on whether Qt publishes ids, so both are
  // accepted.
  EXPECT_TRUE(p.selector == "提交订单" || p.selector == "id:submitButton") << p.selector;
  EXPECT_GT(hovered.load(), 0);
  // The step window reports button clicks as BUTTON lines; a second without one shows that the
  // picker kept the click to itself.
  EXPECT_FALSE(window_->wait_line("BUTTON", 1)) << "the picking click reached the window";

  run(Json::array({Json{{"type", "desktop_mouse"}, {"action", "click"}, {"selector", p.selector}, {"wait", 0}}}));
  EXPECT_TRUE(window_->wait_line("BUTTON", 3)) << log_text();
}

TEST_F(DesktopAtspiTest, EscapeEndsTheDesktopPick) {
  rpa_engine::DesktopPickOptions options;
  options.display = display_;
  options.timeout_seconds = 20;
  auto fut = std::async(std::launch::async,
                        [&] { return rpa_engine::pick_desktop_control(platform::Accessibility::shared(), options); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  platform::Input input(display_);
  input.send_keys("{Esc}");
  // This wait is shorter than the pick's own 20 seconds, so a pick that merely ran out of time
  // cannot pass for one ended by Escape.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get().status, rpa_engine::DesktopPick::Status::Cancelled);
  // The pointer is free again: a click reaches the window.
  input.click(button_.center());
  EXPECT_TRUE(window_->wait_line("BUTTON", 3));
}

}  // namespace
}  // namespace zelvo::test
