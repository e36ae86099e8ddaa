// Desktop services against a real X server (the Xvfb of scripts/test) and a real Qt window
// in another process (test_window.cpp), which reports what it receives.
#include "core/stop_event.hpp"
#include "ocr/ocr_engine.hpp"
#include "platform/clipboard.hpp"
#include "platform/hotkeys.hpp"
#include "platform/input.hpp"
#include "platform/process.hpp"
#include "platform/screen_capture.hpp"
#include "platform/test_support.hpp"
#include "platform/windows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

namespace zelvo::platform {
namespace {

using test::ChildProcess;

// The rectangles the test window prints for its widgets, in the screen coordinates that clicks and
// captures use.
struct Geometry {
  Rect edit, button, paint, label;
};

// Skips the two leading words of a line such as "GEOM edit 10 20 80 30" and takes left, top, width
// and height from the rest.
Rect parse_rect(const std::string& line) {
  std::istringstream in(line);
  std::string tag, name;
  Rect r;
  in >> tag >> name >> r.left >> r.top >> r.width >> r.height;
  return r;
}

// Starts a new window process for each test, and SetUp returns only when the window is mapped and
// active. The tests send real input to the display, so without that wait clicks and keys could go
// elsewhere.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVO_REQUIRE_TEST_DISPLAY();
    display_ = test::test_display();
    window_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELVO_TEST_WINDOW, "--zelvo-test-window"},
        std::vector<std::string>{"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb"});
    ASSERT_TRUE(window_->wait_line("READY", 20)) << "the test window did not start";
    for (auto [name, rect] : {std::pair{"GEOM edit", &geo_.edit}, {"GEOM button", &geo_.button},
                              {"GEOM paint", &geo_.paint},
                              {"GEOM label", &geo_.label}}) {
      auto line = window_->wait_line(name, 5);
      ASSERT_TRUE(line);
      *rect = parse_rect(*line);
    }
    // Wait until the server shows the window (mapped and painted).
    DesktopWindows windows(display_);
    ASSERT_TRUE(windows.available()) << windows.reason();
    bool mapped = false;
    // READY comes from the program itself, and the X server may list the window later. This allows
    // up to 100 tries, 50 ms apart, about five seconds.
    for (int i = 0; i < 100 && !mapped; ++i) {
      auto w = windows.find_by_title("Zelvo测试窗口");
      mapped = w.ok();
      if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(mapped) << "the test window never appeared";
    ASSERT_TRUE(windows.activate_by_title("Zelvo测试窗口"));
    // Gives the window time to take the focus after the activation request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Clicks into the line edit so that Qt gives it the keyboard focus.
  void focus_edit(Input& input) {
    ASSERT_TRUE(input.click(geo_.edit.center()));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Drops what the window has reported so far, so that the next TEXT line read stems from input
    // sent after this point.
    window_->clear_lines();
  }

  // The line edit's text once it stops changing.
  std::string settled_text(double seconds = 3) {
    std::string last;
    bool any = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    // Each change of the edit is reported as a line, so the last one holds the final text. Before
    // the first line it waits up to the whole limit; after that, 0.4 s of silence ends the loop.
    // If nothing arrives the result is empty.
    while (std::chrono::steady_clock::now() < end) {
      auto line = window_->wait_line("TEXT", 0.4);
      if (!line) {
        if (any) break;
        continue;
      }
      any = true;
      // "TEXT hello" gives "hello" from index 5. An empty edit may come as a bare "TEXT" of four
      // characters, where substr(5) would throw, so index 4 is used and gives an empty string.
      last = line->substr(line->size() > 4 ? 5 : 4);
    }
    return last;
  }

  std::string display_;
  std::unique_ptr<ChildProcess> window_;
  Geometry geo_;
};

