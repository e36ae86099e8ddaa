/*
 * Hands closures to another object's thread through Qt's queued calls, so the poster returns
 * before they run.
 */
#include "gui/background.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <exception>

namespace zelvo::gui {

WorkPool::UiQueue qt_ui_queue() {
  return [](std::function<void()> fn) {
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  };
}

void post_after(QObject* context, const RunControl& run, int delay_ms, std::function<void()> fn) {
  if (run.shutting_down()) return;
  // `run` is captured by reference and asked again just before `fn`, so it must outlive each
  // posted call.
  auto guarded = [&run, fn = std::move(fn)] {
    if (run.shutting_down()) return;
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[after] %s\n", e.what());
    }
  };
  // Queued first so that the timer starts on the context's own thread.
  QMetaObject::invokeMethod(
      context,
      [context, delay_ms, guarded] {
        if (delay_ms <= 0) {
          guarded();
        } else {
          QTimer::singleShot(delay_ms, context, guarded);
        }
      },
      Qt::QueuedConnection);
}

}  // namespace zelvo::gui
