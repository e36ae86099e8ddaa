// The pipeline in process against zelvo-service: the view's busy state and the order of its
// changes, one-off runs that the robot refuses, and a taken-over sign-in.
#include "assistant/pipeline_fixture.hpp"

#include <gmock/gmock.h>

#include <atomic>

using namespace zelvo;
using zelvo::testing::PipelineFixture;
using ::testing::ElementsAre;

namespace {

TEST_F(PipelineFixture, ChatRequestKeepsTheButtonsBusyUntilTheAnswer) {
  send("闲聊一下");
  EXPECT_THAT(view_.calls(), ElementsAre("chat:👤 [老板]: 闲聊一下", "clear_input", "busy:1", "clear_attachments",
                                         "thoughts:打个招呼", "chat:🤖 [AI]: 你好，我在。", "busy:0"));
  // empty and blank requests do nothing
  send("  \u3000 ");
  EXPECT_EQ(view_.calls().size(), 7u);
  EXPECT_EQ(pipeline().failed_ai_calls(), 0);
}

TEST_F(PipelineFixture, OneOffRunRefusedWhileAnotherRunHoldsTheClaim) {
  std::atomic<int> runs{0};
  // Another run claims the flag between the pipeline's check and the start: the runner refuses.
  parts_.run_task_once = [&](const Json& task) {
    ++runs;
    EXPECT_EQ(task["name"], "临时执行_等一等");
    return false;
  };
  send("跑一下");
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(view_.chat(), ElementsAre("👤 [老板]: 跑一下", "🤖 [AI]: 将按一次性任务执行《等一等》，不会保存为流程。",
                                        "🔔 [系统]: 当前已有任务在运行，请稍后再试。"));
  EXPECT_EQ(view_.calls().back(), "busy:0");

  // a run in progress is seen before the start
  const RunFlag::Claim claim = app_->run_flag().try_claim();
  ASSERT_NE(claim, 0u);
  send("跑一下");
  app_->run_flag().release(claim);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(view_.chat().back(), "🔔 [系统]: 当前已有任务在运行，请稍后再试。");
  EXPECT_EQ(view_.calls().back(), "busy:0");
}

TEST_F(PipelineFixture, KickedOutClearsBothTokensAndAsksForSignIn) {
  bool window_token_cleared = false;
  parts_.clear_token = [&] { window_token_cleared = true; };
  parts_.login_dialog_delay_ms = 50;
  sign_in_token(*service_, "alice", "s3cret-pw");  // a newer sign-in ends ours
  send("闲聊一下");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  app_->drain_ui();
  EXPECT_TRUE(window_token_cleared);
  EXPECT_EQ(webapi::get_ai_token(), "");
  const auto calls = view_.calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[4].rfind("chat:🔒 ", 0), 0u) << calls[4];
  EXPECT_EQ(calls[5], "busy:0");
  EXPECT_EQ(calls.back(), "login_dialog");
  EXPECT_EQ(pipeline().failed_ai_calls(), 1);
}

TEST_F(PipelineFixture, FailedChromeLaunchSendsNoFollowUp) {
  int launches = 0;
  parts_.launch_chrome = [&](AppContext&) {
    ++launches;
    return false;
  };
  parts_.follow_up_delay_ms = 50;
  send("启动一下浏览器");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app_->drain_ui();
  EXPECT_EQ(launches, 1);
  EXPECT_THAT(view_.chat(), ElementsAre("👤 [老板]: 启动一下浏览器", "🤖 [AI]: 正在打开 Chrome...",
                                        "❌ Chrome 启动失败，浏览器未就绪。"));
  EXPECT_EQ(view_.calls().back(), "busy:0");
}

TEST_F(PipelineFixture, MemoryClearedWhileBusyWaitsForTheRequest) {
  assistant::RequestPipeline& p = pipeline();
  // the clear arrives while the worker talks to the planner: it takes effect when the request ends
  app_->after(0, [&p] {
    p.send("闲聊一下", {});
    p.clear_memory();
  });
  app_->drain_ui();
  ASSERT_TRUE(p.wait_idle(std::chrono::seconds(30)));
  app_->drain_ui();
  EXPECT_EQ(view_.chat().back(), "🤖 [AI]: 你好，我在。");
  EXPECT_LE(planner_->chat_history().size(), 1u);
}

}  // namespace
