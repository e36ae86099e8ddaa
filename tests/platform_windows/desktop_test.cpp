// The desktop under Windows' window manager: real top-level windows of this program, found,
// activated, clicked, typed into and captured through the platform services.
#include "platform/accessibility.hpp"
#include "platform/hotkeys.hpp"
#include "platform/image.hpp"
#include "platform/input.hpp"
#include "platform/screen_capture.hpp"
#include "platform/windows.hpp"
#include "platform_windows/win_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace zelvo::platform;
using wintest::TestWindow;

namespace {

// Base of the desktop tests. Each test builds its own windows and tells them apart by title.
class WinDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies can take a
    // usable desktop for granted.
    if (auto missing = wintest::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
  }
  // The process id ends the title, so windows of another run cannot be mistaken for this one's. In
  // process 1234, title(L"甲") gives "Zelvo 测试 甲 1234".
  static std::wstring title(const wchar_t* what) {
    return std::wstring(L"Zelvo 测试 ") + what + L" " + std::to_wstring(::GetCurrentProcessId());
  }
};

// Turns the system's edges into position and size: edges 100, 100, 500, 300 become x 100, y 100,
// width 400, height 200.
Rect rect_of(HWND w) {
  RECT r{};
  ::GetWindowRect(w, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

}  // namespace

TEST_F(WinDesktop, WindowsAreFoundByTitleAndClassWithTheirOwner) {
  TestWindow w(title(L"查找"), RGB(20, 120, 220), RECT{100, 100, 500, 300});
  ASSERT_TRUE(w.hwnd());
  DesktopWindows windows;
  // The placeholder failure gives the variable a value before the first search. The lambda assigns
  // to it on each try, so after the wait it holds the last search's result.
  Result<WindowInfo> found = Result<WindowInfo>::failure("not searched");
  // The text searched for comes from the middle of the title, so a match on part of a title must
  // be enough.
  ASSERT_TRUE(wintest::wait_for([&] { return (found = windows.find_by_title("测试 查找")).ok(); }));
  EXPECT_EQ(found->id, reinterpret_cast<std::uint64_t>(w.hwnd()));
  EXPECT_EQ(found->pid, static_cast<int>(::GetCurrentProcessId()));
  EXPECT_EQ(found->class_name, "ZelvoTestWindow");
  EXPECT_EQ(found->instance, "platform_windows_tests");
  EXPECT_EQ(found->bounds, rect_of(w.hwnd()));
  // The window reports its class as "ZelvoTestWindow", so this lower-case name is found only if
  // case is ignored.
  auto by_class = windows.find_by_class("zelvotestwindow");
  ASSERT_TRUE(by_class.ok()) << by_class.error();
  EXPECT_FALSE(windows.find_by_title("no such window title 无").ok());
}

TEST_F(WinDesktop, ActivationMovesTheForegroundBetweenWindows) {
  TestWindow a(title(L"甲"), RGB(200, 40, 40), RECT{60, 60, 360, 260});
  TestWindow b(title(L"乙"), RGB(40, 200, 40), RECT{420, 60, 720, 260});
  DesktopWindows windows;
  // Going back to the first window matters: on the third pass it has already lost the foreground
  // to the second and must win it back.
  for (const auto* w : {&a, &b, &a}) {
    ASSERT_TRUE(windows.activate(reinterpret_cast<std::uint64_t>(w->hwnd())).ok());
    auto active = windows.active_window();
    ASSERT_TRUE(active.ok()) << active.error();
    EXPECT_EQ(active->id, reinterpret_cast<std::uint64_t>(w->hwnd()));
    EXPECT_EQ(*windows.active_window_pid(), static_cast<int>(::GetCurrentProcessId()));
  }
  EXPECT_TRUE(windows.activate_by_title("测试 乙").ok());
  // Asks the system directly, so the result does not rest on the service's own report.
  EXPECT_EQ(::GetForegroundWindow(), b.hwnd());
  EXPECT_FALSE(windows.activate(0).ok());
}

TEST_F(WinDesktop, ShowDesktopMinimisesTheWindows) {
  TestWindow w(title(L"桌面"), RGB(60, 60, 60), RECT{100, 100, 300, 200});
  DesktopWindows windows;
  const Outcome shown = windows.show_desktop();
  // Only a failure under Wine is excused. On Windows the same failure goes on to the assertion
  // below and fails the test.
  if (!shown.ok() && wintest::under_wine()) GTEST_SKIP() << "needs Windows: " << shown.error();
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_TRUE(wintest::wait_for([&] { return ::IsIconic(w.hwnd()) != FALSE; }));
}

TEST_F(WinDesktop, ClicksLandWhereTheyAreSent) {
  TestWindow w(title(L"点击"), RGB(90, 90, 200), RECT{200, 200, 600, 500});
  DesktopWindows windows;
  // The window is brought to the front first, as a click goes to whatever window is topmost at
  // that point.
  ASSERT_TRUE(windows.activate(reinterpret_cast<std::uint64_t>(w.hwnd())).ok());
  Input input;
  ASSERT_TRUE(input.move_to({450, 420}).ok());
  EXPECT_EQ(*input.cursor_position(), (Point{450, 420}));
  ASSERT_TRUE(input.click({480, 400}).ok());
  ASSERT_TRUE(wintest::wait_for([&] { return w.clicks().size() >= 1; }));
  // The recorded points are screen coordinates. The window starts at x 200, so a position inside
  // it would read 280 or less instead of 480.
  EXPECT_EQ(w.clicks()[0].x, 480);
  EXPECT_EQ(w.clicks()[0].y, 400);
  // The place differs from that of the single click, 20 pixels right and 50 down, so the system
  // does not join the earlier click with these two into one sequence.
  ASSERT_TRUE(input.double_click({500, 450}).ok());
  EXPECT_TRUE(wintest::wait_for([&] { return w.double_clicks() == 1; }));
}

TEST_F(WinDesktop, TypedTextReachesTheFocusedEditControl) {
  TestWindow w(title(L"输入"), RGB(240, 240, 240), RECT{150, 150, 750, 350});
  DesktopWindows windows;
  ASSERT_TRUE(windows.activate(reinterpret_cast<std::uint64_t>(w.hwnd())).ok());
  Input input;
  // Focus the edit control by clicking it, as a user would.
  RECT e{};
  ::GetWindowRect(w.edit(), &e);
  ASSERT_TRUE(input.click({(e.left + e.right) / 2, (e.top + e.bottom) / 2}).ok());
  // Typing must wait until the focus has really moved, or the first characters would be lost.
  // Focus belongs to a thread, so the window's own thread is asked, and the structure must carry
  // its size before the call.
  ASSERT_TRUE(wintest::wait_for([&] {
    GUITHREADINFO info{sizeof info};
    return ::GetGUIThreadInfo(w.thread_id(), &info) && info.hwndFocus == w.edit();
  }));
  // type_text takes braces and parentheses as plain characters, so "{Enter}" must appear in the
  // control as written. send_keys below reads the same notation as key presses.
  ASSERT_TRUE(input.type_text("Abc 你好 {Enter} (x)").ok());
  EXPECT_TRUE(wintest::wait_for([&] { return w.edit_text() == L"Abc 你好 {Enter} (x)"; })) << wintest::utf8(w.edit_text());
  // Three backspaces remove "(x)" and leave the blank before it. Home and Delete then take away
  // the "A", and "Z" is typed in its place, giving "Zbc 你好 {Enter} " with the blank at the end.
  ASSERT_TRUE(input.send_keys("{Backspace 3}{Home}{Delete}Z").ok());
  EXPECT_TRUE(wintest::wait_for([&] { return w.edit_text() == L"Zbc 你好 {Enter} "; })) << wintest::utf8(w.edit_text());
}

TEST_F(WinDesktop, CaptureShowsAKnownWindowAndSavesPng) {
  TestWindow w(title(L"截图"), RGB(250, 128, 10), RECT{300, 120, 700, 420});
  DesktopWindows windows;
  ASSERT_TRUE(windows.activate(reinterpret_cast<std::uint64_t>(w.hwnd())).ok());
  ScreenCapture cap;
  auto screen = cap.screen_rect();
  ASSERT_TRUE(screen.ok()) << screen.error();
  EXPECT_EQ(screen->width, ::GetSystemMetrics(SM_CXSCREEN));
  // The area covers x 500 to 619 and y 300 to 379, well inside a window that spans 300 to 700 and
  // 120 to 420.
  const Rect area{500, 300, 120, 80};  // the right half, away from the edit control
  Result<Image> img = Result<Image>::failure("not captured");
  // The capture is repeated until the window has been painted. Checking the first pixel (0, 0) and
  // the last one (119, 79) shows that the whole area lies on the window.
  ASSERT_TRUE(wintest::wait_for([&] {
    img = cap.capture(area);
    return img.ok() && img->at(0, 0) == (Rgb{250, 128, 10}) && img->at(119, 79) == (Rgb{250, 128, 10});
  })) << (img.ok() ? "wrong colour" : img.error());
  EXPECT_EQ(img->width, 120);
  EXPECT_EQ(img->height, 80);

  wintest::TempDir dir;
  const std::string png = wintest::utf8((dir.path() / L"截图.png").native());
  auto saved = cap.capture_to_png(png, area);
  ASSERT_TRUE(saved.ok()) << saved.error();
  auto loaded = load_png(png);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->width, 120);
  // The file is compared with the image returned by the call that wrote it, not with the earlier
  // capture. PNG is lossless, so the bytes must be equal.
  EXPECT_EQ(loaded->rgb, saved->rgb);

  // An empty area and one wholly beyond the right edge are errors, while an area partly outside is
  // cut to the screen: 20 columns starting 5 before the edge leave 5.
  EXPECT_FALSE(cap.capture(Rect{0, 0, 0, 10}).ok());
  EXPECT_FALSE(cap.capture(Rect{screen->width + 10, 0, 10, 10}).ok());
  auto cut = cap.capture(Rect{screen->width - 5, 0, 20, 10});
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->width, 5);
}

