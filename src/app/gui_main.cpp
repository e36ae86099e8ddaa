// zelvo: the desktop program.
#include "app/desktop_wiring.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "gui/gui_style.hpp"
#include "gui/qt_translations.hpp"
#include "gui/robot_gui.hpp"
#include "platform/files.hpp"
#include "platform/user.hpp"
#include "webapi/http_client.hpp"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace zelvo;
  std::signal(SIGPIPE, SIG_IGN);
  webapi::global_init();  // before any thread starts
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

  gui::RobotGUI window(store);
  app::DesktopServices services(window);
  for (const auto& line : early_lines) window.write_log(line);
  // Hidden until the user has signed in.
  window.withdraw();
  QTimer::singleShot(0, &window, [&window] { window.require_login(); });
  // The update check must not hold the first window: its outcome arrives while the
  // sign-in dialog shows.
  const app::StartupUpdate update(paths);
  return app.exec();
}
