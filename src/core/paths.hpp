#pragma once
// The folders of the program, fixed once at start-up.
#include <filesystem>

namespace zelvo {

inline constexpr int APP_VERSION = 37;

struct Paths {
  std::filesystem::path resource_dir;        // shipped default files
  std::filesystem::path data_dir;            // per-user data folder
  std::filesystem::path default_output_dir;  // data folder / "Output"
  std::filesystem::path config_path;         // data folder / "config.json"
  std::filesystem::path db_config_path;      // data folder / "db_config.json"
  bool installed = false;                    // resources found beside an installed program

  // Folders for the given data and resource folders.
  static Paths make(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                    bool installed = false);

  // Folders from the environment:
  //  resources: ZELVO_RESOURCE_DIR, else <program>/../share/zelvo when present (installed),
  //             else the source tree's resources/ (development build);
  //  data:      ZELVO_DATA_DIR, else $APPDATA/Zelvo, else ~/Zelvo.
  // A data folder given on the command line wins over both (pass it as override).
  static Paths detect(const std::filesystem::path& data_dir_override = {});
};

std::filesystem::path home_dir();

}  // namespace zelvo
