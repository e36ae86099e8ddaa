#include "core/paths.hpp"

#include "core/settings.hpp"

#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#ifndef ZELVO_SOURCE_RESOURCES
#define ZELVO_SOURCE_RESOURCES ""
#endif

namespace fs = std::filesystem;

namespace zelvo {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path program_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

fs::path home_dir() {
  const std::string h = env("HOME");
  if (!h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

Paths Paths::make(const fs::path& data_dir, const fs::path& resource_dir, bool installed) {
  Paths p;
  p.data_dir = fs::absolute(data_dir).lexically_normal();
  p.resource_dir = resource_dir.empty() ? fs::path() : fs::absolute(resource_dir).lexically_normal();
  p.default_output_dir = p.data_dir / "Output";
  p.config_path = p.data_dir / "config.json";
  p.db_config_path = p.data_dir / "db_config.json";
  p.installed = installed;
  return p;
}

Paths Paths::detect(const fs::path& data_dir_override) {
  fs::path resources;
  bool installed = false;
  const auto s = settings();
  if (const std::string& r = s->resource_dir; !r.empty()) {
    resources = r;
  } else if (const fs::path shared = program_dir() / ".." / "share" / "zelvo";
             !program_dir().empty() && fs::is_directory(shared)) {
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
      data = home_dir() / "Zelvo";
    }
  }
  return make(data, resources, installed);
}

}  // namespace zelvo
