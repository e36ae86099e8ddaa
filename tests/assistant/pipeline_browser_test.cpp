// A Chrome launch from the chat with a real headless Chromium on the debug port: the
// follow-up request "[系统反馈]: 浏览器已就绪" runs after the launch and ends the request.
#include "assistant/pipeline_fixture.hpp"
#include "cdp/chromium_fixture.hpp"

#include <gmock/gmock.h>

using namespace zelvo;
using zelvo::testing::PipelineFixture;
using ::testing::ElementsAre;

namespace {

TEST_F(PipelineFixture, ChromeLaunchIsFollowedByTheReadyMessage) {
  auto& chrome = zelvo::test::Chromium::shared();
  int launches = 0;
  parts_.launch_chrome = [&](AppContext&) {
    ++launches;  // the browser of the fixture is the one that was started
    return true;
  };
  parts_.skill_env.debug_port = chrome.port();
  parts_.follow_up_delay_ms = 100;
  send("启动一下浏览器");
  EXPECT_EQ(launches, 1);
  EXPECT_THAT(view_.chat(), ElementsAre("👤 [老板]: 启动一下浏览器", "🤖 [AI]: 正在打开 Chrome...", "🤖 [AI]: 浏览器好了。"));
  // the buttons stay busy from the request to the end of the follow-up
  const auto calls = view_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "busy:1"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "busy:0"), 1);
  EXPECT_EQ(calls.back(), "busy:0");

  // a launch whose debug port never answers is no ready browser
  chrome.kill();
  send("启动一下浏览器");
  EXPECT_EQ(view_.chat().back(), "❌ Chrome 启动失败，浏览器未就绪。");
}

}  // namespace
