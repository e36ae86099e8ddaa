// The settings view and the step editor on a temporary data folder, read back from
// config.json as the program would find it.
#include "core/config.hpp"
#include "core/temp_dir.hpp"
#include "platform/files.hpp"
#include "gui/test_window.hpp"
#include "gui/qt_app.hpp"
#include "gui/robot_gui.hpp"
#include "gui/settings_view.hpp"
#include "gui/step_editor.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace zelvo;

namespace {

// The raw string leaves backslashes to the JSON parser: the two before n in the db_input step load
// as one backslash followed by n, not as a line break. The tests address tasks, steps and
// schedules by their place here, so a new entry belongs at the end of its list, and the tests'
// counts must follow it.
const char* kConfig = R"({
  "WorkSchedules": [{"start_date": "2026-01-01", "end_date": "2026-12-31", "days_of_week": [1, 2],
                     "start_time": "08:00", "end_time": "20:00", "interval_minutes": 30}],
  "Tasks": [
    {"name": "日报", "keep_alive": false, "steps": [
      {"type": "mouse", "action": "click", "selector": "#go", "x": 100.0, "y": 5, "wait": 1, "bind_var": "", "data_var": ""},
      {"type": "execute_skill", "skill_name": "echo", "skill_data": {"k": ["{v}", 2]}, "wait": 2, "note": "kept"},
      {"type": "system", "command": "launch_chrome", "args": ["--x"], "url": "https://a.example"},
      {"type": "db_input", "sql": "SELECT a FROM t WHERE b = 'x\\ny'", "selector": "#f"}
    ]},
    {"name": "对账", "steps": []}
  ]
})";

}  // namespace

// Each test gets a new fixture object, and with it its own folder, store and window, so a change
// saved by one test is not seen by another.
class TaskEditorTest : public ::testing::Test {
 protected:
  // The order matters: the Qt application must exist before any widget is made, and config.json
  // must be written before the store loads it. The stream is a temporary, closed at the end of its
  // statement, so the file is complete by then.
  void SetUp() override {
    test::qt_app();
    std::ofstream(dir.path() / "config.json") << kConfig;
    store = std::make_unique<ConfigStore>(Paths::make(dir.path(), {}), platform::atomic_write_file);
    store->load();
    window.open(*store);
    window.app().attach_engine(std::make_shared<rpa_engine::Engine>(), std::make_shared<rpa_engine::NoHotkeySource>());
    window->show_frame("set");
    view = window->settings_view();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use view without
    // checking it.
    ASSERT_NE(view, nullptr);
  }

  // Loads config.json anew on each call and returns a separate value, so the checks see what was
  // saved and not what the store or the widgets hold in memory.
  Json file() const { return config::load_config(Paths::make(dir.path(), {})); }

  template <class W>
  W* find(QWidget* root, const QString& name) {
    auto* w = root->findChild<W*>(name);
    // ASSERT_NE cannot be used in a function that returns a value, so a missing widget is reported
    // here by name and null is still returned to the caller.
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }

  std::string log_text() const {
    auto* log = window->findChild<QPlainTextEdit*>("log_panel");
    // Events run twice before the panel is read, so that an event queued by a handler in the first
    // round is handled too.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return log->toPlainText().toStdString();
  }

  // With ZELVO_TEST_SHOTS naming a folder, the screen (the window at 1600 × 1000 with the
  // editor over it, `popup` open) is saved there to be looked at; under Xvfb with
  // QT_QPA_PLATFORM=xcb it is the X server's picture.
  void shoot(QWidget* editor, QComboBox* popup, const char* file) {
    // Without the variable, or with it empty, nothing is shown or saved, and an ordinary run skips
    // the waits below.
    const char* shots = std::getenv("ZELVO_TEST_SHOTS");
    if (!shots || !*shots) return;
    window->resize(1600, 1000);
    window->show();
    editor->show();
    // The first wait lets the windows be laid out and painted before the popup opens over them,
    // the second does the same for the popup.
    QTest::qWait(200);
    if (popup) popup->showPopup();
    QTest::qWait(300);
    // Window 0 stands for the whole screen. The popup is a top-level window of its own, so
    // grabbing the editor widget alone would leave it out.
    QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_TRUE(screen->grabWindow(0).save(QString::fromLocal8Bit(shots) + "/" + file)) << file;
    if (popup) popup->hidePopup();
  }

