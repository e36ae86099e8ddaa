// The update window's reactions to the download state. The download itself (digest
// check against zelvo-service) is covered by the service tests.
#include "gui/update_window.hpp"

#include "gui/qt_app.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

webapi::VersionInfo info38() {
  webapi::VersionInfo v;
  v.version = 38;
  return v;
}

}  // namespace

TEST(UpdateWindow, FailedDownloadLetsStartUpContinue) {
  test::qt_app();
  auto progress = std::make_shared<webapi::UpdateProgress>();
  bool installed = false;
  gui::UpdateWindow w(info38(), [&] { return progress; }, [&](const std::filesystem::path&) { return installed = true; });
  EXPECT_EQ(w.label()->text(), "发现新版本 V38，正在下载更新…");
  QString seen;
  QTimer::singleShot(150, [&] {
    progress->progress = 0.5;
  });
  QTimer::singleShot(350, [&] {
    EXPECT_EQ(w.bar()->value(), 500);
    progress->fail("更新包 SHA256 校验失败");
  });
  QTimer::singleShot(700, [&] { seen = w.label()->text(); });
  const auto t0 = std::chrono::steady_clock::now();
  w.run();  // returns once the window closed itself
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(seen, "更新失败，将继续启动当前版本");
  EXPECT_FALSE(installed);
}

TEST(UpdateWindow, VerifiedPackageIsInstalled) {
  test::qt_app();
  auto progress = std::make_shared<webapi::UpdateProgress>();
  std::filesystem::path installed;
  gui::UpdateWindow* window = nullptr;
  gui::UpdateWindow w(info38(), [&] { return progress; }, [&](const std::filesystem::path& p) {
    installed = p;
    window->close();  // stands in for the process ending
    return true;
  });
  window = &w;
  QTimer::singleShot(150, [&] { progress->finish("/tmp/ZelvoUpdate/zelvo-38.deb"); });
  w.run();
  EXPECT_EQ(installed, "/tmp/ZelvoUpdate/zelvo-38.deb");
  EXPECT_EQ(w.label()->text(), "下载完成，正在安装更新…");
}
