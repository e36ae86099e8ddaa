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
  std::filesystem::path home_dir;            // the user's home ("~" in OutputDir); may be empty
  bool installed = false;                    // resources found beside an installed program

  // Folders for the given data and resource folders.
  static Paths make(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                    bool installed = false, const std::filesystem::path& home_dir = {});

  // Folders from the environment:
  //  resources: ZELVO_RESOURCE_DIR, else <program>/../share/zelvo when present (installed),
  //             else the source tree's resources/ (development build);
  //  data:      ZELVO_DATA_DIR, else $APPDATA/Zelvo, else <home>/Zelvo.
  // A data folder given on the command line wins over both (pass it as override).
  // home and program_dir come from the platform (platform::home_dir(), platform::program_dir()).
  static Paths detect(const std::filesystem::path& home, const std::filesystem::path& program_dir,
                      const std::filesystem::path& data_dir_override = {});
};

// The folder of document templates: "templates" in the working folder, which the chat's
// template import fills, the planner lists and the document skills read.
std::filesystem::path templates_dir();

}  // namespace zelvo
