#pragma once
// The configuration files of the data folder: first-run copies, loading with
// normalisation, atomic saving, output-folder resolution and db_config.json defaults.
#include "core/file_writer.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zelvo::config {

// First-run copy of one file from the resource folder into the data folder
// (creating the data folder). Errors are ignored: the file then stays missing.
void _init_config(const Paths& paths, const std::string& filename);

// Start-up: creates the data folder and copies config.json and db_config.json.
void init_folders(const Paths& paths);

// Reading config.json, telling a missing file from a damaged one.
struct ReadResult {
  Json document;       // normalised; the empty document when missing or damaged
  bool exists = false;
  bool damaged = false;  // the file exists but could not be read or parsed
  std::string error;
};
ReadResult read_config(const Paths& paths);

Json load_config(const Paths& paths);                 // never fails
// Writes config.json through `write`: a new or replaced file is readable by its owner only
// (it holds site passwords). Throws std::runtime_error on write errors.
void save_config(const Paths& paths, const Json& doc, const FileWriter& write);
Json _normalize_config_data(const Json& value);

std::filesystem::path get_default_output_dir(const Paths& paths, bool ensure_exists = true);
// OutputDir of the given document (or of a fresh load when none is given).
std::filesystem::path resolve_output_dir(const Paths& paths, const Json* document,
                                         bool ensure_exists = true);

Json default_db_config();
void init_db_config(const Paths& paths, const FileWriter& write);  // writes the defaults when db_config.json is missing

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace zelvo::config
