// The assistant in the window: the chat workspace wired to the real request pipeline and the
// window's engine, against zelvo-service with scripted AI answers. The send button, the busy
// state, the conversation and the window's dialog before AI-written shell steps.
#include "ai_planner/planner.hpp"
#include "app/engine_setup.hpp"
#include "assistant/request_pipeline.hpp"
#include "core/temp_dir.hpp"
#include "gui/test_window.hpp"
#include "gui/ai_agent_workspace.hpp"
#include "gui/qt_app.hpp"
#include "gui/robot_gui.hpp"
#include "platform/files.hpp"
#include "rpa_engine/engine/robot_controller.hpp"
#include "service/account_helpers.hpp"
#include "skills/builtin_skills.hpp"
#include "webapi/ai_client.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace zelvo;
using zelvo::testing::ServiceProcess;
namespace fs = std::filesystem;

// Drives a real window through its send button and checks the busy state, the order of the chat
// lines and the dialog before shell steps. SetUp connects the parts in order: service and account,
// then config, window, engine, planner and last the pipeline, which is given pointers into the
// window. Tests type and click through type_and_send, then turn the Qt event loop in
// wait_until_idle or wait_for_dialog so that answers can reach the widgets. TearDown takes the
// pipeline and the window apart while the store and the service still exist.
class AssistantWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    ServiceProcess::Options o;
    o.ai_script = fs::path(ZELVO_TEST_FIXTURES) / "assistant" / "ask_script.json";
    service_ = std::make_unique<ServiceProcess>(o);
    zelvo::testing::use_service(*service_);
    ASSERT_EQ(webapi::register_account("alice", "s3cret-pw", "alice@example.com", "公司")["ok"], true);
    webapi::set_ai_token(zelvo::testing::sign_in_token(*service_, "alice", "s3cret-pw"));
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());  // AI-written commands run in the working folder
    store_ = std::make_unique<ConfigStore>(Paths::make(dir_.path(), {}), platform::atomic_write_file);
    store_->load();
    window_.open(*store_);
    engine_ = app::make_engine();
    window_.app().attach_engine(engine_, std::make_shared<rpa_engine::NoHotkeySource>());
    planner_ = std::make_unique<ai_planner::AIPlanner>(*store_, ai_planner::AIPlanner::Options{});
    assistant::PipelineParts parts;
    parts.app = &window_.app();
    parts.planner = planner_.get();
    parts.skills = skills::make_builtin_skill_registry();
    rpa_engine::RobotController* robot = window_->controller();
    parts.run_task_once = [robot](const Json& task) { return robot->run_task_once_for_test(task); };
    parts.clear_token = [w = window_.get()] { w->clear_session_token(); };
    pipeline_ = std::make_unique<assistant::RequestPipeline>(parts, window_->ai_workspace());
    // The two need each other: the pipeline is built with the workspace, so the workspace can be
    // given its pipeline only afterwards. It gets a bare pointer; pipeline_ keeps the ownership.
    window_->ai_workspace()->set_requests(pipeline_.get());
    window_->show();
    QTest::qWait(10);
  }
  void TearDown() override {
    // googletest runs TearDown even when an assertion in SetUp has failed, so the window may never
    // have been opened. After the shutdown the pipeline goes before the window, because it was
    // built from pointers to the window's app and workspace.
    if (window_) window_.app().shutdown();
    pipeline_.reset();
    window_.reset();
    fs::current_path(old_cwd_);
  }

  gui::AIAgentWorkspace& ws() { return *window_->ai_workspace(); }
  void type_and_send(const QString& text) {
    ws().ai_input->setPlainText(text);
    QTest::mouseClick(ws().btn_plan, Qt::LeftButton);
  }
  // Runs the event loop until the request ended (the send button is back).
  bool wait_until_idle() {
    // Up to 3000 rounds of 10 ms, about 30 seconds. The zero timeout only polls and leaves the
    // waiting to qWait, which also runs events. Both conditions must hold, so a finished request
    // whose button is still disabled counts as busy.
    for (int i = 0; i < 3000; ++i) {
      if (pipeline_->wait_idle(std::chrono::milliseconds(0)) && ws().btn_plan->isEnabled()) return true;
      QTest::qWait(10);
    }
    return false;
  }
  static QMessageBox* wait_for_dialog() {
    for (int i = 0; i < 1000; ++i) {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) return box;
      QTest::qWait(10);
    }
    return nullptr;
  }
  std::string chat() const { return window_->ai_workspace()->ai_chat_log->toPlainText().toStdString(); }

  test::TempDir dir_;
  fs::path old_cwd_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<ConfigStore> store_;
  test::TestWindow window_;
  std::shared_ptr<rpa_engine::Engine> engine_;
  std::unique_ptr<ai_planner::AIPlanner> planner_;
  std::unique_ptr<assistant::RequestPipeline> pipeline_;
};

TEST_F(AssistantWindowTest, SendButtonIsBusyUntilTheAnswerShows) {
  type_and_send("闲聊一下");
  EXPECT_EQ(ws().btn_plan->text(), "⏳");
  EXPECT_FALSE(ws().btn_plan->isEnabled());
  EXPECT_FALSE(ws().btn_voice->isEnabled());
  EXPECT_TRUE(ws().ai_input->toPlainText().isEmpty());
  ASSERT_TRUE(wait_until_idle());
  EXPECT_EQ(ws().btn_plan->text(), "➤");
  EXPECT_TRUE(ws().btn_voice->isEnabled());
  EXPECT_EQ(ws().ai_thoughts_box->toPlainText().toStdString(), "🧠 打个招呼");
  const std::string c = chat();
  const auto user = c.find("👤 [老板]: 闲聊一下");
  const auto answer = c.find("🤖 [AI]: 你好，我在。");
  // npos is the largest size_t, so without these two checks a missing answer would still pass the
  // order comparison below.
  ASSERT_NE(user, std::string::npos) << c;
  ASSERT_NE(answer, std::string::npos) << c;
  EXPECT_LT(user, answer);
}

// An AI-written shell step waits for the window's dialog: "否" runs nothing, "是" runs it.
TEST_F(AssistantWindowTest, AiWrittenShellStepsRunOnlyAfterTheDialogSaysYes) {
  const fs::path marker = dir_.path() / "ask_marker.txt";
  // The refusal comes first: the marker from a confirmed run would stay in the folder and spoil
  // the check that refusing leaves nothing.
  for (const bool yes : {false, true}) {
    type_and_send("执行命令");
    QMessageBox* box = wait_for_dialog();
    ASSERT_NE(box, nullptr);
    EXPECT_NE(box->text().toStdString().find("touch ask_marker.txt"), std::string::npos) << box->text().toStdString();
    QTest::mouseClick(box->button(yes ? QMessageBox::Yes : QMessageBox::No), Qt::LeftButton);
    ASSERT_TRUE(wait_until_idle());
    // Only the confirmed round polls, at most 300 times 10 ms, giving the command time to create
    // its file after the request has ended.
    for (int i = 0; i < 300 && yes && !fs::exists(marker); ++i) QTest::qWait(10);
    EXPECT_EQ(fs::exists(marker), yes) << chat();
  }
  EXPECT_NE(chat().find("未确认执行"), std::string::npos) << chat();
}