TEST_F(DesktopTest, WindowListActivationAndOwnerPid) {
  DesktopWindows windows(display_);
  auto w = windows.find_by_title("zelvo测试");  // part of the title, any case
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->pid, window_->pid());
  EXPECT_EQ(w->bounds.width, 400);
  // Uses the class name just read from the window instead of a fixed one, so the test does not
  // depend on how the toolkit names it.
  auto by_class = windows.find_by_class(w->class_name);
  ASSERT_TRUE(by_class);
  EXPECT_EQ(by_class->id, w->id);
  ASSERT_TRUE(windows.activate(w->id));
  auto pid = windows.active_window_pid();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(*pid, window_->pid());
  // A class that no window has must be reported as a failure.
  EXPECT_FALSE(windows.activate_by_class("NoSuchWindowClassZelvo"));
}

TEST_F(DesktopTest, PointerMovesAndClicksLandAtThePoint) {
  Input input(display_);
  ASSERT_TRUE(input.available()) << input.reason();
  // The two offsets differ, so a mix-up of x and y would show.
  Point target{geo_.paint.left + 37, geo_.paint.top + 21};
  ASSERT_TRUE(input.move_to(target));
  auto pos = input.cursor_position();
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, target);

  // Moving the pointer may have left lines behind; only the coming click should be read.
  window_->clear_lines();
  ASSERT_TRUE(input.click(target));
  auto click = window_->wait_line("CLICK", 3);
  ASSERT_TRUE(click);
  // The window reports where it received the click, so this checks the whole way through the X
  // server and not just the call's result.
  EXPECT_EQ(*click, "CLICK " + std::to_string(target.x) + " " + std::to_string(target.y));

  Point other{geo_.paint.left + 300, geo_.paint.top + 100};
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // not a double click with the last
  ASSERT_TRUE(input.double_click(other));
  auto dbl = window_->wait_line("DBLCLICK", 3);
  ASSERT_TRUE(dbl);
  EXPECT_EQ(*dbl, "DBLCLICK " + std::to_string(other.x) + " " + std::to_string(other.y));

  window_->clear_lines();
  ASSERT_TRUE(input.click(geo_.button.center()));
  EXPECT_TRUE(window_->wait_line("BUTTON", 3));
}

TEST_F(DesktopTest, TypedTextArrivesUnchanged) {
  Input input(display_);
  focus_edit(input);
  // Shift characters, Latin-1 beyond ASCII, and Chinese through a remapped spare key code.
  const std::string text = "Hello, World! A:b~{x}_(1+2)=3 é ß 中文测试 你好";
  ASSERT_TRUE(input.type_text(text));
  // The text is read back from the window's own reports, so a lost, doubled or reordered character
  // fails the test.
  EXPECT_EQ(settled_text(), text);
}

TEST_F(DesktopTest, KeySenderShortcutsAndNamedKeys) {
  Input input(display_);
  focus_edit(input);
  // {Ctrl} applies only to the key after it: Ctrl+A selects "abc", and Delete then acts as a plain
  // key and empties the edit.
  ASSERT_TRUE(input.send_keys("abc{Ctrl}a{Delete}"));
  EXPECT_EQ(settled_text(), "");
  // "hello" with the caret two to the left stands at "hel|lo". Backspace leaves "he|lo", X gives
  // "heX|lo", then "!" goes to the end and ">" to the start.
  ASSERT_TRUE(input.send_keys("hello{Left}{Left}{Backspace}X{End}!{Home}>"));
  EXPECT_EQ(settled_text(), ">heXlo!");
  // {End} drops the selection and puts the caret behind the text. Without it the paste would
  // replace the selected text with itself and the edit would look unchanged.
  ASSERT_TRUE(input.send_keys("{Ctrl}a{Ctrl}c{End}{Ctrl}v"));
  EXPECT_EQ(settled_text(), ">heXlo!>heXlo!");
  window_->clear_lines();
  ASSERT_TRUE(input.send_keys("{Enter}"));
  EXPECT_TRUE(window_->wait_line("ENTER", 3));
  // Literal braces and many distinct Chinese characters (more than one batch of spare keys).
  ASSERT_TRUE(input.send_keys("{Ctrl}a{Delete}{{}ok{}}一二三四五六七八九十百千万亿"));
  // "{{}" types one "{" and "{}}" types one "}", so the braces around "ok" are text and not a key
  // name.
  EXPECT_EQ(settled_text(), "{ok}一二三四五六七八九十百千万亿");
  // Text comes out as written while CapsLock is on.
  ASSERT_TRUE(input.send_keys("{Ctrl}a{Delete}{CapsLock}aB:c{CapsLock}dE"));
  // The second {CapsLock} also switches the lock off again, so it does not stay on for later input
  // on this display.
  EXPECT_EQ(settled_text(), "aB:cdE");
}

