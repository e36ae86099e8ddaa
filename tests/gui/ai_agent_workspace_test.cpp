// The chat workspace in the window's "ai" panel: conversation and thoughts, busy state,
// the result panel, attachments, the growing input, template import, memory clearing and
// the voice button. RecordingRequests stands in for the request pipeline, which the
// window wires in separately; here it only records what the view asks of it.
#include "gui/test_window.hpp"
#include "gui/ai_agent_workspace.hpp"

#include "core/config.hpp"
#include "core/settings.hpp"
#include "core/temp_dir.hpp"
#include "gui/qt_app.hpp"
#include "gui/robot_gui.hpp"
#include "platform/files.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace zelvo;
namespace fs = std::filesystem;

namespace {

// Drives the chat workspace inside a real window and compares texts, sizes and visibility with
// fixed expectations. Each test starts with a fresh store, window and recorder. The view reports
// sending and clearing to the recorder, while the tests themselves call the methods a pipeline
// would answer with, such as clear_input. File dialogs and message boxes are replaced through the
// pick_files and show_info hooks. Layout and queued work settle only when the event loop turns, so
// tests pump events before measuring, and changed environment settings count only after
// reload_settings.
struct RecordingRequests : assistant::ChatRequests {
  struct Sent {
    std::string typed;
    std::vector<fs::path> attachments;
  };
  void send(const std::string& typed, const std::vector<fs::path>& attachments) override {
    // Copies both arguments, since the test looks at them after the caller's text and list may
    // have changed.
    sent.push_back({typed, attachments});
  }
  void send_automatic(const std::string& message) override { automatic.push_back(message); }
  void clear_memory() override { ++cleared; }
  std::vector<Sent> sent;
  std::vector<std::string> automatic;
  int cleared = 0;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream closes at the end of the statement, so the bytes are on disk before the next
// line runs. Binary mode keeps them unchanged.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string str(const QString& s) { return s.toStdString(); }

}  // namespace

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs an application object before the first widget is made, so this comes ahead of
    // window.open.
    test::qt_app();
    store = std::make_unique<ConfigStore>(Paths::make(dir.path(), {}), platform::atomic_write_file);
    store->load();
    window.open(*store);
    // Children of a hidden window report isVisible() as false, so the visibility checks need the
    // window to be shown.
    window->show();
    QTest::qWait(10);
    ws = window->ai_workspace();
    ASSERT_NE(ws, nullptr);
    ws->set_requests(&requests);
  }

  // Repeats the processing because handling one event can queue another, such as a new layout
  // after a text change. It does not wait for time to pass; tests that depend on a delay or
  // another process use qWait.
  static void pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  // Reads the labels actually on screen instead of attachments(), so a list that was changed but
  // not redrawn is noticed.
  std::vector<std::string> file_rows() const {
    std::vector<std::string> rows;
    for (auto* label : ws->file_list->findChildren<QLabel*>("ai_file_label")) rows.push_back(str(label->text()));
    return rows;
  }

  // The order of these members matters: they are destroyed in reverse, so the window goes before
  // the store it was opened on, and the folder goes last.
  test::TempDir dir;
  std::unique_ptr<ConfigStore> store;
  test::TestWindow window;
  gui::AIAgentWorkspace* ws = nullptr;
  RecordingRequests requests;
};

TEST_F(WorkspaceTest, SitsInTheAiPanel) {
  EXPECT_EQ(window->panel("ai"), ws);
  // Nothing has switched panels yet, so this also fixes "ai" as the panel a new window starts
  // with.
  EXPECT_EQ(window->current_frame(), "ai");
  EXPECT_TRUE(ws->isVisible());
  EXPECT_EQ(ws->findChild<QLabel*>("ai_title")->text(), "ZELVO自主工作台");
  EXPECT_EQ(ws->btn_import->text(), "导入模板");
  EXPECT_EQ(ws->btn_clear->text(), "清除记忆");
  EXPECT_EQ(ws->findChild<QLabel*>("ai_result_title")->text(), "当前任务代码（实时监控）");
}

