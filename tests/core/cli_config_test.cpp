// zelvo-cli config as a user runs it.
#include "core/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>

namespace {

struct Result {
  int status;
  std::string out;
};

// Runs the program through the shell and collects its standard output. args goes into the command
// line as it is, so callers quote paths and redirect standard error themselves. A status of -1
// means that the program did not exit normally.
Result run(const std::string& args) {
  const std::string cmd = std::string(ZELVO_CLI) + " " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace

TEST(CliConfig, PrintsTheNormalisedDocument) {
  zelvo::test::TempDir dir;
  std::ofstream(dir.path() / "config.json") << R"({"Tasks": {"bad": 1}, "OutputDir": "  报表 ", "MachineId": "abc"})";
  const auto r = run("--data-dir '" + dir.path().string() + "' config");
  EXPECT_EQ(r.status, 0);
  // Tasks was an object and becomes an empty list, the spaces around OutputDir are trimmed, and
  // the absent WorkSchedules is added.
  EXPECT_EQ(r.out, "{\n    \"Tasks\": [],\n    \"OutputDir\": \"报表\",\n    \"MachineId\": \"abc\",\n"
                   "    \"WorkSchedules\": []\n}\n");
}

TEST(CliConfig, UsageErrorsExitWithTwo) {
  zelvo::test::TempDir dir;
  for (const char* args : {"", "frobnicate", "--bogus config", "config extra"}) {
    // Standard error is discarded, and standard output must stay empty.
    const auto r = run(std::string("--data-dir '") + dir.path().string() + "' " + args + " 2>/dev/null");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
  }
}
