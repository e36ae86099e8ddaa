#include "gui/background.hpp"

#include <QCoreApplication>

namespace zelvo::gui {

WorkPool::UiQueue qt_ui_queue() {
  return [](std::function<void()> fn) {
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  };
}

}  // namespace zelvo::gui
