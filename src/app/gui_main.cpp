// zelvo: the desktop program.
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "gui/gui_style.hpp"
#include "gui/robot_gui.hpp"

#include <QApplication>

#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace zelvo;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Zelvo Pro");
  gui::apply_dark_theme(app);

  const Paths paths = Paths::detect();
  config::init_folders(paths);
  // Files written "in the working folder" (templates, worker files) land in the data folder.
  std::error_code ec;
  std::filesystem::current_path(paths.data_dir, ec);

  config::init_db_config(paths);
  ConfigStore store(paths);
  std::vector<std::string> early_lines;
  store.set_log_sink([&](const std::string& m) { early_lines.push_back(m); });
  store.load();
  gui::RobotGUI window(store);
  for (const auto& line : early_lines) window.write_log(line);
  window.show();
  return app.exec();
}
