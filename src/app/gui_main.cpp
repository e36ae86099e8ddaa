// zelvo: the desktop program.
#include "app/desktop_wiring.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "gui/auth_dialogs.hpp"
#include "gui/gui_style.hpp"
#include "gui/qt_translations.hpp"
#include "platform/files.hpp"
#include "platform/user.hpp"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace zelvo;
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Zelvo Pro");
  gui::apply_dark_theme(app);
  gui::install_qt_translations(app);

  const Paths paths = Paths::detect(platform::home_dir(), platform::program_dir());
  config::init_folders(paths);
  // Files written "in the working folder" (templates, worker files) land in the data folder.
  std::error_code ec;
  std::filesystem::current_path(paths.data_dir, ec);

  config::init_db_config(paths, platform::atomic_write_file);
  ConfigStore store(paths, platform::atomic_write_file);
  std::vector<std::string> early_lines;
  store.set_log_sink([&](const std::string& m) { early_lines.push_back(m); });
  store.load();

  // The sign-in dialog comes first. The application object, the engine and the agent
  // channel (which connects before sign-in) are built once it has been painted; the main
  // window with its views only when the sign-in succeeds, as until then nobody sees it.
  std::unique_ptr<app::DesktopApp> application;
  std::unique_ptr<app::DesktopServices> services;
  auto build_services = [&] {
    if (application) return;
    application = std::make_unique<app::DesktopApp>(store);
    for (const auto& line : early_lines) application->write_log(line);
    services = std::make_unique<app::DesktopServices>(*application);
  };
  QTimer::singleShot(0, &app, [&] {
    auto* dialog = new gui::LoginDialog(
        nullptr, app::service_account_calls(),
        [&](const LoginSession& session) {
          build_services();
          application->window().complete_login(session);
        },
        [&] {
          if (application) {
            application->on_closing();
          } else {
            QCoreApplication::exit(0);
          }
        });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    QTimer::singleShot(0, &app, [&] {
      QCoreApplication::processEvents();  // the dialog painted before the services are built
      build_services();
    });
  });
  // The update check must not hold the first window either: its outcome arrives while the
  // sign-in dialog shows.
  const app::StartupUpdate update(paths);
  return app.exec();
}