TEST_F(WorkspaceTest, ConversationLinesThoughtsAndResult) {
  ws->append_chat("👤 [老板]: 打开百度", "user");
  ws->append_chat("🤖 [AI]: 好的\n第二行", "ai");
  ws->append_chat("🔔 [系统]: 正在激活高级技能 echo...", "system");
  // Each message is followed by an empty line, while a line break inside a message stays a single
  // break.
  EXPECT_EQ(str(ws->ai_chat_log->toPlainText()),
            "👤 [老板]: 打开百度\n\n🤖 [AI]: 好的\n第二行\n\n🔔 [系统]: 正在激活高级技能 echo...\n\n");
  EXPECT_TRUE(ws->ai_chat_log->isReadOnly());

  ws->update_thoughts("先想一想");
  ws->update_thoughts("用户要打开网页");
  EXPECT_EQ(str(ws->ai_thoughts_box->toPlainText()), "🧠 用户要打开网页");  // replaced, not appended
  EXPECT_TRUE(ws->ai_thoughts_box->isReadOnly());

  const std::string steps = Json::array({Json{{"type", "web"}, {"value", "百度"}}}).dump(4);
  ws->show_result(steps);
  EXPECT_EQ(str(ws->ai_result_box->toPlainText()), steps);
  // Of the three boxes only the result can be edited; the conversation and the thoughts are
  // read-only.
  EXPECT_FALSE(ws->ai_result_box->isReadOnly());
}

TEST_F(WorkspaceTest, BusyStateAndButtonTexts) {
  EXPECT_EQ(ws->btn_plan->text(), "➤");
  EXPECT_EQ(ws->btn_voice->text(), "🎤");
  EXPECT_EQ(ws->btn_file->text(), "📎");
  EXPECT_TRUE(ws->btn_plan->isEnabled());

  ws->set_busy(true);
  EXPECT_EQ(ws->btn_plan->text(), "⏳");
  EXPECT_FALSE(ws->btn_plan->isEnabled());
  EXPECT_FALSE(ws->btn_voice->isEnabled());
  // Files can still be attached while a task runs; only sending and voice input are locked.
  EXPECT_TRUE(ws->btn_file->isEnabled());

  // While busy the voice button only adds its notice, and sending asks nothing.
  ws->ai_input->setPlainText("再来一次");
  // Both methods are called directly, because a click on a disabled button would never reach them.
  // The checks below therefore cover the guards inside the methods.
  ws->toggle_voice_input();
  ws->send_request();
  // The whole log is compared, so a line added by send_request would fail here too.
  EXPECT_EQ(str(ws->ai_chat_log->toPlainText()), "🔔 [系统]: 当前任务正在处理中，请稍后再试语音输入。\n\n");
  EXPECT_TRUE(ws->ai_thoughts_box->toPlainText().isEmpty());
  EXPECT_TRUE(requests.sent.empty());

  ws->set_busy(false);
  EXPECT_EQ(ws->btn_plan->text(), "➤");
  EXPECT_EQ(ws->btn_voice->text(), "🎤");
  EXPECT_TRUE(ws->btn_plan->isEnabled());
  EXPECT_TRUE(ws->btn_voice->isEnabled());
  // The colour is checked beside the text, so a button that got its symbol back but not its idle
  // colour is noticed.
  EXPECT_EQ(ws->btn_voice->property("zelvoColor").toString(), "#0F766E");
}

TEST_F(WorkspaceTest, SendButtonHandsTheUntrimmedTextAndAttachmentsOver) {
  const fs::path a = dir.path() / "a.png";
  const fs::path b = dir.path() / "b.txt";
  ws->add_files({QString::fromStdString(a.string()), QString::fromStdString(b.string())});
  ws->ai_input->setPlainText("  总结附件 \n");
  QTest::mouseClick(ws->btn_plan, Qt::LeftButton);
  ASSERT_EQ(requests.sent.size(), 1u);
  // The blanks and the line break arrive as typed: trimming is left to the receiver.
  EXPECT_EQ(requests.sent[0].typed, "  总结附件 \n");
  EXPECT_EQ(requests.sent[0].attachments, (std::vector<fs::path>{a, b}));

  // The pipeline's answer: input emptied and shrunk, list emptied.
  ws->clear_input();
  ws->clear_attachments();
  EXPECT_TRUE(ws->ai_input->toPlainText().isEmpty());
  // 60 is the height of an empty input, the same value a new workspace starts with.
  EXPECT_EQ(ws->ai_input->height(), 60);
  EXPECT_TRUE(ws->attachments().empty());
  EXPECT_FALSE(ws->file_list->isVisible());

  // Without a pipeline the button does nothing.
  ws->set_requests(nullptr);
  QTest::mouseClick(ws->btn_plan, Qt::LeftButton);
  EXPECT_EQ(requests.sent.size(), 1u);
}

