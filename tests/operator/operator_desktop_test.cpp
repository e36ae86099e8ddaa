// The operator on a real X display (the Xvfb of scripts/test with its window manager), with
// an accessibility bus and a temporary home: a real editor (mousepad) found through a
// .desktop entry is started, activated, typed into in Chinese and English and saved with a
// hotkey; the saved file is read back and moved into a folder the operator made.
#include "operator/desktop_session.hpp"
#include "platform/process.hpp"
#include "skills/computer_operator/computer_operator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace zelvo;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

skills::ComputerOperator make_operator(const fs::path& home) {
  skills::OperatorOptions o;
  o.home = home;
  o.ai = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("no AI in this test"); };
  o.console = [](const std::string&) {};
  return skills::ComputerOperator(o);
}

}  // namespace

TEST(OperatorDesktop, RealEditorFromADesktopEntryTypesChineseAndSaves) {
  const char* display = std::getenv("ZELVO_TEST_DISPLAY");
  if (!display || !*display)
    GTEST_SKIP() << "needs an X display: ZELVO_TEST_DISPLAY is not set (scripts/test starts an Xvfb and sets it)";
  const std::string mousepad = platform::find_program("mousepad");
  ASSERT_FALSE(mousepad.empty()) << "mousepad is missing (scripts/setup installs it)";
  test::PrivateSessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << "needs a D-Bus session bus for the accessibility bus: " << bus.error();
  test::TempHome temp;
  ASSERT_FALSE(temp.path().empty());
  const fs::path home = temp.path();
  // The desktop folder comes from the XDG user directories.
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n";
  const fs::path desktop = home / "桌面";
  fs::create_directories(desktop);
  const fs::path saved = desktop / "note.txt";
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/zelvo-notes.desktop")
      << "[Desktop Entry]\nType=Application\nName=Zelvo Notes\nName[zh_CN]=测试记事本\n"
      << "Exec=mousepad \"" << saved.string() << "\" %F\n";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("DISPLAY", display, 1);
  ::unsetenv("NO_AT_BRIDGE");

  auto op = make_operator(home);
  const Json steps = Json::array({
      Json{{"action", "create_directory"}, {"path", "desktop:报告"}},
      Json{{"action", "launch_app"}, {"app", "测试记事本"}},
      Json{{"action", "activate_window"}, {"class_name", "Mousepad"}, {"timeout", 10}, {"wait", 0.5}},
      Json{{"action", "type_text"}, {"text", "Hello {Enter} 你好\n第二行 end"}, {"global_input", true}},
      Json{{"action", "hotkey"}, {"keys", "control+s"}, {"wait", 0.3}},
  });
  const std::string status = op.execute(Json{{"steps", steps}});
  EXPECT_THAT(status, HasSubstr("Results: Created directory: " + (desktop / "报告").string() + " | launched mousepad"))
      << status;
  std::string text;
  for (int i = 0; i < 50 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = read(saved);
  }
  EXPECT_EQ(text, "Hello {Enter} 你好\n第二行 end");
  platform::end_processes_with_arg("mousepad", saved.string());

  // The saved file moves into the new folder; a second move onto the same name is refused
  // and both files stay.
  const std::string moved = op.execute(Json{{"steps", Json::array({Json{{"action", "move_path"},
                                                                          {"source", "desktop:note.txt"},
                                                                          {"destination_dir", "desktop:报告"}}})}});
  EXPECT_THAT(moved, HasSubstr("Results: Moved note.txt -> " + (desktop / "报告/note.txt").string())) << moved;
  EXPECT_EQ(read(desktop / "报告/note.txt"), "Hello {Enter} 你好\n第二行 end");
  std::ofstream(saved) << "second";
  const std::string refused = op.execute(
      Json{{"steps", Json::array({Json{{"action", "move_path"}, {"source", "desktop:note.txt"},
                                       {"destination_dir", "desktop:报告"}, {"if_exists", "error"}}})}});
  EXPECT_EQ(refused, "Computer operation failed: destination already exists: " + (desktop / "报告/note.txt").string());
  EXPECT_EQ(read(saved), "second");
  EXPECT_EQ(read(desktop / "报告/note.txt"), "Hello {Enter} 你好\n第二行 end");
}

TEST(OperatorDesktop, UnknownProgramsAndBlindTypingAreRefused) {
  skills::OperatorOptions o;
  o.home = fs::temp_directory_path();
  o.ai = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("no AI in this test"); };
  skills::ComputerOperator op(o);
  const std::pair<Json, std::string> cases[] = {
      {Json{{"action", "launch_app"}, {"app", "no-such-program-zelvo; touch /tmp/zelvo-pwned"}},
       "Computer operation failed: failed to launch command: no-such-program-zelvo; touch /tmp/zelvo-pwned"},
      {Json{{"action", "type_text"}, {"text", "x"}},
       "Computer operation failed: type_text without a target requires global_input=true"},
      // A window name or a control type alone is a target too: without its control nothing
      // is typed, global_input or not.
      {Json{{"action", "type_text"}, {"text", "x"}, {"window_name", "不存在的窗口"}, {"timeout", 0.2}, {"global_input", true}},
       "Computer operation failed: refusing blind typing because target was not found: unknown target"},
      {Json{{"action", "type_text"}, {"text", "x"}, {"control_type", "edit"}, {"global_input", true}},
       "Computer operation failed: refusing blind typing because target was not found: unknown target"},
      {Json{{"action", "arrange_desktop_icons"}},
       "Computer operation failed: desktop icon arrangement is only supported on Windows"},
      {Json{{"action", "teleport"}}, "Computer operation failed: unsupported action: teleport"},
  };
  for (const auto& [data, status] : cases) EXPECT_EQ(op.execute(data), status);
  EXPECT_FALSE(fs::exists("/tmp/zelvo-pwned"));
}
