// The startup update logic against the real service's version endpoint and package files.
#include "service_process.hpp"
#include "webapi/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <fstream>
#include <random>

#include <sys/stat.h>

using namespace zelvo;
using namespace zelvo::webapi;
using zelvo::testing::ServiceProcess;

namespace fs = std::filesystem;

namespace {

// Exercises the update path from the version check through the download to the start of the
// installer. Tests put package files into a running service's folder with publish(), ask
// check_for_update() for the newest one and hand the resulting VersionInfo to download_package(),
// or to start_download() for the background variant. Several tests replace the package or edit the
// VersionInfo between these two steps, so that the size and digest checks meet a mismatch. The
// installer test needs no service: it fills a Launcher with recording functions, so no program is
// started and the test process survives the exit call.
std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The stream is a temporary that closes at the end of its statement, so the data is written out
// before the caller goes on. An existing file is truncated, which is what lets a test publish the
// same name twice.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Members are destroyed in reverse order, so pool_ goes first, while the service its downloads
// talk to and the settings still exist.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.base_url = service_.url();
    // The installed version the packages are measured against: 37 is not newer, 38 and above are.
    settings_.app_version = 37;
    settings_.download_dir = service_.dir() / "update";
  }
  // The version is part of the file name, so publishing a name again replaces the package without
  // changing its version.
  void publish(const std::string& name, const std::string& data) {
    write_file(service_.data_dir() / "packages" / name, data);
  }

  ServiceProcess service_;
  UpdateSettings settings_;
  WorkPool pool_{WorkPool::Options{.threads = 1}, nullptr};  // the download polls, nothing is delivered
};

TEST_F(Updater, NoNewerVersionMeansNothingToDo) {
  EXPECT_FALSE(check_for_update(settings_).has_value());  // no packages published
  publish("ZelvoPro-37.AppImage", "same version");
  EXPECT_FALSE(check_for_update(settings_).has_value());
  bool window = false;
  // The flag would be set by the callback that opens the window; with an equal version it must
  // stay false.
  run_startup_update(true, [&](const VersionInfo&) { window = true; }, settings_);
  EXPECT_FALSE(window);
}

