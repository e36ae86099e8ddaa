// The database settings dialog with the real ODBC driver manager: the drivers it offers,
// the connection test in the background, and a saved file the data steps then use. The
// PostgreSQL cases run against the suite's throw-away cluster (ZELVO_TEST_POSTGRES, set by
// scripts/test) through Debian's odbc-postgresql driver.
#include "gui/db_config_dialog.hpp"

#include "core/config.hpp"
#include "core/temp_dir.hpp"
#include "db/data_access.hpp"
#include "db/db_settings.hpp"
#include "db/odbc.hpp"
#include "db/odbc_drivers.hpp"
#include "db/table_store.hpp"
#include "gui/background.hpp"
#include "gui/qt_app.hpp"
#include "platform/secret_store.hpp"

#include <QComboBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace zelvo;

namespace {

std::vector<std::string> items(const QComboBox* c) {
  std::vector<std::string> out;
  for (int i = 0; i < c->count(); ++i) out.push_back(c->itemText(i).toStdString());
  return out;
}

bool wait_for_test(gui::DbConfigDialog& d) {
  return QTest::qWaitFor([&] { return !d.test_running(); }, 20000);
}

void choose(gui::DbConfigDialog& d, const char* driver) {
  const int at = d.driver_choice()->findData(QString::fromUtf8(driver));
  ASSERT_GE(at, 0) << driver << " is not offered";
  d.driver_choice()->setCurrentIndex(at);
}

// A TCP listener on 127.0.0.1 that never answers: the kernel completes the connection,
// nothing is ever read or written.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
};

// With ZELVO_TEST_SHOTS naming a folder, the screen is saved there to be looked at (under
// Xvfb with QT_QPA_PLATFORM=xcb it is the X server's picture).
void shoot(const char* file) {
  const char* shots = std::getenv("ZELVO_TEST_SHOTS");
  if (!shots || !*shots) return;
  QTest::qWait(200);
  EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(shots) + "/" + file)) << file;
}

platform::SecretOptions secrets_in(const test::TempDir& dir) {
  return {.key_dir = dir.path() / "keys", .use_secret_service = false};
}

}  // namespace

