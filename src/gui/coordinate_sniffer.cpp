/*
 * Shows a frameless, always-on-top box beside the pointer and refreshes its text while the display
 * is switched on. toggle_coords builds or drops the box and makes the first update_coords call.
 * Each completed update schedules another in 150 ms, and a tick that finds the display off or the
 * box gone schedules nothing more. Position and control come from the callbacks in Sources.
 */
#include "gui/coordinate_sniffer.hpp"

#include "core/text.hpp"
#include "gui/gui_style.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace zelvo::gui {

CoordinateSniffer::CoordinateSniffer(QPushButton* button, Sources sources, QObject* parent)
    : QObject(parent), button_(button), sources_(std::move(sources)) {}

CoordinateSniffer::~CoordinateSniffer() {
  // The box is a window without a parent, so Qt would not delete it along with the sniffer.
  if (overlay_) overlay_->deleteLater();
}

QString CoordinateSniffer::describe(int x, int y, const std::optional<Control>& control, bool failed) {
  QString s = QStringLiteral("📍 坐标: X=%1, Y=%2\n").arg(x).arg(y);
  if (failed) {
    s += QStringLiteral("⚠️ 无法读取控件");
  } else if (control) {
    std::string name = control->name;
    // A name of length 30 becomes its first 25 plus "...", while one of exactly 25 stays whole.
    if (text::length(name) > 25) name = text::prefix(name, 25) + "...";
    s += QStringLiteral("🏷️ %1\n🆔 %2\n🔠 %3")
             .arg(QString::fromStdString(name), QString::fromStdString(control->automation_id),
                  QString::fromStdString(control->role));
  }
  return s;
}

void CoordinateSniffer::toggle_coords() {
  showing_ = !showing_;
  if (showing_) {
    if (button_) {
      button_->setText(QStringLiteral("🔴 坐标探测中 (F8)"));
      style_button(button_, "#8B0000");
    }
    auto* w = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    w->setObjectName("coords_overlay");
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setWindowOpacity(0.85);
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel(QStringLiteral("X: 0, Y: 0\n读取中..."));
    label_->setFont(mono(13));
    QFont f = label_->font();
    f.setBold(true);
    label_->setFont(f);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_->setStyleSheet("QLabel { background-color: #000000; color: #00FFCC; border-radius: 8px;"
                          " padding: 10px 15px; }");
    layout->addWidget(label_);
    overlay_ = w;
    w->show();
    update_coords();
  } else {
    if (button_) {
      button_->setText(QStringLiteral("📍 开启坐标探测 (F8)"));
      style_button(button_, "#444444");
    }
    // The label is a child of the box and goes with it, so both pointers are cleared together;
    // overlay_text then returns an empty string.
    if (overlay_) overlay_->deleteLater();
    overlay_ = nullptr;
    label_ = nullptr;
  }
}

void CoordinateSniffer::update_coords() {
  if (!showing_ || !overlay_) return;
  int x = 0, y = 0;
  if (sources_.pointer) std::tie(x, y) = sources_.pointer();
  std::optional<Control> control;
  bool failed = false;
  try {
    // A missing source is thrown so that it ends in the same failed text as a control that cannot
    // be read.
    if (!sources_.control_at) throw std::runtime_error("无控件服务");
    control = sources_.control_at(x, y);
  } catch (const std::exception&) {
    failed = true;
  }
  label_->setText(describe(x, y, control, failed));
  overlay_->adjustSize();
  // The offset of 20 keeps the box from lying under the pointer, where the next lookup could hit
  // it.
  overlay_->move(x + 20, y + 20);
  QTimer::singleShot(150, this, [this] { update_coords(); });
}

QString CoordinateSniffer::overlay_text() const { return label_ ? label_->text() : QString(); }

}  // namespace zelvo::gui
