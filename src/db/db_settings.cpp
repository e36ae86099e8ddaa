/*
 * Loads and saves the database settings as a JSON document, with the password converted by the
 * platform's secret functions. Both loaders share read_document and from_document and differ in
 * how they treat errors: one throws, the other falls back. Between from_document and unprotect,
 * pwd holds the stored form, so that result must not be used for a connection directly. Saving
 * starts from the existing document and swaps secrets around the file write.
 */
#include "db/db_settings.hpp"

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace zelvo::db {
namespace fs = std::filesystem;
namespace {

// The file's object, or nullopt when it is missing. Throws DbConfigError when damaged.
std::optional<Json> read_document(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const std::optional<std::string> content = config::read_file(path);
  if (!content) throw DbConfigError("无法读取数据库配置文件 " + path.string());
  Json doc = parse_json(*content);
  if (doc.is_discarded() || !doc.is_object()) {
    throw DbConfigError("数据库配置文件 " + path.string() + " 不是有效的 JSON 对象");
  }
  return doc;
}

// An absent or null key leaves the field's default, while an empty string replaces it.
void overlay(std::string& field, const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  field = it->is_string() ? it->get<std::string>() : text::py_str(*it);
}

DbSettings from_document(const Json& doc) {
  DbSettings s;
  overlay(s.driver, doc, "driver");
  overlay(s.server, doc, "server");
  overlay(s.database, doc, "database");
  overlay(s.uid, doc, "uid");
  overlay(s.pwd, doc, "pwd");
  return s;
}

}  // namespace

DbSettings load_db_settings(const fs::path& path, const platform::SecretOptions& secrets) {
  const std::optional<Json> doc = read_document(path);
  if (!doc) return DbSettings{};
  DbSettings s = from_document(*doc);
  try {
    s.pwd = platform::unprotect(s.pwd, secrets);
  } catch (const platform::SecretError& e) {
    throw DbConfigError(std::string("数据库密码无法读取: ") + e.what());
  }
  return s;
}

DbSettings load_db_settings_or_defaults(const fs::path& path, const platform::SecretOptions& secrets) {
  DbSettings s;
  try {
    const std::optional<Json> doc = read_document(path);
    if (!doc) return s;
    s = from_document(*doc);
  } catch (const DbConfigError&) {
    return DbSettings{};
  }
  // A separate try, so that a password failure clears only pwd and keeps the other fields read
  // from the file.
  try {
    s.pwd = platform::unprotect(s.pwd, secrets);
  } catch (const platform::SecretError&) {
    s.pwd.clear();
  }
  return s;
}

void save_db_settings(const fs::path& path, const DbSettings& settings, const platform::SecretOptions& secrets) {
  Json doc = Json::object();
  // The stored form of the previous password, needed at the end to release its secret.
  std::string old_pwd;
  try {
    if (std::optional<Json> old = read_document(path)) {
      doc = std::move(*old);
      if (const auto it = doc.find("pwd"); it != doc.end() && it->is_string()) old_pwd = it->get<std::string>();
    }
  } catch (const DbConfigError&) {
    doc = Json::object();  // a damaged file is replaced
  }
  std::string stored;
  // An empty password is stored as "" without calling protect. A failure here throws before the
  // file is touched.
  if (!settings.pwd.empty()) {
    try {
      stored = platform::protect(settings.pwd, secrets);
    } catch (const platform::SecretError& e) {
      throw std::runtime_error(std::string("无法保护数据库密码: ") + e.what());
    }
  }
  doc["driver"] = settings.driver;
  doc["server"] = settings.server;
  doc["database"] = settings.database;
  doc["uid"] = settings.uid;
  doc["pwd"] = stored;
  // A bare file name has an empty parent path, for which there is no directory to create.
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  try {
    platform::atomic_write_file(path, dump_document(doc), 0644);
  } catch (...) {
    // The old file is still in place and refers to the old secret, so the new one is released.
    platform::forget(stored, secrets);
    throw;
  }
  // Released only after the write succeeded; before that, the file on disk would still need it. An
  // unchanged stored form is kept, since the new file uses it.
  if (old_pwd != stored) platform::forget(old_pwd, secrets);
}

// Entries left blank stay blank: an empty database gives "", not the default "Test".
DbSettings dialog_settings(const std::string& server, const std::string& database, const std::string& uid,
                           const std::string& pwd) {
  DbSettings s;
  s.driver = "{SQL Server}";
  s.server = text::trim(server);
  s.database = text::trim(database);
  s.uid = text::trim(uid);
  s.pwd = text::trim(pwd);
  return s;
}

}  // namespace zelvo::db