// Which driver is offered and chosen, from the installed list and the file's driver.
TEST(DbConfigDialogDrivers, ChoosesAmongTheInstalledDrivers) {
  test::qt_app();
  struct Case {
    const char* what;
    std::vector<std::string> installed;
    const char* file_driver;  // nullptr: the file has none
    std::vector<std::string> offered;
    const char* chosen;
  };
  const Case cases[] = {
      {"default installed", {"PostgreSQL Unicode", "SQL Server"}, "{SQL Server}", {"PostgreSQL Unicode", "SQL Server"}, "SQL Server"},
      {"nothing installed", {}, "{SQL Server}", {"SQL Server（未安装）"}, "SQL Server"},
      {"default missing, others installed", {"SQLite3", "PostgreSQL Unicode"}, "{SQL Server}",
       {"SQLite3", "PostgreSQL Unicode", "SQL Server（未安装）"}, "SQLite3"},
      {"the file's own choice", {"SQL Server", "PostgreSQL Unicode"}, "{PostgreSQL Unicode}",
       {"SQL Server", "PostgreSQL Unicode"}, "PostgreSQL Unicode"},
      {"the file's choice without braces", {"SQL Server", "SQLite3"}, "SQLite3", {"SQL Server", "SQLite3"}, "SQLite3"},
      {"the file's choice no longer installed", {"SQL Server"}, "{ODBC Driver 18 for SQL Server}",
       {"SQL Server", "ODBC Driver 18 for SQL Server（未安装）"}, "ODBC Driver 18 for SQL Server"},
      {"no driver in the file", {"SQLite3", "SQL Server"}, nullptr, {"SQLite3", "SQL Server"}, "SQL Server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json file{{"server", "h"}};
    if (c.file_driver) file["driver"] = c.file_driver;
    gui::DbConfigDialog d({.load = [&] { return file; }, .save = {}, .drivers = [&] { return c.installed; }, .test = {}},
                          nullptr);
    EXPECT_EQ(items(d.driver_choice()), c.offered);
    EXPECT_EQ(d.driver_choice()->currentData().toString().toStdString(), c.chosen);
  }
}

// The file keeps the driver text it had when the choice is not changed, and gets the
// chosen driver in braces when it is.
TEST(DbConfigDialogDrivers, SavesTheChosenDriver) {
  test::qt_app();
  Json saved;
  gui::DbConfigDialog d({.load = [] { return Json{{"driver", "SQLite3"}}; },
                         .save = [&](const Json& doc) { saved = doc; },
                         .drivers = [] { return std::vector<std::string>{"SQLite3", "PostgreSQL Unicode"}; },
                         .test = {}},
                        nullptr);
  ASSERT_TRUE(d.save_and_close());
  EXPECT_EQ(saved["driver"], "SQLite3");
  choose(d, "PostgreSQL Unicode");
  ASSERT_TRUE(d.save_and_close());
  EXPECT_EQ(saved["driver"], "{PostgreSQL Unicode}");
}

// The drivers registered on this machine (unixODBC's odbcinst.ini) are the ones offered.
TEST(DbConfigDialogOdbc, OffersTheDriversOfTheDriverManager) {
  test::qt_app();
  const std::vector<std::string> installed = db::installed_drivers();
  for (const char* expected : {"SQLite3", "PostgreSQL Unicode"}) {
    EXPECT_NE(std::find(installed.begin(), installed.end(), expected), installed.end()) << expected;
  }
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  gui::DbConfigDialog d(gui::DbConfigDialog::file_io(paths.db_config_path, secrets_in(dir)), nullptr);
  for (const auto& name : installed) EXPECT_GE(d.driver_choice()->findData(QString::fromStdString(name)), 0) << name;
  EXPECT_EQ(d.driver_choice()->currentData().toString(), "SQL Server");  // registered here (FreeTDS)
}

// SQLite: the test reports success, the saved file is what a data step connects with.
TEST(DbConfigDialogOdbc, SqliteTestSucceedsAndTheDataStepsUseTheFile) {
  test::qt_app();
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  const auto db_file = dir.path() / "订单.db";
  WorkPool pool({}, gui::qt_ui_queue());
  auto io = gui::DbConfigDialog::file_io(paths.db_config_path, secrets_in(dir));
  io.pool = &pool;
  gui::DbConfigDialog d(io, nullptr);
  d.show();
  choose(d, "SQLite3");
  d.database_edit()->setText(QString::fromStdString(db_file.string()));
  ASSERT_TRUE(d.start_test());
  EXPECT_FALSE(d.start_test());  // one test at a time
  EXPECT_FALSE(d.findChild<QPushButton*>("test")->isEnabled());
  ASSERT_TRUE(wait_for_test(d));
  EXPECT_EQ(d.test_result_label()->text(), "✅ 连接成功: SQLite3");
  EXPECT_TRUE(d.findChild<QPushButton*>("test")->isEnabled());
  ASSERT_TRUE(d.save_and_close());

  const db::DbSettings stored = db::load_db_settings(paths.db_config_path, secrets_in(dir));
  EXPECT_EQ(stored.driver, "{SQLite3}");
  db::execute_and_commit(stored, {"CREATE TABLE t (v TEXT)", {}, {}});
  db::execute_and_commit(stored, {"INSERT INTO t VALUES (?)", {"已入库"}, {}});
  EXPECT_EQ(db::query_first_value(stored, {"SELECT v FROM t", {}, {}}).value, "已入库");
}

// A driver that cannot connect: the driver's own message, in the dialog.
TEST(DbConfigDialogOdbc, FailureShowsTheDriversMessage) {
  test::qt_app();
  test::TempDir dir;
  WorkPool pool({}, gui::qt_ui_queue());
  auto io = gui::DbConfigDialog::file_io(dir.path() / "db_config.json", secrets_in(dir));
  io.pool = &pool;
  gui::DbConfigDialog d(io, nullptr);
  choose(d, "SQLite3");
  d.database_edit()->setText(QString::fromStdString((dir.path() / "no" / "such" / "folder" / "x.db").string()));
  d.pwd_edit()->setText("geheim-1234");
  ASSERT_TRUE(d.start_test());
  ASSERT_TRUE(wait_for_test(d));
  const std::string shown = d.test_result_label()->text().toStdString();
  EXPECT_EQ(shown.rfind("❌ 连接失败: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("["), std::string::npos) << shown;  // the driver's "[SQLSTATE] text"
  EXPECT_EQ(shown.find("geheim-1234"), std::string::npos) << shown;
}

// The window keeps answering while a test waits on a server that never replies, and a
// dialog closed meanwhile drops the late outcome. The listener is a real TCP socket that
// accepts and stays silent; FreeTDS gives up after the test's login time-out (2 s here).
TEST(DbConfigDialogOdbc, SlowServerNeverBlocksTheWindow) {
  test::qt_app();
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  WorkPool pool({}, gui::qt_ui_queue());
  auto io = gui::DbConfigDialog::file_io(std::filesystem::temp_directory_path() / "unused-db-config.json");
  io.pool = &pool;
  io.load = [] { return Json::object(); };
  io.test = [](const Json& doc) {
    db::DbSettings s;
    s.driver = doc.value("driver", "");
    s.server = doc.value("server", "");
    s.uid = doc.value("uid", "");
    s.pwd = doc.value("pwd", "");
    db::test_connection(s, {.login_timeout_seconds = 2});
  };
  auto* d = new gui::DbConfigDialog(io, nullptr);
  d->show();
  choose(*d, "FreeTDS");
  d->server_edit()->setText(QStringLiteral("127.0.0.1,%1").arg(silent.port));
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(d->start_test());
  EXPECT_LT(clock.elapsed(), 500);
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(50);
  QTest::qWait(600);
  EXPECT_TRUE(d->test_running());
  EXPECT_EQ(d->test_result_label()->text(), "⏳ 正在测试连接...");
  EXPECT_GE(ticks, 5);  // the event loop ran meanwhile
  delete d;             // closed while the test runs
  pool.shutdown(std::chrono::seconds(20));
  QTest::qWait(50);  // the late outcome is delivered to nobody
}

// ---- PostgreSQL through odbc-postgresql ----

// A role with a password on the test cluster, reached by password (scram) over its
// socket while the cluster's other users keep their trust login.
class DbConfigDialogPostgres : public ::testing::Test {
 protected:
  static constexpr const char* kRole = "zelvo_dialog_test";
  static constexpr const char* kPassword = "Richtig-Pass-42";

  void SetUp() override {
    test::qt_app();
    const char* pg = std::getenv("ZELVO_TEST_POSTGRES");
    if (!pg || !*pg) GTEST_SKIP() << "ZELVO_TEST_POSTGRES is not set: no PostgreSQL cluster to test against";
    std::smatch m;
    const std::string conninfo = pg;
    ASSERT_TRUE(std::regex_search(conninfo, m, std::regex(R"(host=(\S+))"))) << conninfo;
    host_ = m[1];
    const std::string admin = "DRIVER={PostgreSQL Unicode};Server=" + host_ + ";Port=5432;Database=postgres;UID=zelvo;";
    {
      db::Connection c(admin, {.autocommit = true});
      // A run before this one left its table and role (the table first: the role holds
      // rights on it).
      c.execute("DROP TABLE IF EXISTS dialog_rows");
      c.execute(std::string("DROP ROLE IF EXISTS ") + kRole);
      c.execute(std::string("CREATE ROLE ") + kRole + " LOGIN PASSWORD '" + kPassword + "'");
      c.execute("CREATE TABLE dialog_rows (v TEXT)");
      c.execute(std::string("GRANT SELECT, INSERT ON dialog_rows TO ") + kRole);
    }
    const auto hba = std::filesystem::path(host_) / "data" / "pg_hba.conf";
    std::ifstream in(hba);
    const std::string old((std::istreambuf_iterator<char>(in)), {});
    const std::string line = std::string("local all ") + kRole + " scram-sha-256\n";
    if (old.find(line) == std::string::npos) {
      std::ofstream out(hba);
      out << line << old;
      out.close();
      ASSERT_TRUE(out) << "cannot write " << hba << ": the bad-password case needs a password login";
      db::Connection c(admin, {.autocommit = true});
      c.query_first("SELECT pg_reload_conf()");
    }
  }

  gui::DbConfigDialog* dialog(const Paths& paths, const test::TempDir& dir) {
    auto io = gui::DbConfigDialog::file_io(paths.db_config_path, secrets_in(dir));
    io.pool = &pool_;
    auto* d = new gui::DbConfigDialog(io, nullptr);
    owned_.reset(d);
    d->show();
    choose(*d, "PostgreSQL Unicode");
    d->server_edit()->setText(QString::fromStdString(host_));
    d->database_edit()->setText("postgres");
    d->uid_edit()->setText(kRole);
    return d;
  }

  std::string host_;
  WorkPool pool_{{}, gui::qt_ui_queue()};
  std::unique_ptr<gui::DbConfigDialog> owned_;
};

TEST_F(DbConfigDialogPostgres, BadPasswordIsReportedClearlyAndTheRightOneConnects) {
  test::TempDir dir;
  const Paths paths = Paths::make(dir.path(), {});
  gui::DbConfigDialog* d = dialog(paths, dir);

  d->pwd_edit()->setText("Falsch-Pass-99");
  ASSERT_TRUE(d->start_test());
  ASSERT_TRUE(wait_for_test(*d));
  const std::string failed = d->test_result_label()->text().toStdString();
  EXPECT_EQ(failed.rfind("❌ 连接失败: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("password authentication failed"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("Falsch-Pass-99"), std::string::npos) << failed;
  shoot("db_config_bad_password.png");

  d->pwd_edit()->setText(QString(" %1 ").arg(kPassword));  // trimmed, as saved
  QTest::mouseClick(d->findChild<QPushButton*>("test"), Qt::LeftButton);
  EXPECT_TRUE(d->test_running());
  ASSERT_TRUE(wait_for_test(*d));
  EXPECT_EQ(d->test_result_label()->text(), "✅ 连接成功: PostgreSQL Unicode");
  shoot("db_config_connected.png");

  // Saved without hand-editing, the file is what the data steps connect with.
  ASSERT_TRUE(d->save_and_close());
  const db::DbSettings stored = db::load_db_settings(paths.db_config_path, secrets_in(dir));
  EXPECT_EQ(stored.driver, "{PostgreSQL Unicode}");
  EXPECT_EQ(stored.pwd, kPassword);
  EXPECT_EQ(db::query_first_value(stored, {"SELECT current_user", {}, {}}).value, kRole);
  // The scraper's table store reads the same file.
  std::vector<std::string> log;
  const db::Rows rows{{"列"}, {"第一行 O'Brien"}, {"第二行"}};
  EXPECT_TRUE(db::execute_custom_table_sql(paths.db_config_path, "INSERT INTO dialog_rows VALUES ('{COL1}')",
                                           Json::object(), rows, [&](const std::string& l) { log.push_back(l); },
                                           {.connect = {}, .secrets = secrets_in(dir)}));
  EXPECT_EQ(db::query_first_value(stored, {"SELECT string_agg(v, '|' ORDER BY v) FROM dialog_rows", {}, {}}).value,
            "第一行 O'Brien|第二行")
      << (log.empty() ? "" : log.back());
}
