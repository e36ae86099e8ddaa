#pragma once
// "数据库连接配置": edits db_config.json (ODBC driver, server, database, login, password)
// and tests the typed settings in the background.
#include "core/json.hpp"
#include "core/work_pool.hpp"
#include "platform/secret_store.hpp"

#include <filesystem>

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zelvo::gui {

class DbConfigDialog : public QDialog {
  Q_OBJECT

 public:
  struct Io {
    // The settings with defaults and the readable password; throws when unreadable.
    std::function<Json()> load;
    // Writes the settings (protecting the password); throws on failure.
    std::function<void(const Json&)> save;
    // The installed ODBC drivers, names without braces; absent: none are known.
    std::function<std::vector<std::string>()> drivers;
    // Connects with the settings and closes again; throws with the driver's message.
    // Runs on a worker thread.
    std::function<void(const Json&)> test;
    // Where the test runs (the application's pool); none: the test button does nothing.
    WorkPool* pool = nullptr;
  };
  using Logger = std::function<void(const std::string&)>;

  // Reads and writes db_config.json: defaults for missing fields, the password stored
  // protected and read back in clear; the drivers and the test through the ODBC driver
  // manager.
  static Io file_io(const std::filesystem::path& path, platform::SecretOptions secrets = {});

  DbConfigDialog(Io io, Logger log, QWidget* parent = nullptr);

  QLineEdit* server_edit() const { return server_; }
  QLineEdit* database_edit() const { return database_; }
  QLineEdit* uid_edit() const { return uid_; }
  QLineEdit* pwd_edit() const { return pwd_; }
  QComboBox* driver_choice() const { return driver_; }
  // Saves and closes; on a write error the dialog stays open and shows why.
  bool save_and_close();
  // Starts a connection test with the typed settings; the outcome appears in the dialog
  // (test_result_label) when it arrives. False when a test is running already.
  bool start_test();
  bool test_running() const { return testing_; }
  QLabel* test_result_label() const { return test_result_; }

 private:
  Json typed_settings() const;
  void fill_drivers(const Json& settings);
  void show_test_result(bool ok, const std::string& message);

  Io io_;
  Logger log_;
  QComboBox* driver_ = nullptr;
  std::string file_driver_;  // the driver as the file wrote it, saved unchanged when kept
  QLineEdit* server_ = nullptr;
  QLineEdit* database_ = nullptr;
  QLineEdit* uid_ = nullptr;
  QLineEdit* pwd_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* test_ = nullptr;
  QLabel* test_result_ = nullptr;
  bool testing_ = false;
};

}  // namespace zelvo::gui
