/*
 * Turns the JSON files of the data folder into documents and back. At start-up init_folders()
 * fills in missing files from the resource folder. Loads and saves of config.json pass through
 * _normalize_config_data(), so callers find WorkSchedules and Tasks as arrays even when the file
 * is missing or damaged. Loading reports damage in ReadResult, while write errors in save_config()
 * reach the caller.
 */
#include "core/config.hpp"

#include "core/text.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace zelvo::config {

namespace {

// Copies source to target with the given permissions: the copy is made under a temporary
// name whose permissions are set before any byte is written, then moved into place.
void copy_with_mode(const fs::path& source, const fs::path& target, fs::perms mode) {
  std::error_code ec;
  std::string name = ".";  // appended, not prepended: GCC 12 warns falsely on "." + string
  name += target.filename().string();
  name += ".first";
  const fs::path temp = target.parent_path() / name;
  // A temporary file left by an interrupted copy may carry wider permissions, so it is deleted and
  // created afresh.
  fs::remove(temp, ec);
  { std::ofstream create(temp, std::ios::binary); }
  fs::permissions(temp, mode, fs::perm_options::replace, ec);
  bool ok = !ec;
  if (ok) {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.flush();
    // The target is looked up again because rename() would replace a file that appeared while the
    // copy was being made.
    ok = in && out && !fs::exists(target, ec);
  }
  if (ok) fs::rename(temp, target, ec);
  // After a successful move ec is clear and nothing is left to delete; otherwise the temporary
  // copy goes and the failure stays silent.
  if (!ok || ec) fs::remove(temp, ec);
}

}  // namespace

void _init_config(const Paths& paths, const std::string& filename) {
  std::error_code ec;
  fs::create_directories(paths.data_dir, ec);
  if (ec) return;
  const fs::path target = paths.data_dir / filename;
  if (fs::exists(target, ec) || paths.resource_dir.empty()) return;
  const fs::path source = paths.resource_dir / filename;
  if (!fs::is_regular_file(source, ec)) return;
  if (fs::equivalent(source, target, ec)) return;
  // config.json holds site passwords: its first copy is the owner's alone, as every save is.
  if (filename == "config.json") {
    copy_with_mode(source, target, fs::perms::owner_read | fs::perms::owner_write);
    return;
  }
  fs::copy_file(source, target, fs::copy_options::skip_existing, ec);
}

void init_folders(const Paths& paths) {
  _init_config(paths, "config.json");
  _init_config(paths, "db_config.json");
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Returns a repaired copy: a value that is not an object becomes an empty document, and a list key
// of the wrong type becomes an empty array. OutputDir stays only as trimmed, non-empty text: "
// /data/out " is stored as "/data/out", while null or blanks drop the key, which makes
// resolve_output_dir() use the default folder.
Json _normalize_config_data(const Json& value) {
  Json doc = value.is_object() ? value : Json::object();
  if (!doc.contains("WorkSchedules") || !doc["WorkSchedules"].is_array()) doc["WorkSchedules"] = Json::array();
  if (!doc.contains("Tasks") || !doc["Tasks"].is_array()) doc["Tasks"] = Json::array();
  if (doc.contains("OutputDir")) {
    const Json& out = doc["OutputDir"];
    std::string s;
    if (out.is_null()) {
      s.clear();
    } else if (out.is_string()) {
      s = text::trim(out.get<std::string>());
    } else {
      s = text::trim(text::py_str(out));
    }
    // The text is held in s because out refers into doc and dies with the erased key.
    if (s.empty()) {
      doc.erase("OutputDir");
    } else {
      doc["OutputDir"] = s;
    }
  }
  return doc;
}

ReadResult read_config(const Paths& paths) {
  ReadResult r;
  std::error_code ec;
  r.exists = fs::exists(paths.config_path, ec);
  if (!r.exists) {
    r.document = _normalize_config_data(Json::object());
    return r;
  }
  const auto content = read_file(paths.config_path);
  if (!content) {
    r.damaged = true;
    r.error = "无法读取 " + paths.config_path.string();
    r.document = _normalize_config_data(Json::object());
    return r;
  }
  Json parsed = parse_json(*content);
  if (parsed.is_discarded()) {
    r.damaged = true;
    r.error = "JSON 格式错误";
    r.document = _normalize_config_data(Json::object());
    return r;
  }
  r.document = _normalize_config_data(parsed);
  return r;
}

Json load_config(const Paths& paths) { return read_config(paths).document; }

// config.json holds site passwords; db_config.json only the protected database password.
constexpr unsigned kConfigFileMode = 0600;
constexpr unsigned kDbConfigFileMode = 0644;

void save_config(const Paths& paths, const Json& doc, const FileWriter& write) {
  std::error_code ec;
  fs::create_directories(paths.data_dir, ec);
  write(paths.config_path, dump_document(_normalize_config_data(doc)), kConfigFileMode);
}

fs::path get_default_output_dir(const Paths& paths, bool ensure_exists) {
  if (ensure_exists) fs::create_directories(paths.default_output_dir);
  return paths.default_output_dir;
}

fs::path resolve_output_dir(const Paths& paths, const Json* document, bool ensure_exists) {
  // Declared outside the if so that document still points at a living object after the load.
  Json loaded;
  if (!document) {
    loaded = load_config(paths);
    document = &loaded;
  }
  std::string out;
  if (document->is_object() && document->contains("OutputDir")) {
    const Json& v = (*document)["OutputDir"];
    if (v.is_string()) {
      out = text::trim(v.get<std::string>());
    } else if (!v.is_null()) {
      out = text::trim(text::py_str(v));
    }
  }
  fs::path result;
  if (!out.empty()) {
    fs::path p;
    if (out == "~" || text::starts_with(out, "~/")) {
      // Cuts off "~/" before joining: "~/out" gives "out" under home_dir, and "~" alone gives an
      // empty rest, whose trailing slash is removed below.
      p = paths.home_dir / out.substr(out.size() > 1 ? 2 : 1);
    } else {
      p = out;
    }
    // A relative entry counts from the data folder, not from the working directory of the process.
    if (p.is_relative()) p = paths.data_dir / p;
    result = p.lexically_normal();
    // A trailing slash leaves the last component empty, so "/data/out/" becomes "/data/out"; a
    // bare root keeps its slash.
    if (result.has_filename() == false && result != result.root_path()) result = result.parent_path();
  } else {
    result = paths.default_output_dir;
  }
  if (ensure_exists) fs::create_directories(result);
  return result;
}

Json default_db_config() {
  return Json{{"driver", "{SQL Server}"}, {"server", ""}, {"database", "Test"}, {"uid", "sa"}, {"pwd", ""}};
}

void init_db_config(const Paths& paths, const FileWriter& write) {
  std::error_code ec;
  if (fs::exists(paths.db_config_path, ec)) return;
  fs::create_directories(paths.data_dir);
  write(paths.db_config_path, dump_document(default_db_config()), kDbConfigFileMode);
}

}  // namespace zelvo::config
