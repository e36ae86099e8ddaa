/*
 * Checks the service for a newer client, downloads its package and starts the installer.
 * run_startup_update() asks check_for_update() and hands a usable result to the window callback;
 * the window is expected to call start_download(), which runs download_package() on a work pool
 * and reports through a shared UpdateProgress. The package path is returned only after size limit,
 * transfer and SHA-256 have all passed, and it is then given to install_and_exit(). Failures
 * travel as exceptions up to the job or the start-up check, which turn them into a failed state or
 * a silent return.
 */
#include "webapi/updater.hpp"

#include "core/digest.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/user.hpp"
#include "net/http_client.hpp"
#include "webapi/webapi_auth.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zelvo::webapi {

namespace {

const char* const DIGEST_FAILED = "更新包 SHA256 校验失败";

// Accepts the loose number forms a service may send: 3.9 becomes 3, true becomes 1, and unparsable
// text or another type becomes 0. A version of 0 then offers no update over a positive
// app_version, and a size of 0 means not given.
long long whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) return text::py_int(v.get<std::string>()).value_or(0);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

// Absent and null members both become empty text, so a missing digest is refused later by
// download_package().
std::string text_member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : text::py_str(*it);
}

// Changes only A to Z, so the result does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Cuts at either kind of slash on every platform: "a\b.exe" and "a/b.exe" both give "b.exe". A
// name ending in a slash gives empty text, which makes the caller try another source.
std::string last_component(const std::string& name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

UpdateSettings UpdateSettings::current() {
  UpdateSettings s;
  const webapi::WebApiSettings api = webapi::WebApiSettings::current();
  s.base_url = api.url;
  // The default version path stays in force unless the endpoint table holds a string for it.
  if (api.interface.is_object() && api.interface.contains("client_version") &&
      api.interface["client_version"].is_string())
    s.version_path = api.interface["client_version"].get<std::string>();
  if (const auto env = settings(); !env->update_dir.empty())
    s.download_dir = env->update_dir;
  else
    s.download_dir = fs::temp_directory_path() / ("ZelvoUpdate-" + platform::effective_user_id());
  return s;
}

VersionInfo parse_version_info(const Json& answer, const std::string& source_url) {
  if (!answer.is_object()) throw std::runtime_error("版本信息不是 JSON 对象");
  VersionInfo info;
  info.version = answer.contains("version") ? whole_number(answer["version"]) : 0;
  info.url = text_member(answer, "url");
  info.file_name = text_member(answer, "fileName");
  info.size = answer.contains("size") ? whole_number(answer["size"]) : 0;
  info.sha256 = text_member(answer, "sha256");
  info.source_url = source_url;
  const std::string scheme = net::url_scheme(source_url);
  // Plain http counts only when the host is this machine, since elsewhere the answer, digest
  // included, could be altered on the way.
  info.trusted_source = scheme == "https" || (scheme == "http" && net::url_is_loopback(source_url));
  return info;
}

// Does not look at trusted_source itself; run_startup_update() and download_package() each test
// it.
std::optional<VersionInfo> check_for_update(const UpdateSettings& settings) {
  const std::string url = text::trim(settings.base_url) + settings.version_path;
  net::HttpRequest req;
  req.url = url;
  req.headers = {"Accept: application/json"};
  req.timeout_seconds = CHECK_TIMEOUT_SECONDS;
  req.max_body_bytes = 1 << 20;
  req.prefer_direct = true;  // asked while the sign-in dialog shows: libcurl can wait
  const net::HttpResponse res = net::http_request(req);
  if (!res.answered) throw std::runtime_error(res.error);
  if (res.status >= 400) throw std::runtime_error("HTTP " + std::to_string(res.status));
  const Json answer = parse_json(text::make_valid_utf8(res.body));
  if (answer.is_discarded()) throw std::runtime_error("版本信息不是有效的 JSON");
  VersionInfo info = parse_version_info(answer, url);
  // An equal version is not an update, so the same release is not offered again.
  if (info.version > settings.app_version) return info;
  return std::nullopt;
}

fs::path download_package(const VersionInfo& info, const ProgressCallback& progress,
                          const UpdateSettings& settings) {
  if (!info.trusted_source)
    throw std::runtime_error("版本信息来自未加密的连接（" + info.source_url + "），不安装更新包");
  std::string address = info.url;
  if (!address.empty() && address.front() == '/') address = strip_trailing_slashes(text::trim(settings.base_url)) + address;
  if (address.empty()) throw std::runtime_error("版本信息缺少下载地址");
  std::string name = last_component(info.file_name);
  // The query and fragment are cut off first, so "/pkg/a.exe?v=2" yields "a.exe".
  if (name.empty()) name = last_component(address.substr(0, address.find_first_of("?#")));
  if (name.empty() || name == "." || name == "..") throw std::runtime_error("版本信息缺少有效的文件名");

  platform::ensure_private_dir(settings.download_dir);
  platform::PrivateFile file(settings.download_dir, name);
  digest::Sha256 digest;
  long long received = 0;
  std::string buffer;
  buffer.reserve(DOWNLOAD_CHUNK_SIZE);
  // The same buffer goes to the file and into the digest, so the digest covers exactly the bytes
  // written and the file need not be read again. Without an announced size there is no fraction to
  // report.
  auto flush = [&] {
    file.write(buffer);
    digest.update(buffer);
    received += static_cast<long long>(buffer.size());
    buffer.clear();
    if (progress && info.size > 0)
      progress(std::min(1.0, static_cast<double>(received) / static_cast<double>(info.size)));
  };

  net::HttpRequest req;
  req.url = address;
  req.timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
  req.follow_redirects = true;
  req.max_body_bytes = 0;  // streamed to the file
  std::string write_error;
  // The smaller bound wins: an announced 100 bytes limits the transfer to 100, while an announced
  // size above max_package_bytes is held to that maximum.
  const long long limit = info.size > 0 ? std::min(info.size, settings.max_package_bytes) : settings.max_package_bytes;
  long long streamed = 0;
  const net::HttpResponse res = net::http_download(req, [&](std::string_view chunk) {
    try {
      streamed += static_cast<long long>(chunk.size());
      // Tested before the chunk is buffered, so bytes of the chunk that crosses the limit never
      // reach the file.
      if (streamed > limit) {
        write_error = info.size > 0 && limit == info.size
                          ? "更新包大于公布的大小（" + std::to_string(info.size) + " 字节），已停止下载"
                          : "更新包超过 " + std::to_string(limit) + " 字节，已停止下载";
        return false;
      }
      buffer.append(chunk);
      if (buffer.size() >= DOWNLOAD_CHUNK_SIZE) flush();
      return true;
    } catch (const std::exception& e) {
      // Kept as text and raised after the transfer has ended, rather than thrown through the HTTP
      // client.
      write_error = e.what();
      return false;
    }
  });
  const fs::path target = file.path();
  auto discard = [&] {
    std::error_code ec;
    fs::remove(target, ec);
  };
  try {
    // Comes first because stopping the transfer from the callback can also look like a network
    // failure, and this text names the real cause.
    if (!write_error.empty()) throw std::runtime_error(write_error);
    if (!res.answered) throw std::runtime_error("下载更新包失败: " + res.error);
    if (res.status >= 400) throw std::runtime_error("下载更新包失败（HTTP " + std::to_string(res.status) + "）");
    // The tail smaller than DOWNLOAD_CHUNK_SIZE is still in memory; without this step both file
    // and digest would lack it.
    if (!buffer.empty()) flush();
    file.close();
  } catch (...) {
    discard();
    throw;
  }
  const std::string expected = lower_ascii(text::trim(info.sha256));
  // An absent digest fails just like a wrong one, so a package is never accepted unverified.
  if (expected.empty() || digest.hex_digest() != expected) {
    discard();
    throw std::runtime_error(DIGEST_FAILED);
  }
  return target;
}

std::string UpdateProgress::status_text() const {
  switch (status.load()) {
    case 1: return "done";
    case 2: return "failed";
    default: return "downloading";
  }
}

fs::path UpdateProgress::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::string UpdateProgress::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// The path is stored before the status changes, so a reader that sees status 1 finds the path
// already set. fail() keeps the same order for its message.
void UpdateProgress::finish(fs::path p) {
  {
    std::lock_guard lock(mutex_);
    path_ = std::move(p);
  }
  status.store(1);
}

void UpdateProgress::fail(std::string message) {
  {
    std::lock_guard lock(mutex_);
    error_ = std::move(message);
  }
  status.store(2);
}

// The job holds its own copies of info and settings and shares ownership of the state, so the
// caller may drop any of them while the download runs. Every exception ends in fail(), which keeps
// a polling window from waiting forever.
std::shared_ptr<UpdateProgress> start_download(WorkPool& pool, const VersionInfo& info,
                                               const UpdateSettings& settings) {
  auto state = std::make_shared<UpdateProgress>();
  const bool started = pool.run("下载更新包", [state, info, settings] {
    try {
      fs::path p = download_package(
          info, [&](double f) { state->progress.store(f); }, settings);
      state->finish(std::move(p));
    } catch (const std::exception& e) {
      state->fail(e.what());
    } catch (...) {
      state->fail("未知错误");
    }
  });
  if (!started) state->fail(kWorkPoolBusy);
  return state;
}

// Only decides and touches nothing, which is why the platform is a parameter. The extension is
// compared in lower case, so "Setup.EXE" counts as ".exe"; on Linux that same file goes to the
// desktop's handler.
InstallPlan plan_install(const fs::path& package, bool windows_platform) {
  const std::string ext = lower_ascii(package.extension().string());
  InstallPlan plan;
  if (windows_platform && ext == ".exe") {
    plan.program = package.string();
    plan.args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/FORCECLOSEAPPLICATIONS"};
  } else if (windows_platform && ext == ".msi") {
    plan.program = "msiexec";
    plan.args = {"/i", package.string(), "/qn"};
  } else if (!windows_platform && ext == ".appimage") {
    plan.program = package.string();
    plan.make_executable = true;
  } else {
    plan.open_with_handler = true;
  }
  return plan;
}

bool install_and_exit(const fs::path& package, const Launcher& launcher) {
#ifdef _WIN32
  const InstallPlan plan = plan_install(package, true);
#else
  const InstallPlan plan = plan_install(package, false);
#endif
  bool started = false;
  try {
    if (plan.open_with_handler) {
      // An empty launcher function counts as not started, as does one that throws.
      started = launcher.open_with_handler && launcher.open_with_handler(package);
    } else {
      if (plan.make_executable) {
        std::error_code ec;
        fs::permissions(package, fs::perms::owner_exec, fs::perm_options::add, ec);
        // Without the execute bit the package could not be started, so this gives up before
        // trying.
        if (ec) return false;
      }
      started = launcher.start_detached && launcher.start_detached(plan.program, plan.args);
    }
  } catch (...) {
    started = false;
  }
  if (!started) return false;
  // Reached only once the installer is running. std::_Exit skips destructors and atexit handlers;
  // the return below it matters only when a supplied exit_process comes back.
  if (launcher.exit_process) launcher.exit_process(0);
  else std::_Exit(0);
  return true;
}

// Runs the check on the calling thread, so start-up waits for it and then for the window. The
// installed-mode test comes before the source test, so development mode prints its own line
// whatever the source.
void run_startup_update(bool installed_mode, const std::function<void(const VersionInfo&)>& show_window,
                        const UpdateSettings& settings) {
  std::optional<VersionInfo> info;
  try {
    info = check_for_update(settings);
  } catch (...) {
    return;
  }
  if (!info) return;
  if (!installed_mode) {
    std::cout << "[Updater] 发现新版本 V" << info->version << "（开发模式，跳过自动更新）" << std::endl;
    return;
  }
  if (!info->trusted_source) {
    std::cout << "[Updater] 发现新版本 V" << info->version << "，但版本信息来自未加密的连接（"
              << info->source_url << "），跳过自动更新" << std::endl;
    return;
  }
  if (show_window) show_window(*info);
}

std::string sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Opening the file first gives an unreadable one this message; the digest is then computed from
  // the path, not from this stream.
  if (!in) throw std::runtime_error("无法读取文件: " + file.string());
  return digest::sha256_file_hex(file);
}

}  // namespace zelvo::webapi
