#include "gui/db_config_dialog.hpp"

#include "core/config.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "db/db_settings.hpp"
#include "gui/gui_style.hpp"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo::gui {

namespace {

QString field_text(const Json& doc, const char* key) {
  const Json defaults = config::default_db_config();
  return QString::fromStdString(records::text_field(doc, key, records::text_field(defaults, key)));
}

}  // namespace

DbConfigDialog::Io DbConfigDialog::file_io(const std::filesystem::path& path, platform::SecretOptions secrets) {
  return {.load =
              [path, secrets] {
                const db::DbSettings s = db::load_db_settings_or_defaults(path, secrets);
                return Json{{"driver", s.driver}, {"server", s.server}, {"database", s.database},
                            {"uid", s.uid},       {"pwd", s.pwd}};
              },
          .save =
              [path, secrets](const Json& doc) {
                db::save_db_settings(path,
                                     db::dialog_settings(doc.value("server", ""), doc.value("database", ""),
                                                         doc.value("uid", ""), doc.value("pwd", "")),
                                     secrets);
              }};
}

DbConfigDialog::DbConfigDialog(Io io, Logger log, QWidget* parent)
    : QDialog(parent), io_(std::move(io)), log_(std::move(log)) {
  setWindowTitle(QStringLiteral("数据库连接配置"));
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  resize(400, 350);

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

bool DbConfigDialog::save_and_close() {
  auto trimmed = [](const QLineEdit* e) { return text::trim(e->text().toStdString()); };
  const Json doc{{"driver", "{SQL Server}"},
                 {"server", trimmed(server_)},
                 {"database", trimmed(database_)},
                 {"uid", trimmed(uid_)},
                 {"pwd", trimmed(pwd_)}};
  try {
    io_.save(doc);
  } catch (const std::exception& e) {
    error_->setText(QStringLiteral("❌ 保存失败: %1").arg(QString::fromStdString(e.what())));
    error_->show();
    return false;
  }
  if (log_) log_("💾 数据库配置已更新并解耦保存。");
  accept();
  return true;
}

}  // namespace zelvo::gui
