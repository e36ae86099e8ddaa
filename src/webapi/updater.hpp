#pragma once
// Startup update logic: ask the service for a newer client version, download the package
// into a folder only this user can open while computing its SHA-256 digest, and start the
// installer. The window that shows the progress is the GUI's: it runs start_download() and
// polls UpdateProgress, then calls install_and_exit().
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/work_pool.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::webapi {

inline constexpr int CHECK_TIMEOUT_SECONDS = 5;
inline constexpr int DOWNLOAD_TIMEOUT_SECONDS = 60;  // per network operation
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 262144;

struct VersionInfo {
  long long version = 0;
  std::string url;        // absolute, or a path beginning with "/" on the service
  std::string file_name;  // only its last path component is used
  long long size = 0;     // 0 = not given
  std::string sha256;     // hexadecimal, compared case-insensitively
  std::string source_url;       // where this information was read
  bool trusted_source = false;  // it came over https or from a loopback address
};

struct UpdateSettings {
  std::string base_url;  // WEBAPI_URL
  std::string version_path = "/api/client/version";
  long long app_version = APP_VERSION;
  std::filesystem::path download_dir;  // private folder for the package
  // A package may not be larger than its announced size, nor than this when none is given.
  long long max_package_bytes = 2LL << 30;
  // WEBAPI_URL and the endpoint table of the web API settings; the download folder
  // "ZelvoUpdate-<uid>" in the temporary folder (ZELVO_UPDATE_DIR names another).
  static UpdateSettings current();
};

// Reads the service's answer; `source_url` decides `trusted_source`.
VersionInfo parse_version_info(const Json& answer, const std::string& source_url);

// GET base URL + version path (Accept: application/json, 5 s). Returns the information when
// its version is greater than app_version. Throws std::runtime_error on any failure.
std::optional<VersionInfo> check_for_update(const UpdateSettings& settings = UpdateSettings::current());

using ProgressCallback = std::function<void(double fraction)>;

// Downloads and verifies the package; returns its path. Throws std::runtime_error
// ("更新包 SHA256 校验失败" for a missing or different digest; the file is then deleted).
// Refuses information that did not come from a trusted source. The transfer stops and
// fails as soon as more bytes arrive than the announced size (or max_package_bytes).
std::filesystem::path download_package(const VersionInfo& info, const ProgressCallback& progress = {},
                                       const UpdateSettings& settings = UpdateSettings::current());

// State shared between the download job and the window.
struct UpdateProgress {
  std::atomic<double> progress{0.0};
  std::atomic<int> status{0};  // 0 downloading, 1 done, 2 failed
  std::string status_text() const;  // "downloading", "done", "failed"
  std::filesystem::path path() const;
  std::string error() const;

  void finish(std::filesystem::path p);
  void fail(std::string message);

 private:
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  std::string error_;
};

// Runs download_package as a job of `pool` that fills the returned state (which fails at
// once when the pool takes no more work).
std::shared_ptr<UpdateProgress> start_download(WorkPool& pool, const VersionInfo& info,
                                               const UpdateSettings& settings = UpdateSettings::current());

// What installing a package means on this platform.
struct InstallPlan {
  bool open_with_handler = false;  // open the file with the program associated with its type
  std::string program;             // else: start this program ...
  std::vector<std::string> args;   // ... with these arguments
  bool make_executable = false;    // set the owner's execute bit first (AppImage)
};
// Windows: ".exe" with the silent Inno Setup switches, ".msi" through msiexec /i … /qn.
// Linux: ".appimage" is started directly; everything else (.deb, .rpm, …) is opened with
// the desktop's handler, which offers to install it.
InstallPlan plan_install(const std::filesystem::path& package, bool windows_platform);

// The process side, supplied by the platform layer.
struct Launcher {
  std::function<bool(const std::string& program, const std::vector<std::string>& args)> start_detached;
  std::function<bool(const std::filesystem::path& file)> open_with_handler;
  std::function<void(int code)> exit_process;  // default: std::_Exit
};

// Starts the installer and ends the process with code 0. Returns false (and does not end
// the process) when the installer could not be started.
bool install_and_exit(const std::filesystem::path& package, const Launcher& launcher);

// Start-up check. `show_window` runs the update window for the information and returns when
// it closed without installing. Errors of the check return silently; development mode and
// untrusted information print one console line and return.
void run_startup_update(bool installed_mode, const std::function<void(const VersionInfo&)>& show_window,
                        const UpdateSettings& settings = UpdateSettings::current());

// SHA-256 of a file in lower-case hexadecimal (OpenSSL).
std::string sha256_file(const std::filesystem::path& file);

}  // namespace zelvo::webapi
