/*
 * Fills a form from stored connection settings, then saves what is typed or tries a connection
 * with it. File, driver list and connection are reached through the Io callbacks, which file_io
 * binds to the db functions. Settings travel as a JSON object with the keys driver, server,
 * database, uid and pwd, and typed_settings builds it afresh for both saving and testing. A test
 * runs on the work pool, and testing_ holds off a second one until show_test_result clears it.
 */
#include "gui/db_config_dialog.hpp"

#include "core/config.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "db/connection_string.hpp"
#include "db/db_settings.hpp"
#include "db/odbc_drivers.hpp"
#include "gui/background.hpp"
#include "gui/gui_style.hpp"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zelvo::gui {

namespace {

// Written without braces so that it compares equal to the names in the driver list; fill_drivers
// adds the braces where it needs the stored form.
constexpr const char* kDefaultDriver = "SQL Server";
// A test answers within this; it also bounds how long closing the program waits for one.
constexpr int kTestLoginTimeoutSeconds = 10;

QString field_text(const Json& doc, const char* key) {
  const Json defaults = config::default_db_config();
  return QString::fromStdString(records::text_field(doc, key, records::text_field(defaults, key)));
}

// "{SQL Server}" → "SQL Server": the name the driver manager lists.
std::string bare_driver_name(const std::string& driver) {
  const std::string t = text::trim(driver);
  // The size check comes first because front() and back() need a non-empty string. "{}" gives an
  // empty name, which fill_drivers treats as no driver chosen.
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') return t.substr(1, t.size() - 2);
  return t;
}

// A key missing from doc becomes an empty string, except the driver, which then keeps the value
// dialog_settings gave it.
db::DbSettings settings_of(const Json& doc) {
  db::DbSettings s = db::dialog_settings(doc.value("server", ""), doc.value("database", ""), doc.value("uid", ""),
                                         doc.value("pwd", ""));
  s.driver = doc.value("driver", s.driver);
  return s;
}

}  // namespace

// The closures hold their own copies of path and secrets, so the Io can outlive the arguments. The
// pool stays null here; the caller has to set it before start_test will do anything.
DbConfigDialog::Io DbConfigDialog::file_io(const std::filesystem::path& path, platform::SecretOptions secrets) {
  return {.load =
              [path, secrets] {
                const db::DbSettings s = db::load_db_settings_or_defaults(path, secrets);
                return Json{{"driver", s.driver}, {"server", s.server}, {"database", s.database},
                            {"uid", s.uid},       {"pwd", s.pwd}};
              },
          .save = [path, secrets](const Json& doc) { db::save_db_settings(path, settings_of(doc), secrets); },
          .drivers = [] { return db::installed_drivers(); },
          .test =
              [](const Json& doc) {
                db::test_connection(settings_of(doc), {.login_timeout_seconds = kTestLoginTimeoutSeconds});
              }};
}

