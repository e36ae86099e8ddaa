/*
 * Follows a download by polling its shared progress from a timer, then starts the installer or
 * closes itself. run() blocks its caller in a local event loop, which closeEvent ends by emitting
 * finished.
 */
#include "gui/update_window.hpp"

#include "gui/auth_dialogs.hpp"
#include "gui/gui_style.hpp"

#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace zelvo::gui {

UpdateWindow::UpdateWindow(const webapi::VersionInfo& info, Starter start, Installer install)
    : start_(std::move(start)), install_(std::move(install)) {
  setWindowTitle(QStringLiteral("ZELVO 更新"));
  setObjectName("UpdateWindow");
  _center_window(this, 400, 160);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(40, 28, 40, 20);
  label_ = new QLabel(QStringLiteral("发现新版本 V%1，正在下载更新…").arg(info.version));
  label_->setAlignment(Qt::AlignCenter);
  label_->setFont(yahei(11));
  v->addWidget(label_);
  v->addSpacing(14);
  bar_ = new QProgressBar;
  bar_->setFixedWidth(320);
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  v->addWidget(bar_, 0, Qt::AlignHCenter);
  v->addStretch(1);
  timer_ = new QTimer(this);
  // Single shot, so polling goes on only while poll() starts the timer again; the final states
  // simply do not.
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] { poll(); });
}

void UpdateWindow::run() {
  progress_ = start_ ? start_() : nullptr;
  show();
  timer_->start(100);
  QEventLoop loop;
  connect(this, &UpdateWindow::finished, &loop, &QEventLoop::quit);
  loop.exec();
}

void UpdateWindow::poll() {
  // No starter, or one that returned null, counts as a failed update. The message stays for 1.5
  // seconds before the window closes.
  if (!progress_) {
    label_->setText(QStringLiteral("更新失败，将继续启动当前版本"));
    QTimer::singleShot(1500, this, [this] { close(); });
    return;
  }
  // The fraction is scaled to the bar's range of 0 to 1000, so 0.425 becomes 425.
  bar_->setValue(static_cast<int>(progress_->progress.load() * 1000));
  switch (progress_->status.load()) {
    case 1:
      if (installing_) return;
      installing_ = true;
      label_->setText(QStringLiteral("下载完成，正在安装更新…"));
      // A failed installer start keeps this text until the user closes the window.
      QTimer::singleShot(500, this, [this] {
        if (install_) install_(progress_->path());
      });
      return;
    case 2:
      label_->setText(QStringLiteral("更新失败，将继续启动当前版本"));
      QTimer::singleShot(1500, this, [this] { close(); });
      return;
    default:
      timer_->start(100);
  }
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
  timer_->stop();
  event->accept();
  emit finished();
}

}  // namespace zelvo::gui
