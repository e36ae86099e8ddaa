/*
 * Runs a service call on the work pool and hands its result to the view as a CallOutcome.
 * Exceptions become outcomes too, so a view handles a failure in one place.
 */
#include "gui/team_worker.hpp"

#include "core/records.hpp"
#include "core/text.hpp"

namespace zelvo::gui {

bool CallOutcome::ok() const {
  return !raised && envelope.is_object() && text::truthy(records::field(envelope, "ok"));
}

TeamWorker::TeamWorker(AppContext& app) : app_(app) {}

TeamWorker::~TeamWorker() = default;

void TeamWorker::run(std::function<Json()> call, std::function<void(const CallOutcome&)> done) {
  auto work = [call = std::move(call)] {
    CallOutcome out;
    try {
      if (!call) throw std::runtime_error("服务未配置");
      out.envelope = call();
    } catch (const std::exception& e) {
      out.raised = true;
      out.error = e.what();
    } catch (...) {
      out.raised = true;
      out.error = "未知错误";
    }
    return out;
  };
  auto deliver = [done](const CallOutcome& out) {
    if (done) done(out);
  };
  if (app_.work_pool().run_then("团队服务调用", receiver_.token(), std::move(work), deliver)) return;
  // A refused call during shutdown is dropped without calling done. Otherwise the refusal is
  // delivered later, and the token is checked again because the view may be gone by then.
  if (app_.shutting_down()) return;
  // The pool is full: the view learns it the usual way, on the UI thread.
  app_.after(0, [alive = receiver_.token(), deliver] {
    if (alive.expired()) return;
    CallOutcome out;
    out.raised = true;
    out.error = kWorkPoolBusy;
    deliver(out);
  });
}

}  // namespace zelvo::gui