TEST_F(WinDesktop, HotkeyFiresOncePerPressAndWaitTimesOut) {
  TestWindow w(title(L"热键"), RGB(10, 10, 10), RECT{50, 400, 250, 500});
  DesktopWindows windows;
  ASSERT_TRUE(windows.activate(reinterpret_cast<std::uint64_t>(w.hwnd())).ok());
  GlobalHotkeys keys;
  ASSERT_TRUE(keys.available()) << keys.reason();
  // Atomic, so that the count can be read here whichever thread runs the callback.
  std::atomic<int> fired{0};
  ASSERT_TRUE(keys.add(NamedKey::F9, [&] { ++fired; }).ok());
  Input input;
  ASSERT_TRUE(input.send_keys("{F9}").ok());
  EXPECT_TRUE(wintest::wait_for([&] { return fired == 1; })) << fired;
  // Nothing presses F10, so the wait runs out after 0.2 seconds. That is a successful result
  // holding false, which callers must keep apart from an error.
  auto waited = keys.wait_for_key(NamedKey::F10, nullptr, 0.2);
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_FALSE(*waited);
  EXPECT_FALSE(keys.add(NamedKey::CapsLock, [] {}).ok());
  // After the removal a second press must not reach the callback. The pause gives a wrong call
  // time to show up before the count is checked.
  keys.remove(NamedKey::F9);
  ASSERT_TRUE(input.send_keys("{F9}").ok());
  ::Sleep(200);
  EXPECT_EQ(fired, 1);
}

