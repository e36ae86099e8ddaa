// A launch the AI writes for the desktop operator, through the real zelvo-cli ask against
// zelvo-service's scripted AI: as a direct skill reply, as nested steps and as a skill step of
// a one-off run. A program with arguments starts only when the user says yes (--yes).
#include "service/account_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace zelvo;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

bool appears(const fs::path& p) {
  for (int i = 0; i < 30 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return fs::exists(p);
}

}  // namespace

TEST(AskLaunch, AnAiWrittenLaunchWithArgumentsNeedsTheUsersYes) {
  zelvo::testing::ServiceProcess::Options o;
  o.ai_script = fs::path(ZELVO_TEST_FIXTURES) / "assistant" / "launch_script.json";
  zelvo::testing::ServiceProcess service(o);
  zelvo::testing::use_service(service);
  ASSERT_EQ(webapi::register_account("bob", "s3cret-pw", "bob@example.com", "公司")["ok"], true);
  const std::string token = zelvo::testing::sign_in_token(service, "bob", "s3cret-pw");
  const fs::path data = zelvo::testing::make_temp_dir("ask-launch");
  const std::string cli = "ZELVO_WEBAPI_URL='" + service.url() + "' ZELVO_TOKEN='" + token + "' " + ZELVO_CLI +
                          " --data-dir '" + data.string() + "' ask ";
  const std::pair<const char*, const char*> cases[] = {
      {"直接启动", "launch_direct.txt"}, {"嵌套启动", "launch_nested.txt"}, {"一次性启动", "launch_once.txt"}};
  for (const auto& [request, marker] : cases) {
    const std::string refused = run(cli + "'" + request + "' 2>/dev/null </dev/null");
    EXPECT_THAT(refused, HasSubstr("launch was not confirmed by the user: sh -c 'touch " + std::string(marker) + "'"))
        << request << "\n" << refused;
    EXPECT_FALSE(appears(data / marker)) << request;
    const std::string allowed = run(cli + "--yes '" + request + "' 2>/dev/null </dev/null");
    EXPECT_TRUE(appears(data / marker)) << request << "\n" << allowed;
  }
  fs::remove_all(data);
}