DbConfigDialog::DbConfigDialog(Io io, Logger log, QWidget* parent)
    : QDialog(parent), io_(std::move(io)), log_(std::move(log)) {
  setWindowTitle(QStringLiteral("数据库连接配置"));
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  resize(400, 350);

  // Loaded values are laid over the defaults key by key, so a field the loaded object lacks keeps
  // its default. A result that is not an object is ignored.
  Json settings = config::default_db_config();
  try {
    if (io_.load) {
      const Json loaded = io_.load();
      if (loaded.is_object())
        for (const auto& [k, v] : loaded.items()) settings[k] = v;
    }
  } catch (const std::exception&) {
    // An unreadable file shows the defaults.
  }

  auto* v = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("🗄️ SQL Server 数据库设置"));
  heading->setFont(yahei(16, true));
  heading->setAlignment(Qt::AlignCenter);
  v->addWidget(heading);

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  driver_ = new QComboBox;
  driver_->setObjectName("driver");
  driver_->setFixedWidth(200);
  form->addRow(QStringLiteral("ODBC 驱动:"), driver_);
  // Needs driver_ to exist already, and sets file_driver_, which typed_settings relies on for
  // every save and test.
  fill_drivers(settings);
  // The key does double duty: it picks the value out of settings and becomes the widget's object
  // name.
  auto entry = [&](const char* label, const char* key, bool masked) {
    auto* e = new QLineEdit(field_text(settings, key));
    e->setObjectName(key);
    e->setFixedWidth(200);
    if (masked) e->setEchoMode(QLineEdit::Password);
    form->addRow(QString::fromUtf8(label), e);
    return e;
  };
  server_ = entry("服务器 IP:", "server", false);
  database_ = entry("数据库名:", "database", false);
  uid_ = entry("登录账号:", "uid", false);
  pwd_ = entry("登录密码:", "pwd", true);
  v->addLayout(form);

  test_ = new QPushButton(QStringLiteral("🔌 测试连接"));
  test_->setObjectName("test");
  style_button(test_, "#2B719E", "#1f538d");
  test_->setEnabled(static_cast<bool>(io_.test));
  connect(test_, &QPushButton::clicked, this, [this] { start_test(); });
  v->addWidget(test_);
  test_result_ = new QLabel;
  test_result_->setObjectName("test_result");
  test_result_->setWordWrap(true);
  test_result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  test_result_->hide();
  v->addWidget(test_result_);

  error_ = new QLabel;
  error_->setObjectName("error");
  error_->setWordWrap(true);
  style_label(error_, "#FF6666");
  error_->hide();
  v->addWidget(error_);

  auto* save = new QPushButton(QStringLiteral("💾 保存并生效"));
  save->setObjectName("save");
  save->setFont(yahei(14, true));
  style_button(save, "green");
  connect(save, &QPushButton::clicked, this, [this] { save_and_close(); });
  v->addWidget(save);
}

void DbConfigDialog::fill_drivers(const Json& settings) {
  std::vector<std::string> installed;
  try {
    if (io_.drivers) installed = io_.drivers();
  } catch (const std::exception&) {
    // No driver manager to ask: the list holds the file's driver and the default.
  }
  // Kept exactly as loaded, braces included; typed_settings hands it back when the user leaves the
  // driver alone.
  file_driver_ = records::text_field(settings, "driver", std::string("{") + kDefaultDriver + "}");
  const std::string current = bare_driver_name(file_driver_);
  auto is_installed = [&](const std::string& name) {
    return std::find(installed.begin(), installed.end(), name) != installed.end();
  };
  // Each item's data is the name without braces; the file's driver is listed even when it
  // is not installed (nothing the file holds is dropped unasked), and so is the default
  // when nothing else is.
  for (const auto& name : installed) driver_->addItem(QString::fromStdString(name), QString::fromStdString(name));
  auto add_missing = [&](const std::string& name) {
    // The findData test prevents a double entry: with nothing installed and "{SQL Server}" in the
    // file, the first call adds "SQL Server" and the second, for the default, finds it and adds
    // nothing.
    if (name.empty() || is_installed(name) || driver_->findData(QString::fromStdString(name)) >= 0) return;
    driver_->addItem(QStringLiteral("%1（未安装）").arg(QString::fromStdString(name)), QString::fromStdString(name));
  };
  add_missing(current);
  if (installed.empty()) add_missing(kDefaultDriver);
  // The file's own choice first; the default driver when it is installed or nothing else
  // is; otherwise the first installed driver.
  std::string chosen = current;
  // With "{SQL Server}" in the file and only "ODBC Driver 17 for SQL Server" installed, the
  // installed driver is preselected and "SQL Server" stays in the list marked as not installed.
  // Any other named driver stays selected even when it is not installed.
  if (current.empty() || (current == kDefaultDriver && !is_installed(kDefaultDriver) && !installed.empty()))
    chosen = is_installed(kDefaultDriver) || installed.empty() ? kDefaultDriver : installed.front();
  // findData returns -1 for a name that is not listed; max turns that into the first item.
  driver_->setCurrentIndex(std::max(0, driver_->findData(QString::fromStdString(chosen))));
}