  // Each call builds a new editor from the task as the store holds it now, which is how the tests
  // reopen a task after saving. An index beyond the tasks throws.
  std::unique_ptr<gui::StepEditor> editor_for(std::size_t index) {
    return std::make_unique<gui::StepEditor>(window->view_links(), store->tasks().at(index), window.get());
  }

  // Members are destroyed in reverse order: the window goes before the store it was opened on, and
  // the folder goes last.
  test::TempDir dir;
  std::unique_ptr<ConfigStore> store;
  test::TestWindow window;
  gui::SettingsManager* view = nullptr;
};

TEST_F(TaskEditorTest, ScheduleRowSavesAndRefusesABadInterval) {
  auto* interval = find<QLineEdit>(view, "sch0_interval");
  EXPECT_EQ(interval->text(), "30");
  EXPECT_TRUE(find<QCheckBox>(view, "sch0_day1")->isChecked());
  find<QCheckBox>(view, "sch0_day7")->setChecked(true);
  // A fraction is refused, not rounded: the file keeps 30 and the log names the rejected text.
  interval->setText("1.5");
  find<QPushButton>(view, "sch0_save")->click();
  EXPECT_NE(log_text().find("❌ 时间表更新失败: invalid literal for int() with base 10: '1.5'"), std::string::npos);
  EXPECT_EQ(file()["WorkSchedules"][0]["interval_minutes"], 30);

  // The inputs are looked up and set again, so this part does not depend on what the refused save
  // left in the row.
  find<QLineEdit>(view, "sch0_interval")->setText("15");
  find<QCheckBox>(view, "sch0_day7")->setChecked(true);
  find<QCheckBox>(view, "sch0_day2")->setChecked(false);
  find<QPushButton>(view, "sch0_save")->click();
  EXPECT_NE(log_text().find("💾 时间表 [1] 已更新。"), std::string::npos);
  const Json s = file()["WorkSchedules"][0];
  EXPECT_EQ(s["interval_minutes"], 15);
  // The file started with [1, 2]; day 7 was ticked and day 2 cleared. Arrays compare in order, so
  // [1, 7] would fail: day 7 is written first.
  EXPECT_EQ(s["days_of_week"], Json::parse("[7, 1]"));

  // A new schedule shows Monday to Friday, reaches the file only with the next save.
  find<QPushButton>(view, "add_schedule")->click();
  EXPECT_EQ(file()["WorkSchedules"].size(), 1u);
  EXPECT_NE(view->findChild<QWidget*>("schedule_1"), nullptr);
  // Saving the first row also writes the schedule just added, so the file grows from one schedule
  // to two.
  find<QPushButton>(view, "sch0_save")->click();
  EXPECT_EQ(file()["WorkSchedules"].size(), 2u);
}

TEST_F(TaskEditorTest, TaskRowsRenameKeepAliveAddDelete) {
  find<QLineEdit>(view, "task1_name")->setText(" 对账 2 ");
  find<QPushButton>(view, "task1_rename")->click();
  EXPECT_EQ(file()["Tasks"][1]["name"], " 对账 2 ");  // saved as typed
  EXPECT_NE(log_text().find("💾 流程已重命名为 ' 对账 2 '。"), std::string::npos);

  // A click toggles the box from the false in the file to true, and the change is saved without a
  // separate save button.
  find<QCheckBox>(view, "task0_keep_alive")->click();
  EXPECT_EQ(file()["Tasks"][0]["keep_alive"], true);

  find<QPushButton>(view, "add_task")->click();
  ASSERT_EQ(file()["Tasks"].size(), 3u);
  EXPECT_EQ(file()["Tasks"][2]["name"], "新流程");
  // Deleting the first of three tasks moves the renamed one from index 1 to 0, where the file and
  // the board are checked for it.
  find<QPushButton>(view, "task0_delete")->click();
  QCoreApplication::processEvents();
  ASSERT_EQ(file()["Tasks"].size(), 2u);
  EXPECT_EQ(file()["Tasks"][0]["name"], " 对账 2 ");
  // The board follows.
  EXPECT_EQ(window->findChild<QCheckBox*>("task_0")->text(), " 对账 2 ");
}

