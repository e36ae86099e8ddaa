// Controls through the accessibility tree (AT-SPI on a private session bus) against a real
// Qt window: found by name, kind and search depth, an editable text area takes the text of
// type_text as its value, and a button found by name and kind is clicked.
#include "operator/desktop_session.hpp"
#include "platform/accessibility.hpp"
#include "platform/process.hpp"
#include "platform/test_support.hpp"
#include "platform/windows.hpp"
#include "skills/computer_operator/computer_operator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using namespace zelvo;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OperatorAtspi : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVO_REQUIRE_TEST_DISPLAY();
    display_ = test::test_display();
    ::setenv("DISPLAY", display_.c_str(), 1);
    bus_ = std::make_unique<test::PrivateSessionBus>();
    if (!bus_->ok()) GTEST_SKIP() << "needs a D-Bus session bus (dbus-daemon --session failed): " << bus_->error();
    ASSERT_FALSE(temp_.path().empty());
    file_ = temp_.path() / "text.txt";
    std::ofstream(file_) << "旧内容";
    editor_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{ZELVO_TEST_EDITOR, file_.string(), "无障碍测试"},
        std::vector<std::string>{"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                 "QT_ACCESSIBILITY=1"});
    auto& a11y = platform::Accessibility::shared();
    if (!a11y.available()) GTEST_SKIP() << "needs the AT-SPI accessibility registry (at-spi2-core): " << a11y.reason();
    auto published = a11y.find_by_name("保存", 10);
    ASSERT_TRUE(published && published->has_value()) << "the editor published no accessible button";
  }

  void TearDown() override {
    if (editor_) platform::end_process(editor_->pid());
    editor_.reset();
    bus_.reset();
  }

  std::string run(const Json& steps) {
    skills::OperatorOptions o;
    o.home = temp_.path();
    o.ai = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("no AI in this test"); };
    o.console = [](const std::string&) {};
    return skills::ComputerOperator(o).execute(Json{{"steps", steps}});
  }

  // The file's text once it differs from before, waiting up to 5 s.
  std::string saved_text(const std::string& before) {
    std::string now = read(file_);
    for (int i = 0; i < 50 && now == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = read(file_);
    }
    return now;
  }

  std::string display_;
  std::unique_ptr<test::PrivateSessionBus> bus_;
  test::TempHome temp_;
  fs::path file_;
  std::unique_ptr<test::ChildProcess> editor_;
};

TEST_F(OperatorAtspi, EditableControlTakesTheTextAsItsValueAndAButtonIsClicked) {
  // The value replaces the old text: typed keys would have been added to it.
  EXPECT_EQ(run(Json::array({
                Json{{"action", "type_text"}, {"target", Json{{"name", "正文"}, {"control_type", "edit"}}},
                     {"text", "新的内容 {Enter} New"}},
                Json{{"action", "click"}, {"name", "保存"}, {"control_type", "Button"}},
            })),
            "Steps: type_text(新的内容 {Enter} New) -> click");
  EXPECT_EQ(saved_text("旧内容"), "新的内容 {Enter} New");
}

TEST_F(OperatorAtspi, KindAndDepthNarrowTheSearch) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"action", "type_text"}, {"name", "正文"}, {"control_type", "button"}, {"timeout", 0.3}, {"text", "x"}},
       "Computer operation failed: refusing blind typing because target was not found: 正文"},
      {Json{{"action", "click"}, {"name", "保存"}, {"control_type", "edit"}, {"timeout", 0.3}},
       "Computer operation failed: control not found: 保存"},
      {Json{{"action", "click"}, {"name", "保存"}, {"search_depth", 1}, {"timeout", 0.3}},
       "Computer operation failed: control not found: 保存"},
      {Json{{"action", "click"}, {"control_type", "button"}}, "Computer operation failed: missing target locator"},
  };
  for (const auto& [step, status] : cases) EXPECT_EQ(run(Json::array({step})), status) << step.dump();
  // Nothing above touched the text.
  EXPECT_EQ(read(file_), "旧内容");
  // The window's own level is within a depth of 2; an unknown kind searches every kind.
  EXPECT_EQ(run(Json::array({Json{{"action", "click"}, {"name", "保存"}, {"search_depth", 2}, {"control_type", "gadget"}}})),
            "Steps: click");
}

}  // namespace
