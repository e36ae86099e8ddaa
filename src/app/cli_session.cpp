/*
 * Keeps one signed-in session as a small JSON record holding the user name and a protected form of
 * the token. Saving, reading and removing all go through the same file, and the secret behind a
 * stored token is released when its record is replaced or removed. Callers that just need a token
 * use the last function, which prefers the one from the settings.
 */
#include "app/cli_session.hpp"

#include "core/json.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "platform/secret_store.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

namespace zelvo::app {

namespace fs = std::filesystem;

namespace {

// Gives a null value when the file cannot be opened, so callers test is_object() before they trust
// the content.
Json read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json();
  std::stringstream s;
  s << in.rdbuf();
  return parse_json(s.str());
}

}  // namespace

fs::path session_file(const Paths& paths) { return paths.data_dir / "session.json"; }

void keep_session(const Paths& paths, const std::string& username, const std::string& token) {
  const fs::path file = session_file(paths);
  // Read before the write below replaces the file; the old secret is forgotten only after that
  // write, so a failure up to there leaves the earlier session intact.
  const Json old = read_record(file);
  const Json record = {{"username", username}, {"token", platform::protect(token)}};
  platform::atomic_write_file(file, dump_document(record), 0600);
  // The secret of the session this one replaces is not needed any more.
  if (old.is_object()) platform::forget(string_member(old, "token"));
}

std::optional<KeptSession> kept_session(const Paths& paths, std::string* problem) {
  const fs::path file = session_file(paths);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  const Json record = read_record(file);
  const std::string stored = string_member(record, "token");
  if (!record.is_object() || stored.empty()) {
    if (problem) *problem = file.string() + " 已损坏";
    return std::nullopt;
  }
  try {
    return KeptSession{string_member(record, "username"), platform::unprotect(stored)};
  } catch (const std::exception& e) {
    if (problem) *problem = e.what();
  }
  return std::nullopt;
}

bool forget_session(const Paths& paths) {
  const fs::path file = session_file(paths);
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  const Json record = read_record(file);
  // A damaged record names no secret to release, but its file is still removed.
  if (record.is_object()) platform::forget(string_member(record, "token"));
  fs::remove(file, ec);
  if (ec) throw std::runtime_error("无法删除 " + file.string() + ": " + ec.message());
  return true;
}

std::string session_token(const Paths& paths) {
  if (const std::string& env = settings()->token; !env.empty()) return env;
  std::string problem;
  if (const auto kept = kept_session(paths, &problem)) return kept->token;
  // An empty problem means that no session was kept, which is not reported.
  if (!problem.empty())
    std::cerr << "zelvo-cli: 保存的会话无法读取（" << problem << "），请重新运行 zelvo-cli login" << std::endl;
  return {};
}

}  // namespace zelvo::app
