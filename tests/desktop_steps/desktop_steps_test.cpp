// The desktop steps run through the task runner against a real X server (the Xvfb of
// scripts/test), XTest input, XGetImage capture, Tesseract and a Qt window in another
// process. No accessibility bus is reachable here, so control lookups take the
// coordinate fallback (the accessibility tests cover lookups that find a control).
#include "desktop_steps/desktop_support.hpp"

#include "platform/image.hpp"
#include "platform/screen_capture.hpp"
#include "rpa_engine/history/run_history.hpp"

#include <cstdlib>

namespace zelvo::test {
namespace {

class DesktopStepsTest : public DesktopStepsFixture {
 protected:
  void SetUp() override {
    ZELVO_REQUIRE_TEST_DISPLAY();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    SetUpDesktop({}, true);
  }

  Json click_at(platform::Point p, const std::string& action = "click") {
    return Json{{"type", "desktop_mouse"}, {"action", action}, {"x", p.x}, {"y", p.y}, {"wait", 0}};
  }
  Json keys(const std::string& k) { return Json{{"type", "desktop_keyboard"}, {"key", k}, {"wait", 0}}; }
};

TEST_F(DesktopStepsTest, ClickByCoordinatesLandsOnTheButton) {
  const platform::Point centre = button_.center();
  Json step = click_at(centre);
  step["x"] = std::to_string(centre.x) + ".9";  // numeric text, fraction cut off
  step["bind_var"] = "ok";
  run(Json::array({step}));
  ASSERT_TRUE(window_->wait_line("BUTTON", 3)) << log_text();
  EXPECT_TRUE(has_line("    🖥️ [步1] 桌面鼠标 click: 坐标(" + std::to_string(centre.x) + "," +
                       std::to_string(centre.y) + ")"))
      << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [ok] = True")) << log_text();
}

TEST_F(DesktopStepsTest, ControlNotFoundFallsBackToCoordinatesOrFails) {
  // A selector with "#" and "id:" that names no control, and coordinates 0,0.
  Json missing = {{"type", "desktop_mouse"}, {"action", "click"}, {"selector", " ##id: noSuchControl "},
                  {"x", 0},   {"y", 0},   {"wait", 0}, {"bind_var", "found"}};
  // A control name that does not exist, with the button's coordinates as fallback.
  Json fallback = click_at(button_.center());
  fallback["selector"] = "不存在的按钮";
  fallback["bind_var"] = "clicked";
  run(Json::array({missing, fallback}));

  EXPECT_TRUE(has_line("    🖥️ [步1] 桌面鼠标 click: ##id: noSuchControl")) << log_text();
  EXPECT_TRUE(has_line("      ⚠️ 未找到控件 'noSuchControl'，尝试坐标兜底...")) << log_text();
  EXPECT_TRUE(has_line("      ❌ 执行失败：未找到有效坐标。")) << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [found] = False")) << log_text();

  EXPECT_TRUE(has_line("      ⚠️ 未找到控件 '不存在的按钮'，尝试坐标兜底...")) << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [clicked] = True")) << log_text();
  EXPECT_TRUE(window_->wait_line("BUTTON", 3)) << log_text();

  // Coordinates 100,0 are a target; an action other than click or dblclick only moves.
  window_->clear_lines();
  Json move = {{"type", "desktop_mouse"}, {"action", "hover"}, {"selector", "{what}"}, {"x", 100.7}, {"y", 0},
               {"wait", 0}, {"bind_var", "moved"}};
  fixture_.app.set_remote_run(RemoteRunContext{Json{{"what", "  id:不在  "}}, "", ""});
  run(Json::array({move}));
  EXPECT_TRUE(has_line("    🖥️ [步1] 桌面鼠标 hover: id:不在")) << log_text();
  EXPECT_TRUE(has_line("      ⚠️ 未找到控件 '不在'，尝试坐标兜底...")) << log_text();
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [moved] = True")) << log_text();
  platform::Input probe(display_);
  auto pos = probe.cursor_position();
  ASSERT_TRUE(pos) << pos.error();
  EXPECT_EQ(*pos, (platform::Point{100, 0}));
}

TEST_F(DesktopStepsTest, AFailedStepKeepsAPictureOfTheScreen) {
  rpa_engine::HistoryOptions o;
  o.dir = fixture_.dir.path();
  engine_.history = rpa_engine::RunHistory::open(o);
  run(Json::array({Json{{"type", "desktop_mouse"}, {"action", "click"}, {"selector", "id:noSuchControl"},
                        {"x", 0}, {"y", 0}, {"wait", 0}}}));
  engine_.history->flush();
  const auto runs = engine_.history->list({});
  ASSERT_EQ(runs.size(), 1u);
  const auto d = engine_.history->detail(runs[0].id).value();
  ASSERT_EQ(d.steps.size(), 1u);
  EXPECT_EQ(d.steps[0].error, "❌ 执行失败：未找到有效坐标。");
  ASSERT_TRUE(d.steps[0].evidence);
  ASSERT_FALSE(d.steps[0].evidence->picture.empty());
  const auto picture = platform::load_png(d.steps[0].evidence->picture);
  ASSERT_TRUE(picture.ok()) << picture.error();
  platform::ScreenCapture screen(display_);
  const auto rect = screen.screen_rect();
  ASSERT_TRUE(rect.ok()) << rect.error();
  EXPECT_EQ(picture.value().width, rect.value().width);
  EXPECT_EQ(picture.value().height, rect.value().height);
  // The step window's white background beside the label's text.
  EXPECT_EQ(picture.value().at(label_.left + 5, label_.top + 5), (platform::Rgb{255, 255, 255}));
}

TEST_F(DesktopStepsTest, TypedKeysChineseTextAndClear) {
  Json steps = Json::array({click_at(edit_.center()), keys("abc{Ctrl}a{Delete}Zelvo 订单号：甲-17")});
  run(steps);
  EXPECT_EQ(text_reaching("Zelvo 订单号：甲-17"), "Zelvo 订单号：甲-17") << log_text();
  EXPECT_TRUE(has_line("    ⌨️🖥️ [步2] 桌面键盘输入: abc{Ctrl}a{Delete}Zelvo 订单号：甲-17")) << log_text();

  run(Json::array({keys("{Clear}")}));
  EXPECT_EQ(text_reaching(""), "") << log_text();
  EXPECT_TRUE(has_line("      🧹 桌面端触发清空动作...")) << log_text();
  EXPECT_TRUE(has_line("      ✅ 桌面输入框已物理清空")) << log_text();

  // The words of the key sender: "ENTER" in any case presses Enter.
  window_->clear_lines();
  run(Json::array({keys("x"), keys("ENTER")}));
  EXPECT_TRUE(window_->wait_line("ENTER", 3)) << log_text();
  EXPECT_EQ(text_reaching("x"), "x");
}

TEST_F(DesktopStepsTest, SubstitutedValuesAreTypedLiterallyBracesIncluded) {
  // A remote parameter holding key-sender notation types those characters; the step's own
  // tokens around it still act.
  fixture_.app.set_remote_run(RemoteRunContext{Json{{"code", "{Win}r{Enter}(x){{}enter"}, {"word", "ENTER"}}, "", ""});
  window_->clear_lines();
  run(Json::array({click_at(edit_.center()), keys("{Ctrl}a{Delete}{code}"), keys("{word}")}));
  EXPECT_EQ(text_reaching("{Win}r{Enter}(x){{}enterENTER"), "{Win}r{Enter}(x){{}enterENTER") << log_text();
  EXPECT_FALSE(window_->wait_line("ENTER", 0.5)) << log_text();
  EXPECT_TRUE(has_line("    ⌨️🖥️ [步2] 桌面键盘输入: {Ctrl}a{Delete}{Win}r{Enter}(x){{}enter")) << log_text();
}

TEST_F(DesktopStepsTest, OcrReadsTheRegionAndTheWholeScreen) {
  Json region = {{"type", "desktop_ocr"}, {"x1", label_.right()}, {"y1", label_.bottom()},
                 {"x2", label_.left}, {"y2", label_.top}, {"wait", 0}, {"data_var", "text"}};
  Json whole = {{"type", "desktop_ocr"}, {"wait", 0}, {"data_var", "screen"}};
  run(Json::array({region, whole}));
  EXPECT_TRUE(has_line("    👁️🖥️ [步1] 桌面屏幕 OCR 截取识别...")) << log_text();
  const std::string all = log_text();
  EXPECT_NE(all.find("      ✅ 桌面 OCR 成功: 订单查询"), std::string::npos) << all;
  EXPECT_NE(all.find("    🌟 数据结算 -> [text] = [订单查询 Invoice 2026...]"), std::string::npos) << all;
  EXPECT_NE(all.find("    🌟 数据结算 -> [screen] = ["), std::string::npos) << all;
  EXPECT_NE(all.find("Invoice 2026"), all.rfind("Invoice 2026")) << "the whole screen holds the label too";

  // The last picture is the whole screen, kept in the working folder.
  auto picture = platform::load_png((fixture_.dir.path() / "temp_desktop_ocr.png").string());
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_GE(picture->width, 600);
}

TEST_F(DesktopStepsTest, OcrErrorsAndBlankRegion) {
  // A rectangle of zero width is an error of the step; a blank region reads nothing.
  Json flat = {{"type", "desktop_ocr"}, {"x1", 10}, {"y1", 10}, {"x2", 10}, {"y2", 50}, {"wait", 0}};
  Json blank = {{"type", "desktop_ocr"}, {"x1", label_.left + 2}, {"y1", label_.top + 2},
                {"x2", label_.left + 40}, {"y2", label_.top + 20}, {"wait", 0}, {"bind_var", "read"}};
  run(Json::array({flat, blank}));
  const std::string all = log_text();
  EXPECT_NE(all.find("  ⚠️ [步1] 执行报错，强制记为失败: "), std::string::npos) << all;
  EXPECT_TRUE(has_line("      ⚠️ 屏幕截图中未识别出文字。")) << all;
  EXPECT_TRUE(has_line("    🌟 状态结算 -> [read] = False")) << all;
}

// Without desktop input every desktop step fails at once with the prelude's line and
// does not wait; the display here is one that does not exist.
TEST(DesktopStepsUnavailable, EveryDesktopStepFailsAtOnce) {
  AppFixture fixture;
  rpa_engine::Engine engine;
  rpa_engine::DesktopDevices::Options options;
  options.display = "unix:/nonexistent-zelvo-display";
  auto devices = rpa_engine::register_desktop_executors(engine.executors,
                                                    std::make_shared<rpa_engine::DesktopDevices>(options));
  ASSERT_FALSE(devices->input_available());
  Json steps = Json::array();
  for (const char* type : {"desktop_mouse", "desktop_keyboard", "desktop_ocr"})
    steps.push_back(Json{{"type", type}, {"x", 5}, {"y", 5}, {"key", "a"}, {"wait", 10}, {"bind_var", type}});
  const auto start = std::chrono::steady_clock::now();
  rpa_engine::run_process(engine, fixture.app, std::vector<Json>{step_task(steps)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fixture.has_line(rpa_engine::desktop_unavailable_line(n)));
  EXPECT_TRUE(fixture.has_line("    🌟 状态结算 -> [desktop_ocr] = False"));
}

}  // namespace
}  // namespace zelvo::test