TEST_F(WorkspaceTest, ReturnStartsANewLineAndNeverSends) {
  ws->ai_input->setFocus();
  QTest::keyClicks(ws->ai_input, "ab");
  QTest::keyClick(ws->ai_input, Qt::Key_Return);
  QTest::keyClicks(ws->ai_input, "cd");
  pump();
  // The keys go through the widget's own handling, so a Return that was swallowed or taken as a
  // send command would show up here.
  EXPECT_EQ(str(ws->ai_input->toPlainText()), "ab\ncd");
  EXPECT_TRUE(requests.sent.empty());
}

TEST_F(WorkspaceTest, InputGrowsWithItsDisplayLines) {
  // One line would need 1 × 22 + 8 = 30, which is below the minimum of 60, so an empty input shows
  // the minimum.
  EXPECT_EQ(ws->ai_input->height(), 60);
  ws->ai_input->setFocus();
  // Three short lines: 3 × 22 + 8.
  QTest::keyClicks(ws->ai_input, "a");
  QTest::keyClick(ws->ai_input, Qt::Key_Return);
  QTest::keyClicks(ws->ai_input, "b");
  QTest::keyClick(ws->ai_input, Qt::Key_Return);
  QTest::keyClicks(ws->ai_input, "c");
  pump();
  EXPECT_EQ(ws->ai_input->height(), 74);

  // One long paragraph that wraps to far more than twelve display lines: capped at 220.
  ws->ai_input->setPlainText(QString(40, QChar(' ')).replace(" ", "这是一段很长的需求描述，会自动换行。"));
  QTest::keyClick(ws->ai_input, Qt::Key_End);
  pump();
  // The text holds no line break, so the height below can only come from counting wrapped display
  // lines.
  EXPECT_EQ(ws->ai_input->toPlainText().count('\n'), 0);
  // By the rule of 22 per line plus 8, nine lines need 206 and ten need 228, so the cap takes
  // effect from the tenth line.
  EXPECT_EQ(ws->ai_input->height(), 220);

  ws->ai_input->clear();
  QTest::keyClick(ws->ai_input, Qt::Key_Backspace);
  pump();
  EXPECT_EQ(ws->ai_input->height(), 60);

  // Text that arrives without a key press (a mouse paste) resizes it too.
  ws->ai_input->insertPlainText("1\n2\n3\n4");
  pump();
  EXPECT_EQ(ws->ai_input->height(), 4 * 22 + 8);
}

TEST_F(WorkspaceTest, ResultPanelCollapsesAndExpands) {
  // The later widths are compared with this one, so the test does not depend on the window's
  // starting size.
  const int width = window->width();
  EXPECT_TRUE(ws->is_result_panel_visible());
  EXPECT_EQ(ws->btn_toggle_result_panel->text(), "❯");

  // The return value is the new state: false means the panel is now hidden.
  EXPECT_FALSE(ws->toggle_result_panel());
  pump();
  EXPECT_EQ(ws->btn_toggle_result_panel->text(), "❮");
  EXPECT_FALSE(ws->ai_result_box->isVisible());
  EXPECT_FALSE(ws->findChild<QLabel*>("ai_result_title")->isVisible());
  // A strip of 42 stays when the panel is collapsed; it holds the button that opens it again.
  EXPECT_EQ(ws->findChild<QWidget*>("ai_result_panel")->width(), 42);
  EXPECT_TRUE(window->is_task_code_compact);
  EXPECT_EQ(window->width(), width - 380);

  // Collapsing again must not reach the window: with its own state reset, a call would
  // narrow it once more.
  window->is_task_code_compact = false;
  ws->set_result_panel_visible(false);
  pump();
  EXPECT_FALSE(window->is_task_code_compact);
  EXPECT_EQ(window->width(), width - 380);

  // Puts back the state the test cleared above. The window has to count as compact for the
  // expansion to give the 380 back.
  window->is_task_code_compact = true;
  QTest::mouseClick(ws->btn_toggle_result_panel, Qt::LeftButton);
  pump();
  EXPECT_TRUE(ws->is_result_panel_visible());
  EXPECT_EQ(ws->btn_toggle_result_panel->text(), "❯");
  EXPECT_TRUE(ws->ai_result_box->isVisible());
  EXPECT_FALSE(window->is_task_code_compact);
  EXPECT_EQ(window->width(), width);
  // Only a lower bound, since the layout may give the panel more than its minimum.
  EXPECT_GE(ws->findChild<QWidget*>("ai_result_panel")->width(), 360);
}