Json DbConfigDialog::typed_settings() const {
  auto trimmed = [](const QLineEdit* e) { return text::trim(e->text().toStdString()); };
  // Read from the item's data, not its text, because the text may carry the not-installed suffix.
  const std::string name = driver_->currentData().toString().toStdString();
  std::string driver = file_driver_;
  // Comparing bare names keeps the file's own spelling: a stored "SQL Server" without braces is
  // returned that way if still selected, while switching to "ODBC Driver 17 for SQL Server" gives
  // "{ODBC Driver 17 for SQL Server}". A name that itself contains a brace is not wrapped.
  if (name != bare_driver_name(file_driver_))
    driver = name.find_first_of("{}") == std::string::npos ? "{" + name + "}" : name;
  return Json{{"driver", driver},
              {"server", trimmed(server_)},
              {"database", trimmed(database_)},
              {"uid", trimmed(uid_)},
              {"pwd", trimmed(pwd_)}};
}

bool DbConfigDialog::save_and_close() {
  try {
    // Logging and accept() come after this call, so a throw leaves the dialog open with the typed
    // values intact. An empty save callback also throws and is reported the same way.
    io_.save(typed_settings());
  } catch (const std::exception& e) {
    error_->setText(QStringLiteral("❌ 保存失败: %1").arg(QString::fromStdString(e.what())));
    error_->show();
    return false;
  }
  if (log_) log_("💾 数据库配置已更新并解耦保存。");
  accept();
  return true;
}

bool DbConfigDialog::start_test() {
  if (testing_ || !io_.test || !io_.pool) return false;
  testing_ = true;
  test_->setEnabled(false);
  style_label(test_result_, "#AAAAAA");
  test_result_->setText(QStringLiteral("⏳ 正在测试连接..."));
  test_result_->show();
  // Taken on the UI thread before queuing, since the worker must not read widgets; later edits do
  // not affect the running test.
  const Json settings = typed_settings();
  // The connection attempt runs on the application's pool; the outcome is dropped if the
  // dialog is gone by then.
  struct Outcome {
    bool ok = false;
    std::string message;
  };
  // The job captures copies of the test callback and the settings instead of this, so it can
  // finish after the dialog is destroyed. Only the result handler touches the dialog.
  const bool queued = run_for(
      *io_.pool, this, "数据库连接测试",
      [test = io_.test, settings] {
        Outcome out;
        try {
          test(settings);
          out.ok = true;
        } catch (const std::exception& e) {
          out.message = e.what();
        } catch (...) {
          // Catches what is not a std::exception, so the handler still gets a failed outcome with
          // a text to show.
          out.message = "未知错误";
        }
        // Done before the outcome leaves the worker, because a driver's message may quote the
        // connection details and is shown in a label whose text can be selected.
        out.message = db::scrub_secrets(out.message, settings.value("pwd", ""));
        return out;
      },
      [this](const Outcome& out) { show_test_result(out.ok, out.message); });
  // A job that was not queued brings no result, so the failure is shown directly, which also
  // clears testing_ and re-enables the button. The return value is still true, as the outcome is
  // already on display.
  if (!queued) show_test_result(false, kWorkPoolBusy);
  return true;
}

// Both the finished job and the refused one end here, which makes it the one place that readies
// the dialog for another test.
void DbConfigDialog::show_test_result(bool ok, const std::string& message) {
  testing_ = false;
  test_->setEnabled(true);
  if (ok) {
    style_label(test_result_, "#00CC66");
    test_result_->setText(QStringLiteral("✅ 连接成功: %1").arg(driver_->currentText()));
  } else {
    style_label(test_result_, "#FF6666");
    test_result_->setText(QStringLiteral("❌ 连接失败: %1").arg(QString::fromStdString(message)));
  }
  test_result_->show();
}

}  // namespace zelvo::gui
