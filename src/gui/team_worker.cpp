#include "gui/team_worker.hpp"

#include "core/records.hpp"
#include "core/text.hpp"

#include <mutex>
#include <thread>

namespace zelvo::gui {

bool CallOutcome::ok() const {
  return !raised && envelope.is_object() && text::truthy(records::field(envelope, "ok"));
}

struct TeamWorker::State {
  std::mutex mutex;
  bool alive = true;
  AppContext* app;
  explicit State(AppContext& a) : app(&a) {}
  void end() {
    std::lock_guard lock(mutex);
    alive = false;
  }
};

TeamWorker::TeamWorker(AppContext& app) : state_(std::make_shared<State>(app)) {
  app.on_shutdown([weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock()) s->end();
  });
}

TeamWorker::~TeamWorker() { state_->end(); }

void TeamWorker::run(std::function<Json()> call, std::function<void(const CallOutcome&)> done) {
  std::thread([state = state_, call = std::move(call), done = std::move(done)] {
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
    // Posting under the lock: the view cannot go between the check and the post, and the
    // posted call checks again on the UI thread.
    std::lock_guard lock(state->mutex);
    if (!state->alive) return;
    state->app->after(0, [state, done, out] {
      {
        std::lock_guard inner(state->mutex);
        if (!state->alive) return;
      }
      if (done) done(out);
    });
  }).detach();
}

}  // namespace zelvo::gui
