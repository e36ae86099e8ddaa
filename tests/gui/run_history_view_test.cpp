// The window's "📜 运行记录" view over a history the real runner wrote: the list newest
// first, the failed filter, a run's steps, the failing step's error, lines and picture.
// With ZELVO_TEST_SHOTS naming a folder, the window is captured there (run_history_view.png)
// to be looked at.
#include "core/config.hpp"
#include "core/temp_dir.hpp"
#include "gui/qt_app.hpp"
#include "gui/robot_gui.hpp"
#include "app/desktop_app.hpp"
#include "gui/run_history_view.hpp"
#include "platform/files.hpp"
#include "platform/image.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "rpa_engine/history/run_history.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace zelvo;

namespace {

// Runs the real task runner with step executors and a browser defined here, then checks what the
// history widgets display. PictureConnector hands out a PictureSession whose single PictureTab
// supplies the address, title and image kept for a failing step. The first test records three
// runs, attaches the engine to the desktop window and opens the view through its button. The
// second writes run records straight into a history and gives it to a bare view, to check paging
// and filtering on many rows. Both flush the history before the view reads it.
QString cell(QTableView* v, int row, int col) { return v->model()->index(row, col).data().toString(); }

// A tab stand-in for the evidence: the real browser's screenshots are covered by the
// browser test of the history; here only the picture matters.
class PictureTab : public rpa_engine::BrowserTab {
 public:
  // The address and the title reappear word for word in the error label expected by the first
  // test, so they must change together.
  std::string url() override { return "http://intranet.example/orders?id=42"; }
  std::string title() override { return "订单管理"; }
  void bring_to_front() override {}
  void close() override {}
  bool is_closed() override { return false; }
  // Draws a plain picture, encodes it through a temporary file and returns the file's bytes. The
  // 800x500 size is relied on later by both the icon and the full-size dialog checks.
  std::vector<std::uint8_t> screenshot_png() override {
    platform::Image img;
    img.width = 800;
    img.height = 500;
    img.rgb.resize(800 * 500 * 3);
    for (int y = 0; y < 500; ++y)
      for (int x = 0; x < 800; ++x) {
        // Pixels lie row by row, three bytes each: x = 10, y = 2 starts at byte (2 * 800 + 10) * 3
        // = 4830.
        auto* p = &img.rgb[(static_cast<std::size_t>(y) * 800 + x) * 3];
        const bool header = y < 60, button = x > 300 && x < 500 && y > 300 && y < 360;
        p[0] = header ? 13 : button ? 220 : 240;
        p[1] = header ? 44 : button ? 60 : 240;
        p[2] = header ? 82 : button ? 60 : 245;
      }
    const auto path = std::filesystem::temp_directory_path() / "zelvo-history-view-shot.png";
    // EXPECT rather than ASSERT, because a fatal assertion returns no value and cannot be used in
    // a function that returns a vector.
    EXPECT_TRUE(platform::save_png(img, path.string()).ok());
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator copies raw bytes; a formatted istream_iterator would skip those that
    // look like whitespace and damage the PNG.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

class PictureSession : public rpa_engine::BrowserSession {
 public:
  std::vector<std::shared_ptr<rpa_engine::BrowserTab>> tabs() override { return {tab}; }
  void detach() override {}
  std::shared_ptr<rpa_engine::BrowserTab> tab = std::make_shared<PictureTab>();
};

class PictureConnector : public rpa_engine::BrowserConnector {
 public:
  // Both arguments are ignored, so attaching succeeds at once, and each call gives a new session
  // with its own tab.
  std::unique_ptr<rpa_engine::BrowserSession> attach(int, std::chrono::milliseconds) override {
    return std::make_unique<PictureSession>();
  }
};

}  // namespace

TEST(RunHistoryView, ShowsTheRunsAndTheFailingStepWithItsPicture) {
  test::qt_app();
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  store.load();
  app::DesktopApp application(store);
  gui::RobotGUI& window = application.window();

  auto e = std::make_shared<rpa_engine::Engine>();
  e->browser = std::make_shared<PictureConnector>();
  // The logged line, leading spaces included, is the whole log text expected for the successful
  // step at the end of the test.
  e->executors.add("execute_skill", [](rpa_engine::StepContext& ctx) {
    ctx.log("      ✅ 技能执行完毕");
    return rpa_engine::StepResult{true, {}};
  });
  // The default StepResult counts as a failure. The last line logged here, without its
  // indentation, is what the error label shows.
  e->executors.add("mouse", [](rpa_engine::StepContext& ctx) {
    ctx.log("    🖱️ [步" + std::to_string(ctx.n) + "] 准备click: #submit");
    ctx.log("      ❌ 全域（含iframe）未找到: #submit");
    return rpa_engine::StepResult{};
  });
  rpa_engine::HistoryOptions o;
  o.dir = dir.path();
  e->history = rpa_engine::RunHistory::open(o);
  const Json good = {{"name", "每日报表"}, {"steps", Json::array({Json{{"type", "execute_skill"}, {"wait", 0}}})}};
  // With retry 1 the mouse step runs twice, which gives the "2" in the attempts column and the "重试
  // 1/1" line in its log.
  const Json bad = {{"name", "订单录入"},
                    {"steps", Json::array({Json{{"type", "execute_skill"}, {"wait", 0}},
                                           Json{{"type", "mouse"}, {"wait", 0}, {"retry", 1}, {"retry_wait", 0}}})}};
  // The order of these three runs fixes the rows below: the loop run is the oldest and lands in
  // row 2, the manual one in row 0. The different triggers tell the two successful runs apart.
  rpa_engine::run_process(*e, application, std::vector<Json>{good}, false, rpa_engine::Trigger::loop);
  rpa_engine::run_process(*e, application, std::vector<Json>{bad}, false, rpa_engine::Trigger::remote);
  rpa_engine::run_process(*e, application, std::vector<Json>{good}, false, rpa_engine::Trigger::manual);
  e->history->flush();

  application.attach_engine(e, std::make_shared<rpa_engine::NoHotkeySource>());
  window.resize(1500, 900);
  window.show();
  window.findChild<QPushButton*>("btn_history")->click();
  EXPECT_EQ(window.current_frame(), "history");
  gui::RunHistoryView* view = window.history_view();
  QTableView* list = view->run_list();
  ASSERT_EQ(list->model()->rowCount(), 3);
  EXPECT_EQ(cell(list, 0, 1), "每日报表");  // newest first
  EXPECT_EQ(cell(list, 0, 2), "手动");
  EXPECT_EQ(cell(list, 1, 1), "订单录入");
  EXPECT_EQ(cell(list, 1, 2), "远程");
  EXPECT_EQ(cell(list, 1, 3), "有失败步骤 (1/2)");
  EXPECT_EQ(cell(list, 2, 2), "循环");
  EXPECT_EQ(cell(list, 2, 3), "完成");

  // The filter leaves only the failed run, so row 0 now means the run that was in row 1 of the
  // full list.
  view->failed_filter()->setChecked(true);
  ASSERT_EQ(list->model()->rowCount(), 1);
  view->select_run(0);
  QTableWidget* steps = view->step_table();
  ASSERT_EQ(steps->rowCount(), 2);
  EXPECT_EQ(steps->item(0, 3)->text(), "✅ 成功");
  EXPECT_EQ(steps->item(1, 3)->text(), "❌ 失败");
  EXPECT_EQ(steps->item(1, 4)->text(), "2");
  EXPECT_EQ(steps->currentRow(), 1);  // the failing step is shown first
  EXPECT_EQ(view->error_label()->text(),
            "错误: ❌ 全域（含iframe）未找到: #submit\n网页: 订单管理 (http://intranet.example/orders?id=42)");
  EXPECT_TRUE(view->log_box()->toPlainText().contains("🔁 重试 1/1: [步2]"));
  EXPECT_FALSE(view->picture_path().isEmpty());
  // Lets the event loop run so that pending show and layout events are handled before visibility
  // is checked.
  QTest::qWait(50);
  EXPECT_TRUE(view->picture_button()->isVisible());
  // The 800x500 picture is scaled by 0.44 to 352x220, keeping its proportions.
  EXPECT_EQ(view->picture_button()->iconSize(), QSize(352, 220));

  // An empty value counts as unset; otherwise the path would become "/run_history_view.png" in the
  // root folder.
  if (const char* shots = std::getenv("ZELVO_TEST_SHOTS"); shots && *shots)
    window.grab().save(QString::fromUtf8(shots) + "/run_history_view.png");
  // click() runs its handler before returning, so the dialog must open without blocking for the
  // lines below to be reached.
  view->picture_button()->click();
  auto* dialog = view->findChild<QDialog*>("history_picture_dialog");
  ASSERT_NE(dialog, nullptr);
  auto* full = dialog->findChild<QLabel*>();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->pixmap().size(), QSize(800, 500));
  dialog->close();

