#pragma once
// "数据库连接配置": edits db_config.json (server, database, login, password).
#include "core/json.hpp"
#include "platform/secret_store.hpp"

#include <filesystem>

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;

namespace zelvo::gui {

class DbConfigDialog : public QDialog {
  Q_OBJECT

 public:
  struct Io {
    // The settings with defaults and the readable password; throws when unreadable.
    std::function<Json()> load;
    // Writes the settings (protecting the password); throws on failure.
    std::function<void(const Json&)> save;
  };
  using Logger = std::function<void(const std::string&)>;

  // Reads and writes db_config.json: defaults for missing fields, the password stored
  // protected and read back in clear.
  static Io file_io(const std::filesystem::path& path, platform::SecretOptions secrets = {});

  DbConfigDialog(Io io, Logger log, QWidget* parent = nullptr);

  QLineEdit* server_edit() const { return server_; }
  QLineEdit* database_edit() const { return database_; }
  QLineEdit* uid_edit() const { return uid_; }
  QLineEdit* pwd_edit() const { return pwd_; }
  // Saves and closes; on a write error the dialog stays open and shows why.
  bool save_and_close();

 private:
  Io io_;
  Logger log_;
  QLineEdit* server_ = nullptr;
  QLineEdit* database_ = nullptr;
  QLineEdit* uid_ = nullptr;
  QLineEdit* pwd_ = nullptr;
  QLabel* error_ = nullptr;
};

}  // namespace zelvo::gui