TEST_F(TaskEditorTest, ViewRedrawsWhenTheConfigurationChangesElsewhere) {
  // Changes the store directly, without going through the view's own buttons.
  store->edit_and_save([](Json& doc) { doc["Tasks"].push_back(Json{{"name", "远程任务"}, {"steps", Json::array()}}); });
  // Runs the event loop for a moment, so that a redraw queued by the change is done before the new
  // row is looked up.
  QTest::qWait(20);
  auto* name = view->findChild<QLineEdit*>("task2_name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "远程任务");
}

TEST_F(TaskEditorTest, StepEditorInsertsDeletesAndKeepsUnshownFields) {
  auto editor = editor_for(0);
  EXPECT_EQ(editor->windowTitle(), "动作流深度配置 - 日报");
  EXPECT_EQ(find<QLabel>(editor.get(), "step0_title")->text(), "第 1步 [🌐 网页鼠标 click]");
  EXPECT_EQ(find<QLabel>(editor.get(), "step1_title")->text(), "第 2步 [❓ 未知动作]");
  EXPECT_EQ(find<QLineEdit>(editor.get(), "step0_x")->text(), "100.0");
  // One entry for each of the four steps plus one for the end.
  EXPECT_EQ(editor->insert_choice()->count(), 5);

  // Insert a keyboard step before step 1.
  editor->set_insert_position("第 1 步之前");
  // Buttons are numbered from 0, so add_1 is the second one, the keyboard step. Inserted first, it
  // pushes the mouse step from row 0 to row 1, and the inputs below are named for the new places.
  find<QPushButton>(editor.get(), "add_1")->click();
  EXPECT_EQ(find<QLabel>(editor.get(), "step0_title")->text(), "第 1步 [⌨️ 网页按键 keypress]");
  EXPECT_EQ(editor->insert_choice()->count(), 6);
  find<QLineEdit>(editor.get(), "step0_key")->setText(" ");
  find<QLineEdit>(editor.get(), "step1_x")->setText("12");
  find<QLineEdit>(editor.get(), "step1_y")->setText("");
  // Delete the system step (now the fourth row).
  find<QPushButton>(editor.get(), "step3_delete")->click();
  ASSERT_TRUE(editor->save_steps());

  const Json steps = file()["Tasks"][0]["steps"];
  // Four steps plus one inserted minus one deleted leaves keyboard, mouse, execute_skill and
  // db_input. The key typed as a single space is saved empty.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0]["type"], "keyboard");
  EXPECT_EQ(steps[0]["key"], "");
  EXPECT_EQ(steps[1]["x"], 0.0);  // "12" with an empty y: both 0 for a mouse step
  // This step's row is titled as an unknown action, yet its nested data and its extra note must
  // come through a save unchanged.
  EXPECT_EQ(steps[2]["skill_data"], Json::parse(R"({"k": ["{v}", 2]})"));
  EXPECT_EQ(steps[2]["note"], "kept");
  EXPECT_EQ(steps[3]["type"], "db_input");
  EXPECT_NE(log_text().find("💾 '日报' 的动作序列已保存。"), std::string::npos);
}

// The position choice is as wide as its longest entry and offers "末尾" also for a task
// without steps.
TEST_F(TaskEditorTest, InsertPositionsCanBeToldApart) {
  auto empty = editor_for(1);
  empty->show();
  QCoreApplication::processEvents();
  ASSERT_EQ(empty->insert_choice()->count(), 1);
  EXPECT_EQ(empty->insert_choice()->currentText(), "末尾");

  auto editor = editor_for(0);
  editor->show();
  // Eight more steps make 12 rows, so the choice has 13 entries with the end, and its positions
  // reach two digits, which gives the width check its longest text.
  for (int i = 0; i < 8; ++i) find<QPushButton>(editor.get(), "add_0")->click();
  QCoreApplication::processEvents();
  QComboBox* choice = editor->insert_choice();
  ASSERT_EQ(choice->count(), 13);
  editor->set_insert_position("第 12 步之前");
  QCoreApplication::processEvents();
  EXPECT_EQ(choice->currentText(), "第 12 步之前");
  // Wide enough for the longest entry: nothing is elided to "第 …之前".
  EXPECT_GE(choice->width(), choice->sizeHint().width());
  // Strictly wider than the text alone, since the box also has to fit its frame and arrow.
  EXPECT_GT(choice->width(), choice->fontMetrics().horizontalAdvance("第 12 步之前"));
  shoot(editor.get(), choice, "insert_position.png");
}

// The system step's command entry offers the commands with their argument; picking one
// fills in the name, the argument is typed after it, and any other text stays free.
TEST_F(TaskEditorTest, SystemCommandEntryOffersTheCommands) {
  auto editor = editor_for(0);
  auto* entry = find<QLineEdit>(editor.get(), "step2_command");
  auto* box = find<QComboBox>(editor.get(), "step2_command_choices");
  EXPECT_EQ(entry->text(), "launch_chrome");
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  const QString all = items.join("\n");
  // An entry is the command name, then its argument if it takes one, then a dash before the
  // description.
  for (const char* want : {"launch_chrome  —  ", "open_url_in_chrome 网址  —  ", "close_tab  —  ", "sleep 秒数  —  ",
                           "click_chrome_shortcut 名称  —  ", "close_chrome  —  "})
    EXPECT_TRUE(all.contains(QString::fromUtf8(want))) << want << "\n" << all.toStdString();
  // Matched by its start because the entry goes on with the argument and description; findText
  // gives -1 when nothing matches.
  const int open_url = box->findText("open_url_in_chrome", Qt::MatchStartsWith);
  ASSERT_GE(open_url, 0);
  shoot(editor.get(), box, "step_editor.png");
  box->setCurrentIndex(open_url);
  // The trailing space lets the argument be typed straight away; insert() writes at the cursor,
  // which must therefore stand at the end.
  EXPECT_EQ(entry->text(), "open_url_in_chrome ");
  entry->insert("http://127.0.0.1:8000/report.html");
  find<QLineEdit>(editor.get(), "step3_selector")->setText("#f2");
  ASSERT_TRUE(editor->save_steps());
  Json steps = file()["Tasks"][0]["steps"];
  EXPECT_EQ(steps[2]["command"], "open_url_in_chrome http://127.0.0.1:8000/report.html");

  auto again = editor_for(0);
  EXPECT_EQ(find<QLineEdit>(again.get(), "step2_command")->text(), "open_url_in_chrome http://127.0.0.1:8000/report.html");
  // Text that is not among the offered commands is accepted too, and is saved without the spaces
  // around it.
  find<QLineEdit>(again.get(), "step2_command")->setText("  calc ");
  ASSERT_TRUE(again->save_steps());
  EXPECT_EQ(file()["Tasks"][0]["steps"][2]["command"], "calc");
}

TEST_F(TaskEditorTest, SavingRefusesWhenTheTaskWasDeletedMeanwhile) {
  auto editor = editor_for(0);
  find<QLineEdit>(editor.get(), "step0_selector")->setText("#other");
  // A remote push deletes the task while the editor is open.
  store->edit_and_save([](Json& doc) { doc["Tasks"].erase(0); });
  // After the deletion the other task sits at index 0, the place the editor was opened for. Saving
  // by index alone would write these steps into it, so the save must fail and leave its empty step
  // list as it was.
  EXPECT_FALSE(editor->save_steps());
  EXPECT_NE(log_text().find("❌ 流程 '日报' 已被删除或替换，动作序列未保存。"), std::string::npos);
  const Json tasks = file()["Tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["name"], "对账");
  EXPECT_EQ(tasks[0]["steps"], Json::array());
}

TEST_F(TaskEditorTest, LargeSqlEditorRoundTripsAndKeepsTypedLineBreaks) {
  auto editor = editor_for(0);
  auto* sql = find<QLineEdit>(editor.get(), "step3_sql");
  // The same characters as in kConfig after parsing: a backslash and an n, with no line break.
  const std::string original = "SELECT a FROM t WHERE b = 'x\\ny'";
  {
    // The inner blocks close one SQL editor before the next opens, so the step's line edit is what
    // carries the text from one to the other.
    gui::SqlEditor big(sql, editor.get());
    EXPECT_EQ(big.windowTitle(), "高级 SQL 多行编辑器");
    EXPECT_EQ(big.box()->toPlainText().toStdString(), original);  // a literal backslash-n stays
    big.confirm();
  }
  {
    gui::SqlEditor big(sql, editor.get());
    // The inner line break must survive, while the trailing one and the two spaces after it are
    // gone from the saved text.
    big.box()->setPlainText("SELECT a\nFROM t\n  ");
    big.confirm();
  }
  ASSERT_TRUE(editor->save_steps());
  EXPECT_EQ(file()["Tasks"][0]["steps"][3]["sql"], "SELECT a\nFROM t");
  // Opening the saved record again shows the same two lines.
  auto again = editor_for(0);
  gui::SqlEditor big(find<QLineEdit>(again.get(), "step3_sql"), again.get());
  EXPECT_EQ(big.box()->toPlainText().toStdString(), "SELECT a\nFROM t");
}

// A long task: rows out of view get their inputs only when they come into view, and a
// row that never did saves exactly what it would have shown.
TEST_F(TaskEditorTest, LongTaskBuildsRowsInViewAndSavesTheOthersUnchanged) {
  Json steps = Json::array();
  // The four kinds repeat, so the last four rows are 36 mouse, 37 db_input, 38 jump and 39
  // execute_skill. Several values are ones a save tidies: the leading space in the selector and
  // the \r\n in the SQL.
  for (int i = 0; i < 40; ++i) {
    switch (i % 4) {
      case 0: steps.push_back(Json{{"type", "mouse"}, {"selector", " #b" + std::to_string(i)}, {"x", 1.5}, {"y", 2}}); break;
      case 1: steps.push_back(Json{{"type", "db_input"}, {"sql", "SELECT a\r\nFROM t WHERE b = 'x\\ny'"}, {"x", "7"}}); break;
      case 2: steps.push_back(Json{{"type", "jump"}, {"condition_var", "ok"}, {"condition_val", "False"}, {"target_step", 3}}); break;
      default: steps.push_back(Json{{"type", "execute_skill"}, {"skill_name", "echo"}, {"skill_data", {{"k", i}}}, {"retry", 2}}); break;
    }
  }
  store->edit_and_save([&](Json& doc) { doc["Tasks"][1]["steps"] = steps; });

  auto lazy = editor_for(1);
  ASSERT_EQ(lazy->row_count(), 40u);
  // The editor has not been shown yet, so at least one row must still be without its inputs when
  // it is saved.
  EXPECT_LT(lazy->built_rows(), 40u);
  EXPECT_EQ(lazy->findChild<QLineEdit*>("step39_selector"), nullptr);
  ASSERT_TRUE(lazy->save_steps());
  const Json lazily = file()["Tasks"][1]["steps"];

  // Puts the original steps back, because the first save has already tidied them; otherwise the
  // second editor would start from cleaned records and the comparison would prove less.
  store->edit_and_save([&](Json& doc) { doc["Tasks"][1]["steps"] = steps; });
  auto full = editor_for(1);
  full->build_all();
  ASSERT_TRUE(full->save_steps());
  // Compared as text, so key order and number forms such as 2 against 2.0 must agree as well as
  // the values.
  EXPECT_EQ(file()["Tasks"][1]["steps"].dump(), lazily.dump());
  EXPECT_EQ(lazily[38]["condition_val"], "False");
  // The \r\n has become \n, while the literal backslash and n inside the quotes stay two
  // characters.
  EXPECT_EQ(lazily[37]["sql"], "SELECT a\nFROM t WHERE b = 'x\\ny'");
  EXPECT_EQ(lazily[39]["skill_data"], Json({{"k", 39}}));

  // Shown and scrolled to the end, the last rows are built, named for their place.
  auto shown = editor_for(1);
  shown->show();
  // The scroll bar has its full range only once the rows are laid out, so this wait comes before
  // maximum() is read; the wait after scrolling gives the rows now in view time to be built.
  QTest::qWait(20);
  auto* bar = shown->findChild<QScrollArea*>()->verticalScrollBar();
  bar->setValue(bar->maximum());
  QTest::qWait(20);
  EXPECT_EQ(find<QLabel>(shown.get(), "step39_title")->text(), "第 40步 [❓ 未知动作]");
  EXPECT_EQ(find<QLineEdit>(shown.get(), "step36_selector")->text(), "#b36");
  // Deleting a row before them renumbers the built rows below.
  shown->delete_step(0);
  // The row that was step39 is now found as step38, and its title, counted from 1, reads 39
  // instead of 40.
  EXPECT_EQ(find<QLabel>(shown.get(), "step38_title")->text(), "第 39步 [❓ 未知动作]");
}
