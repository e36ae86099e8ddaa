/*
 * Chooses the resource and data folders and derives the other paths from them. detect() settles
 * which source wins and hands the result to make(), which makes both folders absolute, so a later
 * change of the working folder does not move them. templates_dir() asks for the working folder at
 * each call instead.
 */
#include "core/paths.hpp"

#include "core/settings.hpp"

#include <system_error>

#ifndef ZELVO_SOURCE_RESOURCES
#define ZELVO_SOURCE_RESOURCES ""
#endif

namespace fs = std::filesystem;

namespace zelvo {

Paths Paths::make(const fs::path& data_dir, const fs::path& resource_dir, bool installed, const fs::path& home_dir) {
  Paths p;
  p.data_dir = fs::absolute(data_dir).lexically_normal();
  // An empty folder stays empty here, so "no resources" is not turned into some real folder.
  p.resource_dir = resource_dir.empty() ? fs::path() : fs::absolute(resource_dir).lexically_normal();
  p.default_output_dir = p.data_dir / "Output";
  p.config_path = p.data_dir / "config.json";
  p.db_config_path = p.data_dir / "db_config.json";
  p.home_dir = home_dir;
  p.installed = installed;
  return p;
}

Paths Paths::detect(const fs::path& home, const fs::path& program_dir, const fs::path& data_dir_override) {
  fs::path resources;
  bool installed = false;
  const auto s = settings();
  if (const std::string& r = s->resource_dir; !r.empty()) {
    resources = r;
  } else if (const fs::path shared = program_dir / ".." / "share" / "zelvo";
             !program_dir.empty() && fs::is_directory(shared)) {
    resources = shared;
    installed = true;
  } else {
    resources = ZELVO_SOURCE_RESOURCES;
  }

  fs::path data = data_dir_override;
  if (data.empty()) {
    if (!s->data_dir.empty()) {
      data = s->data_dir;
    } else if (!s->appdata.empty()) {
      data = fs::path(s->appdata) / "Zelvo";
    } else {
      data = home / "Zelvo";
    }
  }
  return make(data, resources, installed, home);
}

fs::path templates_dir() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  // If the working folder cannot be read, the result is the relative path "templates".
  return (ec ? fs::path() : here) / "templates";
}

}  // namespace zelvo
