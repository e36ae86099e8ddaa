/*
 * Starts and ends runs through two signals: a stop that begin_run clears and a shutdown that is
 * set once. Both begin_run and shutdown test the shutdown signal under the same gate, so a late
 * start cannot wipe out the final stop. The hooks and the closing work run after the gate is
 * released.
 */
#include "core/run_control.hpp"

#include "core/ignored.hpp"
namespace zelvo {

bool RunControl::begin_run() {
  std::lock_guard lock(run_gate_);
  if (shutdown_event_.is_set()) return false;
  stop_event_.clear();
  return true;
}

void RunControl::shutdown() {
  {
    std::lock_guard lock(run_gate_);
    if (shutdown_event_.is_set()) return;
    shutdown_event_.set();
    stop_event_.set();
  }
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    // The signal is set before this swap and on_shutdown tests it under the same mutex, so a hook
    // is either in the list taken here or run by its caller. With the mutex released, a hook may
    // call on_shutdown itself.
    hooks.swap(shutdown_hooks_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      if (*it) (*it)();
    } catch (...) {
      ignore_exception("退出时的收尾");  // one failing hook must not keep the others from running
    }
  }
  end_background_work();
  end_posted_calls();
}

void RunControl::on_shutdown(std::function<void()> hook) {
  {
    std::lock_guard lock(hooks_mutex_);
    if (!shutdown_event_.is_set()) {
      shutdown_hooks_.push_back(std::move(hook));
      return;
    }
  }
  if (hook) hook();
}

std::string RunControl::current_task() const {
  std::lock_guard lock(remote_mutex_);
  return current_task_;
}

void RunControl::set_current_task(std::string name) {
  std::lock_guard lock(remote_mutex_);
  current_task_ = std::move(name);
}

RemoteRunContext RunControl::remote_run() const {
  std::lock_guard lock(remote_mutex_);
  return remote_;
}

void RunControl::set_remote_run(RemoteRunContext context) {
  std::lock_guard lock(remote_mutex_);
  remote_ = std::move(context);
}

}  // namespace zelvo
