// The step editor's "🎯 拾取" buttons against a real headless Chromium: a pick fills the
// row, Esc leaves it as it was, and a typed selector gets its match count.
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "cdp/error.hpp"
#include "core/settings.hpp"
#include "core/temp_dir.hpp"
#include "gui/test_window.hpp"
#include "gui/qt_app.hpp"
#include "gui/robot_gui.hpp"
#include "gui/step_editor.hpp"
#include "platform/files.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

using namespace zelvo;

namespace {

// Rows are addressed by their index here, 0 to 4, which is also the number in names such as
// step1_table_id. Row 1 has two fields to pick for, and row 4 has none.
const char* kConfig = R"JSON({"WorkSchedules": [], "Tasks": [{"name": "拾取", "steps": [
  {"type": "mouse", "action": "click", "url": "", "selector": "", "x": 0, "y": 0, "wait": 1},
  {"type": "scraper", "action": "extract_db", "sql": "", "table_id": "tdSearchResults", "next_btn": "a:has-text('Next')", "max_pages": 1},
  {"type": "set_variable", "action": "check_exist", "selector": ""},
  {"type": "desktop_mouse", "action": "click", "selector": "", "x": 0, "y": 0},
  {"type": "jump", "action": "goto", "condition_var": "", "condition_val": "True", "target_step": 1}
]}]})JSON";

// Polls with the event loop running, since the outcome of a pick or a count reaches the editor's
// widgets on this thread. A plain sleep would never let it arrive.
bool wait_for(const std::function<bool()>& cond, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Two parties use one shared Chromium: the editor under test, which learns the port from the
// settings, and the fixture's own connection, which opens the page and plays the user by moving
// the mouse and pressing keys. The overlay is checked through the second connection, so it can
// still be seen after the editor or the window is gone.
class ElementPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    ::setenv("ZELVO_CHROME_DEBUG_PORT", std::to_string(test::Chromium::shared().port()).c_str(), 1);
    // Settings read by an earlier test would not know the port just put into the environment.
    reload_settings();
    std::ofstream(dir.path() / "config.json") << kConfig;
    store = std::make_unique<ConfigStore>(Paths::make(dir.path(), {}), platform::atomic_write_file);
    store->load();
    window.open(*store);
    window.app().attach_engine(std::make_shared<rpa_engine::Engine>(), std::make_shared<rpa_engine::NoHotkeySource>());
    editor = std::make_unique<gui::StepEditor>(window->view_links(), store->tasks().at(0), window.get());
    browser = std::make_unique<cdp::Browser>(cdp::Browser::connect(test::Chromium::shared().port()));
    page = std::make_unique<cdp::Page>(browser->new_page());
    page->navigate(test::FixtureServer::shared().url("web/pick.html"));
  }
  void TearDown() override {
    // The editor goes first, so a pick still running ends while its page exists. After the closing
    // test the pointer is already empty and this does nothing.
    editor.reset();
    try {
      page->close();
    } catch (const cdp::Error&) {
    }
    browser->disconnect();
  }

  // Object names such as pick_selector occur in several rows, so lookups start from the row's
  // widget and not from the editor.
  QWidget* row(int i) { return editor->findChild<QWidget*>("step" + QString::number(i) + "_row"); }
  template <class W>
  W* in_row(int i, const QString& name) {
    QWidget* r = row(i);
    return r ? r->findChild<W*>(name) : nullptr;
  }
  // The overlay is recognised by a global it sets in the page's main frame. A failed evaluation
  // counts as not installed, so a wait for the overlay just polls again.
  bool overlay_installed() {
    try {
      return page->main_frame().evaluate("() => !!globalThis.__zelvoPick") == true;
    } catch (const cdp::Error&) {
      return false;
    }
  }
  // Takes the element's box from the live page and moves to its centre before clicking, so the
  // overlay has seen the pointer there. The ASSERT leaves only this helper, not the calling test.
  void point_and_click(const std::string& selector) {
    const auto box = page->locator(selector).bounding_box();
    ASSERT_TRUE(box);
    page->mouse_move(box->center().x, box->center().y, 5);
    page->click(box->center().x, box->center().y);
  }

  // Members are destroyed from the bottom up: page before browser, editor before window, window
  // before store, folder last. The editor has the window as its parent, so a window destroyed
  // first would delete an editor that the unique_ptr deletes again.
  test::TempDir dir;
  std::unique_ptr<ConfigStore> store;
  test::TestWindow window;
  std::unique_ptr<gui::StepEditor> editor;
  std::unique_ptr<cdp::Browser> browser;
  std::unique_ptr<cdp::Page> page;
};

TEST_F(ElementPickerTest, RowsGetTheButtonsOfTheirFields) {
  EXPECT_NE(in_row<QPushButton>(0, "pick_selector"), nullptr);
  EXPECT_NE(in_row<QLabel>(0, "pick_count_selector"), nullptr);
  EXPECT_NE(in_row<QPushButton>(1, "pick_table_id"), nullptr);
  EXPECT_NE(in_row<QPushButton>(1, "pick_next_btn"), nullptr);
  EXPECT_NE(in_row<QPushButton>(2, "pick_selector"), nullptr);
  EXPECT_NE(in_row<QPushButton>(3, "pick_desktop"), nullptr);
  EXPECT_EQ(row(4)->findChildren<QPushButton*>().size(), 1);  // the jump row: only its delete button
}