// Narrowed to its compact width with the account menu open, the window still shows the
// whole title left of "导入模板": the window keeps the width the header needs.
TEST_F(WorkspaceTest, CollapsedPanelLeavesTheWholeTitleVisible) {
  // Starts from a known width, so the last check can tell that collapsing the panel narrowed the
  // window.
  window->resize(1360, 1000);
  window->_toggle_left_menu();
  pump();
  ws->set_result_panel_visible(false);
  pump();
  QTest::qWait(20);
  auto* title = ws->findChild<QLabel*>("ai_title");
  // A label narrower than its size hint cuts its text off, so this is the test for a fully visible
  // title.
  EXPECT_GE(title->width(), title->sizeHint().width());
  // The title and the button may have different parents, so both positions are converted to window
  // coordinates before they are compared.
  const int title_end = title->mapTo(window.get(), QPoint(title->width(), 0)).x();
  EXPECT_LE(title_end, ws->btn_import->mapTo(window.get(), QPoint(0, 0)).x());
  EXPECT_LT(window->width(), 1360);  // it did narrow
}

TEST_F(WorkspaceTest, AttachmentsAreListedOnceWithIconsAndRemoveButtons) {
  EXPECT_FALSE(ws->file_list->isVisible());
  const std::string d = dir.path().string();
  QStringList chosen;
  // None of these files is created: the list works from the paths alone. The upper-case PNG checks
  // that the icon is chosen without regard to case.
  for (const char* name : {"shot.PNG", "report.pdf", "notes.docx", "photo.webp"}) chosen << QString::fromStdString(d + "/" + name);
  ws->pick_files = [&](const QString& title, const QString& filters) {
    EXPECT_EQ(title, "选择文件（图片/代码/PDF）");
    EXPECT_TRUE(filters.startsWith("所有支持的文件 (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.cs"));
    EXPECT_TRUE(filters.contains(";;代码 (*.cs *.py *.js *.ts *.java *.go *.rs *.cpp *.h);;"));
    return chosen;
  };
  ws->_pick_files();
  ws->_pick_files();  // the same files again
  // Names the same file in another spelling, so paths have to be normalised before comparing. Nine
  // paths are offered in all and four are kept.
  ws->add_files({QString::fromStdString(d + "/./report.pdf")});
  pump();
  EXPECT_EQ(ws->attachments().size(), 4u);
  EXPECT_TRUE(ws->file_list->isVisible());
  EXPECT_EQ(file_rows(), (std::vector<std::string>{"🖼 shot.PNG", "📄 report.pdf", "📝 notes.docx", "🖼 photo.webp"}));

  // The second row's ✕ removes report.pdf and redraws the rest in order.
  auto* row = ws->file_list->findChild<QWidget*>("ai_file_row_1");
  ASSERT_NE(row, nullptr);
  auto* remove = row->findChild<QPushButton*>("ai_file_remove");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->text(), "✕");
  QTest::mouseClick(remove, Qt::LeftButton);
  pump();
  EXPECT_EQ(file_rows(), (std::vector<std::string>{"🖼 shot.PNG", "📝 notes.docx", "🖼 photo.webp"}));

  // Loops over a copy, because _remove_file changes the list that attachments() refers to.
  for (const auto& p : std::vector<fs::path>(ws->attachments())) ws->_remove_file(p);
  pump();
  EXPECT_TRUE(file_rows().empty());
  EXPECT_FALSE(ws->file_list->isVisible());
}

