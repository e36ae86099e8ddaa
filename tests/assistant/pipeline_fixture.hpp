/*
 * Drives a chat request from typed text to its last view call inside the test process. Set-up
 * signs an account in at a started service, then builds the settings store, application and
 * planner, and gathers them in one parts structure. The pipeline is built from those parts at
 * first use, so a test changes them before its first send. Sending posts the text to the
 * application, waits for the pipeline to go idle and drains the remaining work, after which the
 * recorded view calls can be compared.
 */
#pragma once
// The request pipeline in process, against the real zelvo-service with scripted AI answers:
// a headless application, the planner, and a view that records every call in order.
#include "ai_planner/planner.hpp"
#include "assistant/request_pipeline.hpp"
#include "app/headless_app.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "service/account_helpers.hpp"
#include "skills/builtin_skills.hpp"
#include "webapi/ai_client.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace zelvo::testing {

// Records the view calls as "chat:…", "thoughts:…", "result", "clear_input", "busy:1" /
// "busy:0", "clear_attachments", "login_dialog", "refresh".
class RecordingView : public assistant::ChatView {
 public:
  void append_chat(const std::string& text, const std::string&) override { add("chat:" + text); }
  void update_thoughts(const std::string& text) override { add("thoughts:" + text); }
  void show_result(const std::string&) override { add("result"); }
  void clear_input() override { add("clear_input"); }
  void set_busy(bool busy) override { add(busy ? "busy:1" : "busy:0"); }
  void clear_attachments() override { add("clear_attachments"); }
  void show_login_dialog() override { add("login_dialog"); }
  void refresh_task_list() override { add("refresh"); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Takes no lock itself: calls() locks the non-recursive mutex and returns a copy, so holding the
  // mutex here would deadlock. "chat:hi" comes out as "hi".
  std::vector<std::string> chat() const {
    std::vector<std::string> out;
    for (const std::string& c : calls())
      if (c.rfind("chat:", 0) == 0) out.push_back(c.substr(5));
    return out;
  }

 private:
  void add(std::string c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class PipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceProcess::Options o;
    o.ai_script = std::filesystem::path(ZELVO_TEST_FIXTURES) / "assistant" / "ask_script.json";
    service_ = std::make_unique<ServiceProcess>(o);
    use_service(*service_);
    // The account must exist before sign_in_token uses the same name and password below.
    EXPECT_EQ(webapi::register_account("alice", "s3cret-pw", "alice@example.com", "公司")["ok"], true);
    webapi::set_ai_token(sign_in_token(*service_, "alice", "s3cret-pw"));
    scratch_ = make_temp_dir("pipeline");
    paths_ = Paths::make(scratch_ / "data", scratch_ / "res");
    std::filesystem::create_directories(paths_.data_dir);
    store_ = std::make_unique<ConfigStore>(paths_, platform::atomic_write_file);
    store_->load();
    app_ = std::make_unique<HeadlessApp>(*store_, HeadlessApp::Options{false, true});
    planner_ = std::make_unique<ai_planner::AIPlanner>(*store_, ai_planner::AIPlanner::Options{});
    parts_.app = app_.get();
    parts_.planner = planner_.get();
    parts_.skills = skills::make_builtin_skill_registry();
    parts_.console = [this](const std::string& l) {
      std::lock_guard lock(console_mutex_);
      console_.push_back(l);
    };
  }
  void TearDown() override {
    // The pipeline goes first because its parts hold raw pointers to app_ and planner_. The null
    // check covers a SetUp that threw before app_ was made.
    pipeline_.reset();
    if (app_) app_->shutdown();
    app_.reset();
    std::filesystem::remove_all(scratch_);
  }

  assistant::RequestPipeline& pipeline() {
    if (!pipeline_) pipeline_ = std::make_unique<assistant::RequestPipeline>(parts_, &view_);
    return *pipeline_;
  }
  // Sends a typed request on the stand-in user-interface thread and waits until it ended.
  void send(const std::string& text) {
    assistant::RequestPipeline& p = pipeline();
    app_->after(0, [&p, text] { p.send(text, {}); });
    // Runs the posted p.send before the wait; otherwise wait_idle could see a pipeline that has
    // not started yet.
    app_->drain_ui();
    // A failed ASSERT leaves only send(), so the test body still goes on.
    ASSERT_TRUE(p.wait_idle(std::chrono::seconds(30)));
    app_->drain_ui();
  }

  // Members are destroyed in reverse order, so the service outlives everything declared below it.
  std::unique_ptr<ServiceProcess> service_;
  std::filesystem::path scratch_;
  Paths paths_;
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<HeadlessApp> app_;
  std::unique_ptr<ai_planner::AIPlanner> planner_;
  assistant::PipelineParts parts_;
  RecordingView view_;
  std::unique_ptr<assistant::RequestPipeline> pipeline_;
  std::mutex console_mutex_;
  std::vector<std::string> console_;
};

}  // namespace zelvo::testing