TEST_F(DesktopTest, CaptureReturnsTheWindowColours) {
  ScreenCapture capture(display_);
  ASSERT_TRUE(capture.available());
  auto screen = capture.screen_rect();
  ASSERT_TRUE(screen);
  auto full = capture.capture();
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->width, screen->width);
  EXPECT_EQ(full->height, screen->height);
  const Rect& p = geo_.paint;
  // The painted area is red towards the left and blue towards the right; a point near each end
  // would reveal swapped colour channels or a shifted image.
  EXPECT_EQ(full->at(p.left + 10, p.top + 10), (Rgb{255, 0, 0}));
  EXPECT_EQ(full->at(p.left + 390, p.top + 110), (Rgb{0, 0, 255}));

  auto path = (std::filesystem::temp_directory_path() /
               ("zelvo_capture_" + std::to_string(getpid()) + ".png")).string();
  // The strip covers offsets 190 to 209 across the change of colour. Its first pixel must still be
  // red and its last one blue, which shows that the region begins and ends where it was asked to.
  auto part = capture.capture_to_png(path, Rect{p.left + 190, p.top, 20, 5});
  ASSERT_TRUE(part) << part.error();
  auto png = load_png(path);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 20);
  EXPECT_EQ(png->height, 5);
  EXPECT_EQ(png->at(0, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(png->at(19, 4), (Rgb{0, 0, 255}));
  std::filesystem::remove(path);

  // A region without width fails, and so does one that lies wholly beyond the screen.
  EXPECT_FALSE(capture.capture(Rect{10, 10, 0, 5}));
  EXPECT_FALSE(capture.capture(Rect{screen->width + 5, 0, 10, 10}));
  // A region that starts on the screen is cut instead of refused: it begins 4 pixels before the
  // right edge, so 4 of its 10 columns remain.
  auto cut = capture.capture(Rect{screen->width - 4, 0, 10, 10});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 4);
}

TEST_F(DesktopTest, CapturedRegionIsReadByOcr) {
  ScreenCapture capture(display_);
  auto path = (std::filesystem::temp_directory_path() /
               ("zelvo_desktop_ocr_" + std::to_string(getpid()) + ".png")).string();
  ASSERT_TRUE(capture.capture_to_png(path, geo_.label));
  auto text = ocr::OcrEngine::shared().recognize_file(path);
  // Removed before the result is checked, because a failed ASSERT returns at once and would leave
  // the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(text) << text.error();
  // Spaces and line breaks are dropped, since OCR may place them differently between Chinese and
  // Latin text; only the characters and their order count.
  std::string squeezed;
  for (char c : *text)
    if (c != ' ' && c != '\n') squeezed += c;
  EXPECT_EQ(squeezed, "桌面识别DesktopOCR2026") << *text;
}