// UI Automation: Wine implements only part of the client side; where it is missing the
// test says so and the rest of the suite stays real.
TEST_F(WinDesktop, UiAutomationFindsTheWindowAndSetsTheEditText) {
  TestWindow w(title(L"自动化"), RGB(128, 128, 128), RECT{100, 500, 500, 700});
  auto& a = Accessibility::shared();
  if (!a.available()) GTEST_SKIP() << "needs Windows: " << a.reason();
  // The result has two layers: ok() tells whether the search could be made, and has_value()
  // whether it found anything within the 3 seconds.
  auto found = a.find_by_name(wintest::utf8(title(L"自动化")), 3.0);
  if (!found.ok() || !found->has_value()) {
    if (wintest::under_wine()) GTEST_SKIP() << "needs Windows: Wine's UI Automation does not list the window";
    FAIL() << (found.ok() ? "not found" : found.error());
  }
  EXPECT_EQ(found.value()->pid, static_cast<int>(::GetCurrentProcessId()));
  // UI Automation gives a classic control its numeric control id, written as text, as its
  // automation id. That is why kEditId is turned into a string here.
  ControlQuery q;
  q.kind = ControlKind::edit;
  q.automation_id = std::to_string(wintest::kEditId);
  const auto set = a.set_text(q, "自动化 text");
  if (!set.ok() && wintest::under_wine()) GTEST_SKIP() << "needs Windows: " << set.error();
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_TRUE(wintest::wait_for([&] { return w.edit_text() == L"自动化 text"; }));
}
