#pragma once
// The coordinate sniffer: a small always-on-top box that follows the mouse and shows
// the pointer's screen position and the control under it.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <utility>

class QLabel;
class QPushButton;
class QWidget;

namespace zelvo::gui {

class CoordinateSniffer : public QObject {
  Q_OBJECT

 public:
  struct Control {
    std::string name;
    std::string automation_id;
    std::string role;
  };
  struct Sources {
    // Pointer position in physical screen pixels.
    std::function<std::pair<int, int>()> pointer;
    // The control at a point; nullopt when there is none; throws when it cannot be read.
    std::function<std::optional<Control>(int x, int y)> control_at;
  };

  CoordinateSniffer(QPushButton* button, Sources sources, QObject* parent = nullptr);
  ~CoordinateSniffer() override;

  void toggle_coords();
  void update_coords();
  bool is_showing_coords() const { return showing_; }
  QWidget* overlay() const { return overlay_; }
  QString overlay_text() const;

  // The overlay's text for a position and what was found there.
  static QString describe(int x, int y, const std::optional<Control>& control, bool failed);

 private:
  QPointer<QPushButton> button_;
  Sources sources_;
  bool showing_ = false;
  QPointer<QWidget> overlay_;
  QLabel* label_ = nullptr;
};

}  // namespace zelvo::gui