TEST_F(DesktopTest, ClipboardTextIsServedToOtherPrograms) {
  Clipboard clipboard(display_);
  ASSERT_TRUE(clipboard.available()) << clipboard.reason();
  const std::string text = "剪贴板 clipboard ✅ 123";
  ASSERT_TRUE(clipboard.set_text(text));
  // On X11 the owner of the selection hands out its text on request, so this process must go on
  // answering for as long as it owns the clipboard.
  EXPECT_TRUE(clipboard.owns());
  // Read by another X client (Qt in the test window), some time after we set it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  window_->send("CLIP");
  auto seen = window_->wait_line("CLIP", 5);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "CLIP " + text);
  auto own = clipboard.text();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, text);

  // Another program takes the clipboard: we read its text through the selection.
  window_->send("SETCLIP 来自窗口 from window");
  ASSERT_TRUE(window_->wait_line("SETCLIP", 5));
  // The window's reply and the notice that ownership was lost arrive separately, so this waits up
  // to one second for the second.
  for (int i = 0; i < 50 && clipboard.owns(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(clipboard.owns());
  auto theirs = clipboard.text();
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(*theirs, "来自窗口 from window");

  // Clearing also has to work while another program owns the clipboard, and the window must then
  // read an empty text.
  ASSERT_TRUE(clipboard.clear());
  auto empty = clipboard.text();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  window_->send("CLIP");
  auto cleared = window_->wait_line("CLIP", 5);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, "CLIP ");
}

TEST_F(DesktopTest, HotkeyF8ReachesTheCallbackAndNotTheWindow) {
  GlobalHotkeys hotkeys(display_);
  ASSERT_TRUE(hotkeys.available()) << hotkeys.reason();
  // Atomic because the callback may run on a different thread from the one that polls the count.
  std::atomic<int> presses{0};
  ASSERT_TRUE(hotkeys.add(NamedKey::F8, [&] { presses++; }));

  // A second listener cannot take the same key: it says so.
  GlobalHotkeys other(display_);
  // X grants a key to one client at a time, so the second request must fail and not quietly
  // receive nothing. The error names the key.
  auto taken = other.add(NamedKey::F8, [] {});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("F8"), std::string::npos);

  Input input(display_);
  ASSERT_TRUE(input.send_keys("{F8}"));
  // The press arrives through the X server some time after send_keys returns, hence a wait of up
  // to two seconds.
  for (int i = 0; i < 100 && presses < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(presses, 1);
  ASSERT_TRUE(input.send_keys("{CapsLock}{F8}{CapsLock}"));  // lock keys do not matter
  for (int i = 0; i < 100 && presses < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(presses, 2);

  // Removing the key must release it at the X server too, or the other listener would still be
  // refused.
  hotkeys.remove(NamedKey::F8);
  ASSERT_TRUE(other.add(NamedKey::F8, [] {}));  // free again
}

TEST_F(DesktopTest, WaitForKeyReturnsOnPressStopOrTimeout) {
  GlobalHotkeys hotkeys(display_);
  Input input(display_);
  // wait_for_key blocks this thread, so the key has to be pressed from another one. The delay
  // gives the wait time to begin before the press.
  std::thread presser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    input.send_keys("{F9}");
  });
  auto pressed = hotkeys.wait_for_key(NamedKey::F9, nullptr, 10);
  // Joined before any ASSERT: returning early with a joinable std::thread would end the whole test
  // program through std::terminate.
  presser.join();
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_TRUE(*pressed);

  StopEvent stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.set();
  });
  auto start = std::chrono::steady_clock::now();
  // No key is pressed and the time limit is negative, so the stop event has to end the wait. It
  // comes after 200 ms, and the check for two seconds shows that it is noticed soon.
  auto stopped = hotkeys.wait_for_key(NamedKey::F9, &stop, -1);
  stopper.join();
  ASSERT_TRUE(stopped);
  // Being stopped is a normal outcome with the value false, just like the timeout below; an error
  // would mean that the wait itself had failed.
  EXPECT_FALSE(*stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  auto timed = hotkeys.wait_for_key(NamedKey::F9, nullptr, 0.2);
  ASSERT_TRUE(timed);
  EXPECT_FALSE(*timed);
}

TEST_F(DesktopTest, ProcessListFindsTheWindowBySwitch) {
  bool found = false;
  // The process is picked by its id, and the switch is then looked up in its arguments. The result
  // stays false both when the process is not listed and when its arguments lack the switch.
  for (const auto& p : list_processes())
    if (p.pid == window_->pid()) found = p.has_arg("--zelvo-test-window");
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zelvo::platform
