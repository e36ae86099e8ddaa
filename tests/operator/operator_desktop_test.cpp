// The operator on a real X display (Xvfb): an editor found through a .desktop entry is
// started, activated, typed into and saved with a hotkey; the saved file is read back.
#include "platform/process.hpp"
#include "skills/computer_operator/computer_operator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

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

}  // namespace

TEST(OperatorDesktop, LaunchActivateTypeAndSaveInAnEditor) {
  const char* display = std::getenv("ZELVO_TEST_DISPLAY");
  if (!display || !*display)
    GTEST_SKIP() << "needs an X display: ZELVO_TEST_DISPLAY is not set (scripts/test starts an Xvfb and sets it)";
  std::string tmpl = (fs::temp_directory_path() / "zelvo-op-desk-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const fs::path home(tmpl);
  const fs::path saved = home / "note.txt";
  fs::create_directories(home / "share/applications");
  std::ofstream(home / "share/applications/zelvo-test-editor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Editor\nName[zh_CN]=测试编辑器\n"
      << "Exec=\"" << ZELVO_TEST_EDITOR << "\" \"" << saved.string() << "\" %F\n";
  ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  ::setenv("DISPLAY", display, 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  computer_operator::OperatorOptions o;
  o.home = home;
  o.ai = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("no AI in this test"); };
  computer_operator::ComputerOperator op(o);
  const Json steps = Json::array({
      Json{{"action", "launch_app"}, {"app", "测试编辑器"}},
      Json{{"action", "activate_window"}, {"window_name", "Zelvo Test Editor"}, {"timeout", 10}, {"wait", 0.5}},
      Json{{"action", "type_text"}, {"text", "Hello {Enter} 你好\n第二行"}, {"global_input", true}},
      Json{{"action", "hotkey"}, {"keys", "control+s"}, {"wait", 0.5}},
  });
  const std::string status = op.execute(Json{{"steps", steps}});
  EXPECT_THAT(status, HasSubstr("Results: launched zelvo_test_editor")) << status;
  for (int i = 0; i < 50 && !fs::exists(saved); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read(saved), "Hello {Enter} 你好\n第二行");
  platform::end_processes_with_arg("zelvo_test_edit", saved.string());
  std::error_code ec;
  fs::remove_all(home, ec);
}

TEST(OperatorDesktop, UnknownProgramsAndBlindTypingAreRefused) {
  computer_operator::OperatorOptions o;
  o.home = fs::temp_directory_path();
  o.ai = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("no AI in this test"); };
  computer_operator::ComputerOperator op(o);
  const std::pair<Json, std::string> cases[] = {
      {Json{{"action", "launch_app"}, {"app", "no-such-program-zelvo; touch /tmp/zelvo-pwned"}},
       "Computer operation failed: failed to launch command: no-such-program-zelvo; touch /tmp/zelvo-pwned"},
      {Json{{"action", "type_text"}, {"text", "x"}},
       "Computer operation failed: type_text without a target requires global_input=true"},
      {Json{{"action", "arrange_desktop_icons"}},
       "Computer operation failed: desktop icon arrangement is only supported on Windows"},
      {Json{{"action", "teleport"}}, "Computer operation failed: unsupported action: teleport"},
  };
  for (const auto& [data, status] : cases) EXPECT_EQ(op.execute(data), status);
  EXPECT_FALSE(fs::exists("/tmp/zelvo-pwned"));
}