TEST_F(WorkspaceTest, TemplateImportReplacesAndKeepsTimeStamps) {
  const fs::path work = dir.path() / "work";
  const fs::path src = dir.path() / "src";
  fs::create_directories(work / "templates");
  fs::create_directories(src);
  // The import writes to a templates folder under the working directory, so the process moves into
  // the temporary folder first.
  fs::current_path(work);
  write_file(work / "templates" / "合同.docx", "old template");
  write_file(src / "合同.docx", "new template");
  write_file(src / "报表.xlsx", "sheet");
  // Two days back is far enough that a copy stamped with the current time could not match. It is
  // set after the file is written, since writing renews the time.
  const auto stamp = fs::last_write_time(src / "合同.docx") - std::chrono::hours(48);
  fs::last_write_time(src / "合同.docx", stamp);

  std::vector<std::pair<std::string, std::string>> infos;
  ws->show_info = [&](const QString& t, const QString& x) { infos.emplace_back(str(t), str(x)); };
  ws->pick_files = [&](const QString& title, const QString& filters) {
    EXPECT_EQ(title, "选择要导入的模板文件（支持多选）");
    EXPECT_EQ(filters, "常用模板格式 (*.pptx *.xlsx *.docx *.pdf *.png *.jpg);;所有文件 (*.*)");
    // The missing file stands between two good ones, which shows that a failure does not stop the
    // files after it.
    return QStringList{QString::fromStdString((src / "合同.docx").string()),
                       QString::fromStdString((src / "缺失.pptx").string()),
                       QString::fromStdString((src / "报表.xlsx").string())};
  };
  ws->import_template();

  EXPECT_EQ(read_file(work / "templates" / "合同.docx"), "new template");
  EXPECT_EQ(read_file(work / "templates" / "报表.xlsx"), "sheet");
  EXPECT_EQ(fs::last_write_time(work / "templates" / "合同.docx"), stamp);
  EXPECT_FALSE(fs::exists(work / "templates" / "缺失.pptx"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(work / "templates")) ++entries;
  EXPECT_EQ(entries, 2);  // no partial copy left behind

  const std::string chat = str(ws->ai_chat_log->toPlainText());
  EXPECT_NE(chat.find("❌ 导入模板 缺失.pptx 失败: "), std::string::npos) << chat;
  // Counts the copies that succeeded, not the files chosen: three were picked and two are
  // reported, in the order of choice.
  EXPECT_NE(chat.find("🔔 [系统]: 成功导入 2 个模板到 [templates] 目录:\n合同.docx\n报表.xlsx\n\n"), std::string::npos)
      << chat;
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].first, "导入成功");
  EXPECT_EQ(infos[0].second, "成功导入 2 个模板。\n现在 AI 可以直接根据文件名调用它们。");

  // A cancelled dialog still leaves the folder and says nothing.
  fs::remove_all(work / "templates");
  ws->ai_chat_log->clear();
  ws->pick_files = [](const QString&, const QString&) { return QStringList{}; };
  ws->import_template();
  EXPECT_TRUE(fs::is_directory(work / "templates"));
  EXPECT_TRUE(ws->ai_chat_log->toPlainText().isEmpty());
  // Still the one entry from the first import, so the cancelled dialog brought up no message box.
  EXPECT_EQ(infos.size(), 1u);
}

TEST_F(WorkspaceTest, ClearingTheMemoryKeepsTheAttachments) {
  ws->append_chat("👤 [老板]: 你好", "user");
  ws->show_result("[]");
  ws->add_files({QString::fromStdString((dir.path() / "keep.txt").string())});
  QTest::mouseClick(ws->btn_clear, Qt::LeftButton);
  EXPECT_EQ(requests.cleared, 1);
  // The earlier greeting is gone and the notice stands alone, so the log is emptied before the
  // notice is added.
  EXPECT_EQ(str(ws->ai_chat_log->toPlainText()), "🤖 [AI]: 记忆已清空，准备接受新任务。\n\n");
  EXPECT_EQ(str(ws->ai_thoughts_box->toPlainText()), "🧠 记忆已清空，准备接受新任务。");
  EXPECT_TRUE(ws->ai_result_box->toPlainText().isEmpty());
  EXPECT_EQ(ws->attachments().size(), 1u);
  EXPECT_EQ(file_rows(), std::vector<std::string>{"📝 keep.txt"});
}

TEST_F(WorkspaceTest, VoiceButtonWithoutADictationCommandSaysHowToSetOne) {
  ::unsetenv("ZELVO_DICTATION_COMMAND");
  reload_settings();
  ws->toggle_voice_input();
  pump();
  EXPECT_EQ(str(ws->ai_thoughts_box->toPlainText()), "🧠 无法调用语音输入：语音输入需要一个听写程序，请用设置 ZELVO_DICTATION_COMMAND 指定（例如 nerd-dictation begin）。");
  const std::string chat = str(ws->ai_chat_log->toPlainText());
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the text and leaves the rest open.
  EXPECT_EQ(chat.rfind("🔔 [系统]: 此桌面没有可用的语音输入。", 0), 0u) << chat;
  EXPECT_NE(chat.find("ZELVO_DICTATION_COMMAND"), std::string::npos);
}

