/*
 * Checks three desktop tools: the coordinate sniffer, the database settings dialog and the loading
 * of Qt's own translations. Tests that build widgets call test::qt_app() first, because Qt needs
 * an application object before any widget. The sniffer and the dialog take their outside world as
 * callables, so most tests feed them fixed values or exceptions, while one dialog test runs
 * file_io against a file in a temporary folder and reads the result back with load_db_settings.
 * The last test installs a translator on the application and takes it out again.
 */
#include "gui/coordinate_sniffer.hpp"
#include "platform/files.hpp"
#include "gui/db_config_dialog.hpp"

#include "core/config.hpp"
#include "db/db_settings.hpp"
#include "platform/secret_store.hpp"
#include "core/temp_dir.hpp"
#include "gui/qt_app.hpp"
#include "gui/qt_translations.hpp"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zelvo;

TEST(CoordinateSniffer, ToggleTwiceFollowsTheButtonTexts) {
  test::qt_app();
  QPushButton button("📍 开启坐标探测 (F8)");
  gui::CoordinateSniffer sniffer(&button, {.pointer = [] { return std::pair{300, 200}; },
                                           .control_at = [](int, int) {
                                             return std::optional<gui::CoordinateSniffer::Control>(
                                                 {"确定", "okButton", "push button"});
                                           }});
  sniffer.toggle_coords();
  EXPECT_TRUE(sniffer.is_showing_coords());
  EXPECT_EQ(button.text(), "🔴 坐标探测中 (F8)");
  ASSERT_NE(sniffer.overlay(), nullptr);
  // No event loop runs in this test after the toggle, so toggle_coords() itself must already have
  // filled the overlay.
  EXPECT_EQ(sniffer.overlay_text(), "📍 坐标: X=300, Y=200\n🏷️ 确定\n🆔 okButton\n🔠 push button");
  // The overlay sits 20 pixels right of and below the pointer: 300 + 20 and 200 + 20.
  EXPECT_EQ(sniffer.overlay()->pos(), QPoint(320, 220));
  sniffer.toggle_coords();
  EXPECT_FALSE(sniffer.is_showing_coords());
  EXPECT_EQ(button.text(), "📍 开启坐标探测 (F8)");
  EXPECT_EQ(sniffer.overlay(), nullptr);
}

TEST(CoordinateSniffer, Descriptions) {
  using C = gui::CoordinateSniffer;
  // Thirty characters of three UTF-8 bytes each. The name is cut after 25 characters, not bytes: a
  // cut at byte 25 would fall inside the ninth character.
  const std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  EXPECT_EQ(C::describe(1, 2, C::Control{thirty, "id", "label"}, false),
            QString::fromStdString("📍 坐标: X=1, Y=2\n🏷️ 一二三四五六七八九十一二三四五六七八九十一二三四五...\n🆔 id\n🔠 label"));
  // Without a control the last argument decides the text: true adds the warning line, false leaves
  // only the coordinates and their line break.
  EXPECT_EQ(C::describe(5, 6, std::nullopt, true), "📍 坐标: X=5, Y=6\n⚠️ 无法读取控件");
  EXPECT_EQ(C::describe(5, 6, std::nullopt, false), "📍 坐标: X=5, Y=6\n");
}

TEST(DbConfigDialog, SavesTrimmedFieldsAndKeepsTheFileDriver) {
  test::qt_app();
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  // The file has no database and no uid, so the "Test" and "sa" expected below are the dialog's
  // own defaults.
  platform::atomic_write_file(paths.db_config_path, R"({"driver": "{FreeTDS}", "server": "10.0.0.5", "pwd": "old"})", 0644);
  Json saved;
  std::vector<std::string> logs;
  gui::DbConfigDialog dialog(
      {.load = [&] { return Json::parse(*config::read_file(paths.db_config_path)); },
       .save = [&](const Json& d) { saved = d; }},
      [&](const std::string& m) { logs.push_back(m); });
  EXPECT_EQ(dialog.server_edit()->text(), "10.0.0.5");
  EXPECT_EQ(dialog.database_edit()->text(), "Test");
  EXPECT_EQ(dialog.uid_edit()->text(), "sa");
  EXPECT_EQ(dialog.pwd_edit()->echoMode(), QLineEdit::Password);
  // U+3000 is the full-width space of Chinese input, which a trim limited to ASCII would leave in
  // place.
  dialog.server_edit()->setText("  db.local\u3000");
  dialog.pwd_edit()->setText("  s3cret  ");
  QTest::mouseClick(dialog.findChild<QPushButton*>("save"), Qt::LeftButton);
  // The save callback gets the password in plain form, so protecting it is left to the callback,
  // as file_io does in the test further down.
  EXPECT_EQ(saved, Json::parse(R"({"driver": "{FreeTDS}", "server": "db.local", "database": "Test",
                                    "uid": "sa", "pwd": "s3cret"})"));
  EXPECT_EQ(logs, std::vector<std::string>{"💾 数据库配置已更新并解耦保存。"});
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(DbConfigDialog, WriteFailureKeepsTheDialogOpen) {
  test::qt_app();
  gui::DbConfigDialog dialog({.load = [] () -> Json { throw std::runtime_error("unreadable"); },
                              .save = [](const Json&) { throw std::runtime_error("磁盘已满"); }},
                             nullptr);
  EXPECT_EQ(dialog.database_edit()->text(), "Test");  // an unreadable file shows the defaults
  // Shown first, since a dialog that was never shown is not visible either way and the check after
  // the failed save would prove nothing.
  dialog.show();
  EXPECT_FALSE(dialog.save_and_close());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.findChild<QLabel*>("error")->text().contains("磁盘已满"));
}

