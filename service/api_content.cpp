// The AI chat endpoint, the search endpoint, and the client version with its packages.
#include "api.hpp"

#include "api_common.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "service_settings.hpp"

#include <cctype>
#include <cstdlib>
#include <iostream>

namespace fs = std::filesystem;

namespace zelvo::service {

namespace {

// The version of a package is the last number in its file name: "ZelvoPro-38.exe" -> 38.
std::optional<long long> version_of(const std::string& stem) {
  // Works backwards: first skip everything after the last digit, then walk to the start of that
  // run of digits. For the stem "app-1.2-beta" this drops "-beta" and gives 2, not 12.
  std::size_t end = stem.size();
  while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
  if (end == 0) return std::nullopt;
  std::size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
  // Twelve digits always fit a long long, so std::stoll below cannot throw for being out of range.
  if (end - begin > 12) return std::nullopt;
  return std::stoll(stem.substr(begin, end - begin));
}

// Both the listing and the download go through this. No slash or backslash passes and the first
// character is not a dot, so a name stays a direct entry of the package directory and ".." is
// refused.
bool plain_package_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

// Every field is checked before a conversation is opened, so a refused request leaves nothing in
// the store. The limits count bytes, not characters. A member that is null is treated like one
// that is missing.
Reply Api::ai_chat(const Caller& caller, const Json& body) {
  AiRequest req;
  // One turn is bounded: it is stored and sent to the backend again with every later turn.
  const std::string too_long = "消息过长（最多 " + std::to_string(limits_.chat_max_bytes) + " 字节）";
  if (const auto it = body.find("message"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return Reply::message(400, "message 必须是文本");
    req.message = it->get<std::string>();
    if (req.message.size() > limits_.chat_max_bytes) return Reply::message(413, too_long);
  }
  if (const auto it = body.find("systemPrompt"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return Reply::message(400, "systemPrompt 必须是文本或 null");
    req.system_prompt = it->get<std::string>();
    if (req.system_prompt->size() > limits_.chat_max_bytes) return Reply::message(413, "系统提示" + too_long);
  }
  if (const auto it = body.find("images"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return Reply::message(400, "images 必须是列表");
    for (const Json& img : *it) {
      if (!img.is_string()) return Reply::message(400, "images 的每一项必须是文本");
      req.images.push_back(img.get<std::string>());
    }
  }
  // A conversationId that is missing or not an integer is no error; the store is then asked
  // without a wanted id. The id it returns is the one used from here on.
  std::optional<long long> wanted;
  if (const auto it = body.find("conversationId"); it != body.end() && it->is_number_integer())
    wanted = it->get<long long>();
  // Lets the backend call be given up once the service is stopping; without it a slow reply could
  // hold up the shutdown.
  req.abandoned = [this] { return outbound_.stopping(); };
  const long long conv = store_.open_conversation(caller.user->id, wanted, now_seconds());
  // Read before the new message is stored, so that message reaches the backend once, as
  // req.message, and not a second time as history.
  req.history = store_.history(conv, limits_.chat_history_turns);
  std::string reply;
  try {
    reply = ai_.reply(req);
  } catch (const AiBackendError& e) {
    std::cerr << "[AI] " << e.what() << std::endl;
    return Reply::json(502, Json{{"message", e.what()}, {"conversationId", conv}});
  }
  // Both turns are stored only after the backend has answered. A failed call therefore leaves no
  // question without an answer in the history, and the 502 still carries the conversation id so
  // that the client can try again in the same one.
  store_.add_turn(conv, "user", req.message);
  store_.add_turn(conv, "assistant", reply);
  return Reply::json(200, Json{{"reply", reply}, {"conversationId", conv}});
}

Reply Api::search(const std::string& q) {
  const std::string& tmpl = service_settings().search_url;
  if (tmpl.empty())
    return Reply::json(200, Json{{"error", "服务端没有配置搜索引擎（请设置 ZELVO_SEARCH_URL）"}});
  // Encoding keeps characters such as "&" or "#" in the search words from being read as part of
  // the URL.
  const std::string escaped = text::percent_encode(q);
  std::string url = tmpl;
  const std::size_t pos = url.find("{q}");
  // The first "{q}", three characters long, is replaced; a template without it gets the words
  // appended, so one ending in "q=" works as well.
  if (pos != std::string::npos) url.replace(pos, 3, escaped);
  else url += escaped;
  zelvo::net::HttpRequest http;
  http.url = url;
  http.headers = {"User-Agent: zelvo-service"};
  http.follow_redirects = true;
  http.timeout_seconds = 30;
  http.total_timeout_seconds = 30;
  // 8 shifted left by 20 bits is 8 MiB.
  http.max_body_bytes = 8u << 20;
  // A stopping service does not wait for a slow engine.
  http.abandoned = [this] { return outbound_.stopping(); };
  const zelvo::net::HttpResponse res = zelvo::net::http_request(http);
  if (!res.answered) return Reply::json(502, Json{{"error", "搜索引擎无法访问: " + res.error}});
  const long status = res.status;
  const std::string& body = res.body;
  if (status >= 400) return Reply::json(502, Json{{"error", "搜索引擎返回 HTTP " + std::to_string(status)}});
  return Reply::text(200, text::make_valid_utf8(body));
}

// Finds the package with the highest version and describes it with its size and SHA-256. A missing
// or unreadable directory yields no entries, not an exception, and is answered with version 0 like
// an empty one.
Reply Api::client_version() {
  std::error_code ec;
  std::string best_name;
  // Starts below zero so that a package numbered 0 can still win. Of two packages with the same
  // version, the one listed first stays.
  long long best_version = -1;
  for (const auto& entry : fs::directory_iterator(packages_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // is_regular_file follows links, so links need the separate test. package_file refuses them as
    // well, and anything offered here must also be downloadable there.
    if (!plain_package_name(name) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const auto v = version_of(entry.path().stem().string());
    if (v && *v > best_version) {
      best_version = *v;
      best_name = name;
    }
  }
  if (best_name.empty()) return Reply::json(200, Json{{"version", 0}});
  const fs::path file = packages_dir_ / best_name;
  const auto size = fs::file_size(file, ec);
  const auto mtime = fs::last_write_time(file, ec);
  std::string digest;
  {
    std::lock_guard lock(digest_mutex_);
    const auto it = digests_.find(best_name);
    // A cached digest counts only while size and modification time are unchanged, so a package
    // replaced under the same name is hashed again.
    if (it != digests_.end() && it->second.size == size && it->second.mtime == mtime) digest = it->second.sha256;
  }
  if (digest.empty()) {
    // Hashing runs without the lock, so a large file does not block other requests. Two requests
    // may both hash a new package; the later one just writes its own entry over the first.
    digest = digest::sha256_file_hex(file);
    std::lock_guard lock(digest_mutex_);
    digests_[best_name] = DigestEntry{size, mtime, digest};
  }
  return Reply::json(200, Json{{"version", best_version},
                               {"url", "/api/client/packages/" + best_name},
                               {"fileName", best_name},
                               {"size", static_cast<long long>(size)},
                               {"sha256", digest}});
}

Reply Api::package_file(const std::string& name) {
  if (!plain_package_name(name)) return Reply::message(404, "文件不存在");
  const fs::path file = packages_dir_ / name;
  std::error_code ec;
  // symlink_status looks at the entry itself, not at what it points to, so a link is not served
  // even if its target is a regular file.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return Reply::message(404, "文件不存在");
  Reply r;
  r.content_type = "application/octet-stream";
  r.file = file;
  return r;
}

}  // namespace zelvo::service
