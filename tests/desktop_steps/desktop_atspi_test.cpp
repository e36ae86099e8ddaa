// desktop_mouse with control lookup through a real accessibility tree: a private session
// bus, the AT-SPI bus and registry it starts by D-Bus activation, and the step window
// publishing its widgets. Skipped where no session bus can be started.
#include "desktop_steps/desktop_support.hpp"

#include "platform/accessibility.hpp"
#include "platform/process.hpp"

#include <cstdlib>

namespace zelvo::test {
namespace {

class DesktopAtspiTest : public DesktopStepsFixture {
 protected:
  void SetUp() override {
    ZELVO_REQUIRE_TEST_DISPLAY();
    unsetenv("AT_SPI_BUS_ADDRESS");
    auto bus = platform::run_capture({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, 10);
    if (!bus || bus->exit_code != 0)
      GTEST_SKIP() << "needs a D-Bus session bus (dbus-daemon --session failed): " << (bus ? bus->err : bus.error());
    std::istringstream out(bus->out);
    std::string address;
    out >> address >> bus_pid_;
    ASSERT_FALSE(address.empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    SetUpDesktop({"DBUS_SESSION_BUS_ADDRESS=" + address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                  "QT_ACCESSIBILITY=1"},
                 true);
    if (HasFatalFailure()) return;
    auto& a11y = platform::Accessibility::shared();
    if (!a11y.available()) GTEST_SKIP() << "needs the AT-SPI accessibility registry (at-spi2-core): " << a11y.reason();
    // Let the window publish itself before the steps look it up.
    auto published = a11y.find_by_name("提交订单", 10);
    ASSERT_TRUE(published && published->has_value()) << "the window published no accessible button";
  }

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
  Json click = {{"type", "desktop_mouse"}, {"action", "click"}, {"selector", "姓名输入框"}, {"wait", 0}};
  Json type = {{"type", "desktop_keyboard"}, {"key", "张三 Li"}, {"wait", 0}};
  run(Json::array({click, type}));
  EXPECT_EQ(text_reaching("张三 Li"), "张三 Li") << log_text();
}

TEST_F(DesktopAtspiTest, AutomationIdAfterIdPrefix) {
  auto& a11y = platform::Accessibility::shared();
  auto by_id = a11y.find_by_id("submitButton", 2);
  if (!by_id || !by_id->has_value()) GTEST_SKIP() << "needs a Qt that publishes AT-SPI accessible ids (the Qt here publishes none)";
  Json step = {{"type", "desktop_mouse"}, {"action", "click"}, {"selector", "#id:submitButton"}, {"wait", 0}};
  run(Json::array({step}));
  EXPECT_TRUE(window_->wait_line("BUTTON", 3)) << log_text();
}

}  // namespace
}  // namespace zelvo::test
