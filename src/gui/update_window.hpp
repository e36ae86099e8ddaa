#pragma once
// "ZELVO 更新": the progress window of the startup update. It starts the download, shows
// its progress, installs a verified package or, on failure, lets start-up continue.
#include "webapi/updater.hpp"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QTimer;

namespace zelvo::gui {

class UpdateWindow : public QWidget {
  Q_OBJECT

 public:
  using Starter = std::function<std::shared_ptr<webapi::UpdateProgress>()>;
  // Starts the installer and ends the process; returns false when it could not start it.
  using Installer = std::function<bool(const std::filesystem::path&)>;

  UpdateWindow(const webapi::VersionInfo& info, Starter start, Installer install);

  QLabel* label() const { return label_; }
  QProgressBar* bar() const { return bar_; }
  // Shows the window and returns when it closed without installing.
  void run();

 signals:
  void finished();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void poll();

  Starter start_;
  Installer install_;
  std::shared_ptr<webapi::UpdateProgress> progress_;
  QLabel* label_;
  QProgressBar* bar_;
  QTimer* timer_;
  bool installing_ = false;
};

}  // namespace zelvo::gui
