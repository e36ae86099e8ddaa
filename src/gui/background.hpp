#pragma once
// The window's side of the work pool: a result delivered only while its QObject receiver
// (a dialog, a view) still exists, and the UI queue of a pool that the window's code owns.
#include "core/run_control.hpp"
#include "core/work_pool.hpp"

#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <utility>

namespace zelvo::gui {

// Runs `work` on the pool, then `done(result)` on the UI thread unless `receiver` has been
// destroyed meanwhile (or the pool has shut down). False when the pool took no job.
template <class Work, class Done>
bool run_for(WorkPool& pool, QObject* receiver, std::string what, Work work, Done done) {
  return pool.run_then(std::move(what), std::move(work),
                       [guard = QPointer<QObject>(receiver), done = std::move(done)](auto&& result) {
                         if (guard) done(std::forward<decltype(result)>(result));
                       });
}

// Posts to the thread of the application object (the UI thread).
WorkPool::UiQueue qt_ui_queue();

// A user-interface queue's `after`: runs `fn` on the thread of `context` after `delay_ms`
// (0: as soon as possible) unless `run` is shutting down by then, also when it was posted
// before; dropped when `context` has gone. An exception from `fn` is reported on stderr.
void post_after(QObject* context, const RunControl& run, int delay_ms, std::function<void()> fn);

}  // namespace zelvo::gui
