// Services report "unavailable" with a reason when there is no display or bus, and every
// call then fails with that reason instead of claiming success.
#include "platform/accessibility.hpp"
#include "platform/clipboard.hpp"
#include "platform/hotkeys.hpp"
#include "platform/image.hpp"
#include "platform/input.hpp"
#include "platform/screen_capture.hpp"
#include "platform/windows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zelvo::platform {
namespace {

// A display name no X server answers on.
const char* kNoServer = ":987";

// Passing the display name explicitly keeps this test independent of DISPLAY. Five services are
// built on the same dead display, and each must construct without throwing, so that a caller can
// ask available() before using it.
TEST(Unavailable, ServicesWithoutAnXServer) {
  Input input(kNoServer);
  EXPECT_FALSE(input.available());
  EXPECT_NE(input.reason().find(":987"), std::string::npos) << input.reason();
  EXPECT_FALSE(input.click({10, 10}));
  // A failed call carries the very text that reason() gives, so callers can show either one.
  EXPECT_EQ(input.send_keys("{Enter}").error(), input.reason());
  EXPECT_FALSE(input.cursor_position());

  ScreenCapture capture(kNoServer);
  EXPECT_FALSE(capture.available());
  EXPECT_FALSE(capture.capture());

  Clipboard clipboard(kNoServer);
  EXPECT_FALSE(clipboard.available());
  EXPECT_FALSE(clipboard.set_text("x"));
  EXPECT_FALSE(clipboard.text());

  GlobalHotkeys hotkeys(kNoServer);
  EXPECT_FALSE(hotkeys.available());
  EXPECT_FALSE(hotkeys.add(NamedKey::F8, [] {}));
  // The check is on the result itself, not on a flag inside it: without a server the wait is an
  // error, not a wait that ran out.
  EXPECT_FALSE(hotkeys.wait_for_key(NamedKey::F9, nullptr, 0.1));

  DesktopWindows windows(kNoServer);
  EXPECT_FALSE(windows.available());
  EXPECT_FALSE(windows.activate_by_class("Chromium"));
  EXPECT_FALSE(windows.active_window_pid());
}

TEST(Unavailable, NoDisplayVariable) {
  // This changes the environment of the whole process and is not undone, so tests that run later
  // in the same process see no DISPLAY either.
  unsetenv("DISPLAY");
  Input input;
  EXPECT_FALSE(input.available());
  EXPECT_EQ(input.reason(), "no X display: DISPLAY is not set");
}

TEST(Unavailable, AccessibilityWithoutSessionBus) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("AT_SPI_BUS_ADDRESS");
  // This variable is pointed at a missing folder instead of being unset, so a bus socket looked
  // for under it cannot exist.
  setenv("XDG_RUNTIME_DIR", "/nonexistent-zelvo-runtime", 1);
  Accessibility a11y;
  EXPECT_FALSE(a11y.available());
  EXPECT_NE(a11y.reason().find("no accessibility bus"), std::string::npos) << a11y.reason();
  auto found = a11y.find_by_name("确定", 0.1);
  // This must stop the test on an unexpected success, because error() is read next.
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), a11y.reason());
  EXPECT_FALSE(a11y.control_at({1, 1}));
}

TEST(Png, RoundTripKeepsPixels) {
  Image img;
  img.width = 3;
  img.height = 2;
  // Three bytes per pixel, row after row: 3 * 2 * 3 = 18 values.
  img.rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 255, 255, 255, 0, 0, 0};
  auto path = (std::filesystem::temp_directory_path() /
               ("zelvo_png_" + std::to_string(getpid()) + ".png")).string();
  ASSERT_TRUE(save_png(img, path));
  auto back = load_png(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->height, 2);
  EXPECT_EQ(back->rgb, img.rgb);
  // With the file removed, the load must fail. The empty image is then refused for its own sake,
  // since saving to this same path worked above.
  std::filesystem::remove(path);
  EXPECT_FALSE(load_png(path));
  EXPECT_FALSE(save_png(Image{}, path));
  EXPECT_FALSE(save_png(img, "/no/such/folder/x.png"));
}

}  // namespace
}  // namespace zelvo::platform
