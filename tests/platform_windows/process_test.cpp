// Processes on Windows: this test program started again in its helper modes (see
// win_fixture.cpp) and the system's own command shell.
#include "platform/process.hpp"
#include "platform_windows/win_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace fs = std::filesystem;
using namespace zelvo::platform;

namespace {

// Splits at line feeds and drops one carriage return before each. Empty lines are kept, but a
// final line feed adds no extra one: "a\r\n\r\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    // The last line may lack its line feed. Taking the end of the text instead moves start past
    // the end, which stops the loop.
    if (nl == std::string::npos) nl = s.size();
    std::string line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

}  // namespace

// Each argument reaches the child exactly: blanks, quotes, backslashes before quotes and at
// the end, an empty argument, Chinese and emoji.
TEST(WinProcess, ArgumentsArriveExactlyAndOutputIsCaptured) {
  const std::vector<std::string> args = {"plain", "two words", "say \"hi\"", "C:\\path with\\", "a\\\\\"b",
                                         "", "文件 名", "😀", "%PATH%", "&echo injected"};
  // The child gets the mode words first and then the arguments under test, which it prints one to
  // a line.
  std::vector<std::string> argv = {wintest::self_path(), "--zelvo-child", "echo"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_capture(argv, 30);
  ASSERT_TRUE(r.ok()) << r.error();
  // A non-zero exit code does not make the result a failure. ok() only says that the program was
  // run, and the code is reported beside the output.
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->timed_out);
  // The empty argument shows up as an empty line, so this comparison relies on lines() keeping
  // those.
  EXPECT_EQ(lines(r->out), args);
  EXPECT_EQ(r->err, "err\n");
}

TEST(WinProcess, ShellCommandsRunThroughCmdWithTheirExitCode) {
  // The shell splits this at each "&" into three commands. "1>&2" sends the second one's output to
  // the error stream, and "exit /b 3" sets the exit code.
  auto r = run_shell_capture("echo 你好& echo oops 1>&2& exit /b 3", 30);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_NE(r->err.find("oops"), std::string::npos) << r->err;
  EXPECT_FALSE(r->out.empty());
}

TEST(WinProcess, TimeOutEndsTheCommand) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run_capture({wintest::self_path(), "--zelvo-child", "sleep"}, 1.0);
  ASSERT_TRUE(r.ok()) << r.error();
  // Running out of time is also an ok() result, marked by a flag, so callers must look at
  // timed_out before trusting the output.
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(WinProcess, MissingProgramsAndBatchFilesWithArgumentsAreRefused) {
  EXPECT_FALSE(run_capture({"zelvo-no-such-program"}, 5).ok());
  EXPECT_FALSE(start_detached({"zelvo-no-such-program"}).ok());
  wintest::TempDir dir;
  const fs::path bat = dir.path() / L"run.bat";
  wintest::write_file(bat, "@echo %1\r\n");
  // cmd.exe runs batch files and parses their arguments again, so the "&" would start a second
  // command. The call must therefore be refused, with an error that names the command shell.
  auto r = run_capture({wintest::utf8(bat.native()), "x&calc"}, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("command shell"), std::string::npos) << r.error();
}

TEST(WinProcess, FindProgramSearchesPathWithItsExtensions) {
  const std::string cmd = find_program("cmd");
  ASSERT_FALSE(cmd.empty());
  EXPECT_TRUE(fs::is_regular_file(fs::path(wintest::wide(cmd))));
  // The bare name "cmd" has to be completed with an extension during the search, and the path
  // returned must include it.
  EXPECT_NE(wintest::utf8(fs::path(wintest::wide(cmd)).filename().native()).find(".exe"), std::string::npos) << cmd;
  EXPECT_EQ(find_program("zelvo-no-such-program"), "");
  EXPECT_EQ(find_program("C:\\x\\y.exe"), "C:\\x\\y.exe");  // a path is left as it is
}

// A detached child runs on with the null device as its standard handles, shows in the
// process list with its arguments, and ends when asked.
TEST(WinProcess, DetachedStartListAndEnd) {
  wintest::TempDir dir;
  const fs::path marker = dir.path() / L"started 标记";
  // The process id makes the tag unique to this run, so ending processes by tag further down
  // cannot hit the child of another run.
  const std::string tag = "--zelvo-test-tag=" + std::to_string(::GetCurrentProcessId());
  auto pid = start_detached({wintest::self_path(), "--zelvo-child", "touch", wintest::utf8(marker.native()), tag},
                            wintest::utf8(dir.path().native()));
  ASSERT_TRUE(pid.ok()) << pid.error();
  // The file exists for a moment before it has content, so the wait also asks for a size above
  // zero.
  ASSERT_TRUE(wintest::wait_for([&] { return fs::exists(marker) && wintest::read_file(marker).size() > 0; }, 10000));
  EXPECT_EQ(wintest::read_file(marker), "stdout ok");
  EXPECT_TRUE(process_alive(*pid));

  bool listed = false;
  for (const auto& p : list_processes()) {
    if (p.pid != *pid) continue;
    listed = true;
    EXPECT_EQ(p.parent_pid, static_cast<int>(::GetCurrentProcessId()));
    // Only the option name is given here, while the real argument goes on with "=" and the process
    // id, so has_arg must also match an option that carries a value.
    EXPECT_TRUE(p.has_arg("--zelvo-test-tag")) << p.command_line();
    EXPECT_NE(p.name.find("platform_windows_tests"), std::string::npos) << p.name;
  }
  EXPECT_TRUE(listed);

  const auto ended = end_processes_with_arg("platform_windows_tests", tag, true);
  // Comparing the whole list shows that exactly one process was ended and that this test program,
  // whose name matches too, was left alone.
  EXPECT_EQ(ended, std::vector<int>{*pid});
  EXPECT_TRUE(wintest::wait_for([&] { return !process_alive(*pid); }, 5000));
  // A negative id names no process and must come back as an error.
  EXPECT_FALSE(end_process(-1).ok());
}

TEST(WinProcess, OpeningNothingOrAMissingFileFails) {
  // Blanks alone count as nothing to open.
  EXPECT_FALSE(open_with_default_handler("  ").ok());
  wintest::TempDir dir;
  const auto r = open_with_default_handler(wintest::utf8((dir.path() / L"没有.txt").native()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("没有.txt"), std::string::npos) << r.error();
}

TEST(WinProcess, ShellDetachedRunsTheCommand) {
  wintest::TempDir dir;
  const fs::path out = dir.path() / L"shell.txt";
  auto pid = run_shell_detached("echo ran> \"" + wintest::utf8(out.native()) + "\"");
  ASSERT_TRUE(pid.ok()) << pid.error();
  // Searches for the word instead of comparing the whole text, because echo ends its output with a
  // line break.
  EXPECT_TRUE(wintest::wait_for([&] { return wintest::read_file(out).find("ran") != std::string::npos; }, 10000));
}