  // Moving from the failed step to the successful one must clear the error and hide the picture
  // left from the former.
  view->select_step(0);
  EXPECT_TRUE(view->error_label()->text().isEmpty());
  EXPECT_EQ(view->log_box()->toPlainText(), "      ✅ 技能执行完毕");
  EXPECT_FALSE(view->picture_button()->isVisible());
}

TEST(RunHistoryView, PagesThroughALargeHistory) {
  test::qt_app();
  test::TempDir dir;
  rpa_engine::HistoryOptions o;
  o.dir = dir.path();
  auto h = rpa_engine::RunHistory::open(o);
  for (int i = 0; i < 450; ++i) {
    // Start times rise from 1000 to 1449 with i, so newest first puts 任务449 on top and 任务0 last.
    const auto run = h->begin_run("任务" + std::to_string(i), rpa_engine::Trigger::loop, 1000 + i);
    // Every third run fails, i = 0, 3, … 447, which makes 150 of the 450.
    h->end_run(run, i % 3 == 0 ? rpa_engine::Outcome::failed : rpa_engine::Outcome::finished, 1, i % 3 == 0, 2000 + i);
  }
  h->flush();
  gui::RunHistoryView view;
  view.set_history(h);
  view.resize(1000, 600);
  QTableView* list = view.run_list();
  EXPECT_EQ(list->model()->rowCount(), 200);  // one page at first
  while (list->model()->canFetchMore({})) list->model()->fetchMore({});
  ASSERT_EQ(list->model()->rowCount(), 450);
  EXPECT_EQ(cell(list, 0, 1), "任务449");
  EXPECT_EQ(cell(list, 449, 1), "任务0");
  // Fetching until nothing is left after the filter changes keeps the count independent of how
  // many rows are loaded at first.
  view.failed_filter()->setChecked(true);
  while (list->model()->canFetchMore({})) list->model()->fetchMore({});
  EXPECT_EQ(list->model()->rowCount(), 150);
}