TEST_F(ElementPickerTest, PickFillsTheRowAndSaveKeepsIt) {
  auto* button = in_row<QPushButton>(0, "pick_selector");
  ASSERT_NE(button, nullptr);
  button->click();
  // Checked without running the event loop: the button turns into its own cancel button within
  // click(), before the browser has answered.
  EXPECT_EQ(button->text(), QStringLiteral("⏹ 取消拾取"));
  ASSERT_TRUE(wait_for([&] { return overlay_installed(); }));
  // The element is addressed by its id here, yet the picker is expected to write the data-testid
  // selector for it.
  point_and_click("#ember5678");
  auto* selector = in_row<QLineEdit>(0, "step0_selector");
  ASSERT_NE(selector, nullptr);
  ASSERT_TRUE(wait_for([&] { return !selector->text().isEmpty(); })) << "no pick arrived";
  EXPECT_EQ(selector->text(), QStringLiteral("[data-testid=\"submit-order\"]"));
  EXPECT_EQ(in_row<QLabel>(0, "pick_count_selector")->text(), QStringLiteral("✅ 匹配 1 个"));
  EXPECT_EQ(button->text(), QStringLiteral("🎯 拾取"));
  if (const char* shots = std::getenv("ZELVO_TEST_SHOTS")) {
    editor->resize(1280, 750);
    editor->show();
    QTest::qWait(200);
    editor->grab().save(QString::fromLocal8Bit(shots) + "/step_editor_picker.png");
  }
  ASSERT_TRUE(editor->save_steps());
  // The selector contains double quotes, so this also shows that they come through the save
  // unchanged.
  EXPECT_EQ(store->tasks().at(0).value()["steps"][0]["selector"], "[data-testid=\"submit-order\"]");
}

TEST_F(ElementPickerTest, EscapeLeavesTheRowUnchanged) {
  auto* table = in_row<QLineEdit>(1, "step1_table_id");
  ASSERT_NE(table, nullptr);
  auto* button = in_row<QPushButton>(1, "pick_table_id");
  button->click();
  ASSERT_TRUE(wait_for([&] { return overlay_installed(); }));
  page->mouse_move(30, 200, 3);
  // Escape goes to the page and not to the editor, because the user's focus is in the browser
  // during a pick.
  page->press("Escape");
  ASSERT_TRUE(wait_for([&] { return button->text() == QStringLiteral("🎯 拾取"); }));
  EXPECT_EQ(table->text(), QStringLiteral("tdSearchResults"));
  // Not polled: once the button shows its normal text, the overlay must already have left the
  // page.
  EXPECT_FALSE(overlay_installed());
}

TEST_F(ElementPickerTest, TypedSelectorGetsItsCountWithoutBlocking) {
  auto* selector = in_row<QLineEdit>(2, "step2_selector");
  auto* count = in_row<QLabel>(2, "pick_count_selector");
  ASSERT_TRUE(selector && count);
  selector->setText(QStringLiteral("button:has-text('取消')"));
  // QLineEdit does not emit editingFinished for setText, so the test emits it as leaving the field
  // would.
  emit selector->editingFinished();
  // The editor answers at once; the count follows.
  EXPECT_EQ(count->text(), QStringLiteral("…"));
  ASSERT_TRUE(wait_for([&] { return count->text() != QStringLiteral("…"); }));
  EXPECT_EQ(count->text(), QStringLiteral("⚠️ 匹配 2 个"));
  // set_variable looks in the main document only: the frame's button is not there for it.
  selector->setText(QStringLiteral("#inner-save"));
  emit selector->editingFinished();
  // This wait relies on the label going back to "…" within the emit. Otherwise the previous count
  // of 2 would end it at once.
  ASSERT_TRUE(wait_for([&] { return count->text() != QStringLiteral("…"); }));
  EXPECT_EQ(count->text(), QStringLiteral("❌ 未找到"));
}

// Closing the editor, or the whole window, while a pick waits for the user to point: the
// pick ends at once (its overlay leaves the page), nothing waits for it, and its outcome
// reaches no button that is gone (the sanitizer build turns such a use into a failure).
TEST_F(ElementPickerTest, ClosingTheEditorOrTheWindowDuringAPickEndsIt) {
  using namespace std::chrono_literals;
  auto* button = in_row<QPushButton>(0, "pick_selector");
  ASSERT_NE(button, nullptr);
  button->click();
  ASSERT_TRUE(wait_for([&] { return overlay_installed(); }));
  auto start = std::chrono::steady_clock::now();
  // No events run between the two clock readings, so the time is that of the destructor alone. The
  // pick itself has no end of its own here, as nobody points at anything.
  editor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "closing the editor waited for the pick";
  ASSERT_TRUE(wait_for([&] { return !overlay_installed(); })) << "the pick went on after its editor closed";
  wait_for([] { return false; }, 300);  // its outcome arrives and is dropped

  // The editor is the window's child now, and goes with it.
  auto* second = new gui::StepEditor(window->view_links(), store->tasks().at(0), window.get());
  // This editor is held by a raw pointer because the window owns it. Neither it nor the button may
  // be touched after window.reset().
  button = second->findChild<QPushButton*>("pick_selector");
  ASSERT_NE(button, nullptr);
  button->click();
  ASSERT_TRUE(wait_for([&] { return overlay_installed(); }));
  window->show();
  start = std::chrono::steady_clock::now();
  // The limit covers both the close and the destruction of the window, including its child editor.
  window->close();  // the shutdown ends the pick; the pool has nothing left to wait for
  window.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "closing the window waited for the pick";
  ASSERT_TRUE(wait_for([&] { return !overlay_installed(); })) << "the pick went on after the window closed";
  wait_for([] { return false; }, 300);
}

}  // namespace