TEST_F(WorkspaceTest, VoiceButtonStartsTheDictationCommandWithoutAShell) {
  // The marker's name holds a blank and a shell character: it reaches the program as one
  // argument, untouched.
  const fs::path marker = dir.path() / "heard; it.txt";
  ::setenv("ZELVO_DICTATION_COMMAND", ("touch '" + marker.string() + "'").c_str(), 1);
  reload_settings();
  // Puts the focus elsewhere first, so the later focus check proves that the voice button moved it
  // to the input.
  ws->btn_file->setFocus();
  ws->toggle_voice_input();
  EXPECT_FALSE(fs::exists(marker));  // started only once the input has the focus
  // Gives the started program up to about 3 seconds (300 × 10 ms) and leaves as soon as the marker
  // exists. qWait keeps the event loop running, which the delayed start needs.
  for (int i = 0; i < 300 && !fs::exists(marker); ++i) QTest::qWait(10);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(QApplication::focusWidget(), ws->ai_input);
  EXPECT_EQ(str(ws->ai_thoughts_box->toPlainText()), "🧠 已打开语音输入，请直接说话；识别结果会自动写入输入框。");
  EXPECT_TRUE(ws->ai_chat_log->toPlainText().isEmpty());

  ::setenv("ZELVO_DICTATION_COMMAND", "zelvo-no-such-dictation --start", 1);
  reload_settings();
  ws->toggle_voice_input();
  // The start is delayed here as well, so the error text appears only after the event loop has run
  // for a while.
  QTest::qWait(300);
  const std::string chat = str(ws->ai_chat_log->toPlainText());
  EXPECT_EQ(chat.rfind("🔔 [系统]: 语音输入程序 zelvo-no-such-dictation 无法启动：", 0), 0u) << chat;
  EXPECT_EQ(str(ws->ai_thoughts_box->toPlainText()).rfind("🧠 无法启动语音输入程序 zelvo-no-such-dictation：", 0), 0u);
  ::unsetenv("ZELVO_DICTATION_COMMAND");
  reload_settings();
}

TEST_F(WorkspaceTest, SignInAgainRestoresTheSessionAndTheMenu) {
  // Stand-in account calls: the real sign-in against zelvo-service is covered by the
  // service tests; here only the hand-over to the window matters.
  gui::AccountCalls calls;
  // The generic lambda takes whatever arguments the call passes, so the test does not depend on
  // the signature.
  calls.send_login_code = [](auto&&...) { return Json{{"ok", true}, {"status", 200}, {"data", Json::object()}}; };
  calls.login = [](auto&&...) {
    return Json{{"ok", true},
                {"status", 200},
                {"data", {{"token", "tok-2"}, {"isTenantAdmin", true}, {"tenantName", ""}}}};
  };
  calls.error_text = [](const Json&) { return std::string("x"); };
  // Sign-in work goes to the application's worker pool, so the result arrives later and the test
  // has to wait for it below.
  calls.pool = &window.app().work_pool();
  window->set_account_calls(calls);
  std::vector<std::string> tokens;
  window->on_token = [&](const std::string& t) { tokens.push_back(t); };
  // Hidden beforehand, so the visibility check further down shows that signing in brings the
  // window back.
  window->hide();

  ws->show_login_dialog();
  pump();
  auto* dialog = window->findChild<gui::LoginDialog*>("LoginDialog");
  ASSERT_NE(dialog, nullptr);
  dialog->user_edit()->setText("zhang");
  dialog->password_edit()->setText("pw");
  dialog->code_edit()->setText("123456");
  dialog->sign_in();
  // Polls for up to about 3 seconds and ends once on_token has delivered something, keeping the
  // event loop alive meanwhile.
  for (int i = 0; i < 300 && tokens.empty(); ++i) QTest::qWait(10);
  ASSERT_EQ(tokens, std::vector<std::string>{"tok-2"});
  EXPECT_EQ(window->session_token(), "tok-2");
  EXPECT_TRUE(window->isVisible());
  auto* role = window->findChild<QLabel*>("role_label");
  ASSERT_NE(role, nullptr);
  // The role follows from isTenantAdmin being true in the reply, and the name is the one typed
  // into the dialog.
  EXPECT_EQ(role->text(), "👑 管理员：zhang");
  // The reply carries an empty tenantName, so the label shows its default text instead.
  EXPECT_EQ(window->findChild<QLabel*>("tenant_label")->text(), "企业办公");
  pump();  // log lines are queued
  auto* log = window->findChild<QPlainTextEdit*>("log_panel");
  EXPECT_TRUE(log->toPlainText().contains("重新登录成功: zhang"));
}