TEST(DbConfigDialog, StoresTheDriverAndAProtectedPasswordTheStepsReadBack) {
  test::qt_app();
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  platform::atomic_write_file(paths.db_config_path, R"({"driver": "{FreeTDS}", "server": "old", "extra": 1})", 0644);
  // The dialog and load_db_settings get the same options, so the password is read back with the
  // key folder it was stored with.
  const platform::SecretOptions secrets{.key_dir = dir.path() / "keys", .use_secret_service = false};
  gui::DbConfigDialog dialog(gui::DbConfigDialog::file_io(paths.db_config_path, secrets), nullptr);
  EXPECT_EQ(dialog.server_edit()->text(), "old");
  dialog.server_edit()->setText(" 10.1.2.3 ");
  dialog.uid_edit()->setText(" 财务 ");
  // The semicolon and the closing brace have a special meaning in ODBC connection strings; they
  // must come back unchanged, without the outer spaces.
  dialog.pwd_edit()->setText("  p@ss;word}  ");
  ASSERT_TRUE(dialog.save_and_close());

  // The raw text is kept beside the parsed document so that the search for the password covers the
  // whole file, not just the pwd field.
  const std::string stored = *config::read_file(paths.db_config_path);
  const Json doc = Json::parse(stored);
  EXPECT_EQ(doc["driver"], "{FreeTDS}");  // the file's choice, kept
  EXPECT_EQ(doc["server"], "10.1.2.3");
  EXPECT_EQ(doc["uid"], "财务");
  EXPECT_EQ(stored.find("p@ss"), std::string::npos);  // never in clear on disk
  EXPECT_TRUE(platform::is_protected(doc["pwd"].get<std::string>()));
  EXPECT_EQ(db::load_db_settings(paths.db_config_path, secrets).pwd, "p@ss;word}");
}

// Qt's own folder picker speaks Chinese once Qt's translation is loaded: the labels and
// buttons come from qtbase_zh_CN (Debian's qt6-translations-l10n). With ZELVO_TEST_SHOTS
// naming a folder the open picker is saved there (folder_picker.png) to be looked at.
TEST(QtTranslations, FolderPickerSpeaksChinese) {
  QApplication& app = test::qt_app();
  QTranslator* translator = gui::install_qt_translations(app);
  ASSERT_NE(translator, nullptr) << "qtbase_zh_CN.qm missing (package qt6-translations-l10n)";
  test::TempDir dir;
  QFileDialog picker(nullptr, QStringLiteral("选择生成文件输出目录"), QString::fromStdString(dir.path().string()));
  // A native picker would have no Qt child widgets for findChild to reach.
  picker.setOption(QFileDialog::DontUseNativeDialog);
  picker.setFileMode(QFileDialog::Directory);
  picker.setOption(QFileDialog::ShowDirsOnly);
  picker.resize(800, 500);
  picker.show();
  QTest::qWait(50);
  auto* look_in = picker.findChild<QLabel*>("lookInLabel");
  ASSERT_NE(look_in, nullptr);
  EXPECT_EQ(look_in->text(), QCoreApplication::translate("QFileDialog", "Look in:"));
  // translate() returns the source text when it finds no translation, so the comparison above
  // would also hold in English; this one rules that out.
  EXPECT_NE(look_in->text(), "Look in:");
  QStringList buttons;
  for (auto* b : picker.findChildren<QPushButton*>()) buttons << b->text();
  EXPECT_FALSE(buttons.contains("&Choose")) << buttons.join(" | ").toStdString();
  EXPECT_FALSE(buttons.contains("Cancel")) << buttons.join(" | ").toStdString();
  // Searching the joined labels also finds the word inside a longer label, such as one with a
  // shortcut letter added, whereas contains() on the list matches whole labels.
  EXPECT_TRUE(buttons.join(" ").contains(QStringLiteral("取消"))) << buttons.join(" | ").toStdString();
  if (const char* shots = std::getenv("ZELVO_TEST_SHOTS"); shots && *shots) {
    QTest::qWait(300);
    // save() does not create folders, so the named one must exist or this check fails.
    EXPECT_TRUE(picker.grab().save(QString::fromLocal8Bit(shots) + "/folder_picker.png"));
  }
  picker.close();
  // The translator acts on the whole application, not just the picker; left installed, it would
  // change Qt's texts for tests that run later in the same process.
  QCoreApplication::removeTranslator(translator);
  delete translator;
}