TEST_F(Updater, DownloadsAndVerifiesTheNewestPackage) {
  const std::string package = random_bytes(700 * 1024);  // several chunks
  publish("ZelvoPro-37.AppImage", "old");
  publish("ZelvoPro-38.AppImage", package);
  const auto info = check_for_update(settings_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, 38);
  EXPECT_EQ(info->url, "/api/client/packages/ZelvoPro-38.AppImage");
  EXPECT_EQ(info->size, static_cast<long long>(package.size()));
  EXPECT_TRUE(info->trusted_source);  // loopback

  std::vector<double> progress;
  const fs::path path = download_package(*info, [&](double f) { progress.push_back(f); }, settings_);
  EXPECT_EQ(path, settings_.download_dir / "ZelvoPro-38.AppImage");
  EXPECT_EQ(zelvo::testing::read_text(path), package);
  EXPECT_EQ(sha256_file(path), info->sha256);
  ASSERT_GE(progress.size(), 2u);
  // Neighbours may be equal; what is ruled out is progress that goes back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);

  struct stat st {};
  ASSERT_EQ(stat(settings_.download_dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // only this user can open the folder
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Checks the group and other bits only, so the owner's own bits may be anything.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Both packages have 4096 random bytes, so the size check has nothing to object to and the digest
// alone has to catch the exchange.
TEST_F(Updater, RefusesAPackageWhoseDigestDiffers) {
  publish("ZelvoPro-38.AppImage", random_bytes(4096));
  auto info = check_for_update(settings_);
  ASSERT_TRUE(info.has_value());
  // the package changes between the version answer and the download
  publish("ZelvoPro-38.AppImage", random_bytes(4096));
  try {
    download_package(*info, {}, settings_);
    FAIL() << "a package with another digest was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "更新包 SHA256 校验失败");
  }
  EXPECT_FALSE(fs::exists(settings_.download_dir / "ZelvoPro-38.AppImage"));  // deleted

  // information without a digest is refused the same way
  info->sha256.clear();
  EXPECT_THROW(download_package(*info, {}, settings_), std::runtime_error);
  EXPECT_FALSE(fs::exists(settings_.download_dir / "ZelvoPro-38.AppImage"));

  // and the window's state ends in "failed"
  info->sha256 = std::string(64, '0');
  // The download runs on the pool's thread and reports through the shared state, so the test has
  // to poll for its end.
  auto state = start_download(pool_, *info, settings_);
  // At most 200 waits of 20 ms, about 4 seconds; a download that hangs then fails the check below
  // and does not block the run.
  for (int i = 0; i < 200 && state->status_text() == "downloading"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state->status_text(), "failed");
  EXPECT_EQ(state->error(), "更新包 SHA256 校验失败");
}

// The limit is the smaller of the announced size and the cap, or the cap when nothing is
// announced. The 3 MiB package (3145728 bytes) exceeds the limit in each case: 65536 announced
// under a 2 GiB cap, 0 announced with a 1 MiB cap, and 8 MiB announced over a 1 MiB cap.
TEST_F(Updater, APackageLargerThanAnnouncedOrTheCapIsStoppedAndDeleted) {
  publish("ZelvoPro-38.AppImage", random_bytes(64 * 1024));
  auto info = check_for_update(settings_);
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->size, 64 * 1024);
  // The package grows between the version answer and the download.
  const std::string bigger = random_bytes(3 << 20);
  publish("ZelvoPro-38.AppImage", bigger);
  const struct {
    long long announced;
    long long cap;
    std::string error;
  } cases[] = {
      {64 * 1024, 2LL << 30, "更新包大于公布的大小（65536 字节），已停止下载"},
      {0, 1 << 20, "更新包超过 1048576 字节，已停止下载"},  // nothing announced: the cap
      {8 << 20, 1 << 20, "更新包超过 1048576 字节，已停止下载"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case changes its own copies, so no size or cap carries over into the next.
    VersionInfo v = *info;
    v.size = c.announced;
    UpdateSettings s = settings_;
    s.max_package_bytes = c.cap;
    try {
      download_package(v, {}, s);
      FAIL() << "an oversized package was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(fs::exists(settings_.download_dir / "ZelvoPro-38.AppImage"));
  }
  // Exactly the announced size passes the bound (and then the digest decides).
  VersionInfo exact = *info;
  // The size now matches the 3 MiB file, but sha256 still belongs to the 64 KiB package, so the
  // error shows which check came last.
  exact.size = static_cast<long long>(bigger.size());
  try {
    download_package(exact, {}, settings_);
    FAIL() << "the digest of the old package was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "更新包 SHA256 校验失败");
  }
}

TEST_F(Updater, DigestIsComparedCaseInsensitivelyAndFileNameLosesItsFolder) {
  const std::string package = random_bytes(1000);
  publish("ZelvoPro-39.AppImage", package);
  auto info = check_for_update(settings_);
  ASSERT_TRUE(info.has_value());
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : info->sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the last component may be used; a path joined as it stands would lead out of
  // download_dir.
  info->file_name = "../../etc/evil/ZelvoPro-39.AppImage";
  auto state = start_download(pool_, *info, settings_);
  for (int i = 0; i < 200 && state->status_text() == "downloading"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(state->status_text(), "done") << state->error();
  EXPECT_EQ(state->path(), settings_.download_dir / "ZelvoPro-39.AppImage");
}

// Trust follows the address the version answer came from: https, or plain http from localhost or a
// loopback address. The address is an argument of parse_version_info(), so the example hosts need
// not exist.
TEST_F(Updater, PlainHttpFromAnotherHostIsNeverInstalled) {
  const Json answer{{"version", "40"}, {"url", "/api/client/packages/x.AppImage"}, {"fileName", "x.AppImage"},
                    {"sha256", std::string(64, 'a')}};
  const VersionInfo remote = parse_version_info(answer, "http://updates.example.com/api/client/version");
  EXPECT_EQ(remote.version, 40);  // numeric text
  EXPECT_FALSE(remote.trusted_source);
  // An untrusted source is refused with its own message, before size or digest could matter.
  try {
    download_package(remote, {}, settings_);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr("未加密"));
  }
  EXPECT_TRUE(parse_version_info(answer, "https://updates.example.com/api/client/version").trusted_source);
  EXPECT_TRUE(parse_version_info(answer, "http://localhost:5208/api/client/version").trusted_source);
  EXPECT_TRUE(parse_version_info(answer, "http://[::1]:5208/api/client/version").trusted_source);

  // installed mode with trusted information opens the window; development mode does not
  publish("ZelvoPro-40.AppImage", "x");
  // Records whether the callback ran; it is reset before the second run so the first result cannot
  // pass for it.
  bool window = false;
  run_startup_update(true, [&](const VersionInfo&) { window = true; }, settings_);
  EXPECT_TRUE(window);
  window = false;
  run_startup_update(false, [&](const VersionInfo&) { window = true; }, settings_);  // development mode
  EXPECT_FALSE(window);
}

// Writing through the link would place the package in a folder that someone else chose, so the
// download has to throw and leave the target of the link empty.
TEST_F(Updater, DownloadFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = service_.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, settings_.download_dir);
  publish("ZelvoPro-38.AppImage", "pkg");
  const auto info = check_for_update(settings_);
  ASSERT_TRUE(info.has_value());
  EXPECT_THROW(download_package(*info, {}, settings_), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(UpdaterInstall, StartsTheInstallerThenEnds) {
  const fs::path dir = zelvo::testing::make_temp_dir("install");
  const fs::path appimage = dir / "ZelvoPro-38.AppImage";
  const fs::path deb = dir / "zelvo-pro_38_amd64.deb";
  write_file(appimage, "#!/bin/sh\n");
  write_file(deb, "deb");

  std::vector<std::string> started;
  std::vector<fs::path> opened;
  // -1 stands for "exit was not called", which is why it is set again before each further run.
  int exit_code = -1;
  Launcher launcher;
  // An AppImage is a program and is started directly without arguments, while a .deb goes to the
  // handler function below.
  launcher.start_detached = [&](const std::string& program, const std::vector<std::string>& args) {
    started.push_back(program);
    EXPECT_TRUE(args.empty());
    return true;
  };
  launcher.open_with_handler = [&](const fs::path& p) {
    opened.push_back(p);
    return true;
  };
  // Only notes the code, so install_and_exit() returns here and its result can be checked.
  launcher.exit_process = [&](int code) { exit_code = code; };

  EXPECT_TRUE(install_and_exit(appimage, launcher));
  EXPECT_EQ(started, std::vector<std::string>{appimage.string()});
  // write_file() creates the file without the execute bit, so the bit found here was set by
  // install_and_exit().
  EXPECT_TRUE((fs::status(appimage).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(exit_code, 0);

  exit_code = -1;
  EXPECT_TRUE(install_and_exit(deb, launcher));
  EXPECT_EQ(opened, std::vector<fs::path>{deb});
  EXPECT_EQ(exit_code, 0);

  // the installer could not be started: the process goes on
  exit_code = -1;
  launcher.open_with_handler = [](const fs::path&) { return false; };
  EXPECT_FALSE(install_and_exit(deb, launcher));
  EXPECT_EQ(exit_code, -1);
  fs::remove_all(dir);
}

}  // namespace
