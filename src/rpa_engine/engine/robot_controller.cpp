/*
 * Starts and stops robot runs on worker threads and keeps the state of the start button. Loop and
 * single runs claim the application's run flag, begin the run, execute the backend on a spawned
 * thread and release the claim at the end. Worker list, button state and loop counter live in a
 * shared block under one mutex, which run threads and posted calls can outlast the controller's
 * members with. The destructor marks the block as closing, requests a stop and joins the threads.
 */
#include "rpa_engine/engine/robot_controller.hpp"

#include "core/ignored.hpp"
#include "rpa_engine/engine/robot_loop.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelvo::rpa_engine {

// Held by shared pointer: run threads keep it alive, while calls posted to the user-interface
// thread hold it weakly and do nothing once it is gone.
struct RobotController::Shared {
  using Callback = StateCallback;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  State state = State::stopped;
  unsigned long long generation = 0;  // counts loop starts
  StateCallback callback;
  int active = 0;  // run threads alive
  bool closing = false;
  struct Worker {
    std::thread thread;
    // Set as the thread's last step under the mutex; spawn uses it to find threads it can join
    // without a long wait.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
};

RobotController::ButtonLook RobotController::button_look(State state) {
  if (state == State::running) return {"⏹️ 停止流程", "red"};
  return {"▶️ 开始循环执行打勾任务", "green"};
}

RobotController::RobotController(AppContext& app, std::shared_ptr<const Engine> engine)
    : app_(app), engine_(std::move(engine)), shared_(std::make_shared<Shared>()) {
  // A null engine is replaced by one with default members, so later code can dereference the
  // pointer without a check.
  if (!engine_) engine_ = std::make_shared<const Engine>();
}

RobotController::~RobotController() {
  std::vector<Shared::Worker> workers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->callback = nullptr;
    // The threads are moved out so that they can be joined without the lock. A finishing thread
    // takes this mutex itself, and joining while holding it would deadlock.
    workers.swap(shared_->workers);
  }
  app_.stop_event().set();
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

void RobotController::spawn(std::function<void()> body) {
  std::lock_guard lock(shared_->mutex);
  // Join the threads that have ended.
  auto& ws = shared_->workers;
  for (auto it = ws.begin(); it != ws.end();) {
    // The flag is set under the mutex held here, so a thread seen as done has already released it
    // and the join cannot deadlock.
    if (it->done->load()) {
      it->thread.join();
      it = ws.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread exists, so wait_idle called right after spawn does not report idle
  // too early.
  ++shared_->active;
  std::shared_ptr<Shared> shared = shared_;
  ws.push_back({std::thread([shared, done, body = std::move(body)] {
                  try {
                    body();
                  } catch (...) {
                    // Nothing may leave a thread body.
                    ignore_exception("运行线程的异常");
                  }
                  std::lock_guard l(shared->mutex);
                  --shared->active;
                  done->store(true);
                  shared->cv.notify_all();
                }),
                done});
}

namespace {

// Changes the button state; the callback runs outside the lock.
template <class SharedT, class StateT>
void change_state(SharedT& shared, StateT state, bool only_if_generation, unsigned long long generation) {
  // The callback is copied under the lock and called after it is released, so it may call state()
  // without deadlocking. Nothing is called when the controller is closing, the generation is
  // outdated or the state stays the same.
  typename SharedT::Callback cb;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.closing) return;
    if (only_if_generation && shared.generation != generation) return;
    if (shared.state == state) return;
    shared.state = state;
    cb = shared.callback;
  }
  if (cb) cb(state);
}

}  // namespace

void RobotController::set_state(State state, bool only_if_generation, unsigned long long generation) {
  change_state(*shared_, state, only_if_generation, generation);
}

RobotController::State RobotController::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

void RobotController::set_state_callback(StateCallback callback) {
  std::lock_guard lock(shared_->mutex);
  shared_->callback = std::move(callback);
}

bool RobotController::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // Counts every spawned thread, including test runs and those still waiting for their turn.
  // Returns true at once when none is alive and false when the time runs out.
  return shared_->cv.wait_for(lock, timeout, [this] { return shared_->active == 0; });
}

// The button shows "stopped" as soon as a stop is requested, while the run may still be finishing
// a step. A press in that time finds the stop event set and is refused; a run in progress without
// a stop request, such as a single run, is stopped instead.
RobotController::Toggle RobotController::toggle_robot(const std::vector<TaskRef>& ticked) {
  if (state() == State::running) {
    stop_robot();
    return Toggle::stopped;
  }
  if (app_.is_running()) {
    if (!app_.stop_event().is_set()) {
      stop_robot();
      return Toggle::stopped;
    }
    app_.write_log("⚠️ 上一次运行仍在结束当前步骤，请稍后再启动。");
    return Toggle::refused;
  }
  if (ticked.empty()) return Toggle::nothing;
  if (app_.shutting_down()) return Toggle::refused;
  const RunFlag::Claim claim = app_.run_flag().try_claim();
  if (claim == 0) {
    app_.write_log("⚠️ 机器人正在运行其他任务，请稍后再启动。");
    return Toggle::refused;
  }
  start_loop_claimed(ticked, claim, rpa_engine::Trigger::loop);
  return Toggle::started;
}

bool RobotController::start_loop(const std::vector<TaskRef>& tasks, rpa_engine::Trigger trigger) {
  if (tasks.empty()) return false;
  const RunFlag::Claim claim = app_.run_flag().try_claim();
  if (claim == 0) return false;
  return start_loop_claimed(tasks, claim, trigger);
}

bool RobotController::start_loop_claimed(const std::vector<TaskRef>& tasks, unsigned long long claim,
                                         rpa_engine::Trigger trigger) {
  if (!app_.begin_run()) {
    // The claim must be given back on this path, or later starts would find the flag taken.
    app_.run_flag().release(claim);
    return false;
  }
  unsigned long long generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // Lets a late "stopped" be told apart: if loop 1 posts it after loop 2 has started, generation
    // 1 no longer matches 2 and the button keeps showing the running loop.
    generation = ++shared_->generation;
  }
  // Set before the thread starts, so that the "stopped" posted at its end finds the running state
  // to replace.
  set_state(State::running, false, 0);
  app_.iconify();
  std::weak_ptr<Shared> weak = shared_;
  AppContext& app = app_;
  std::shared_ptr<const Engine> engine = engine_;
  spawn([&app, engine, tasks, claim, generation, weak, trigger] {
    robot_backend(*engine, app, tasks, false, trigger);
    app.run_flag().release(claim);
    // A loop that ended by itself (an error path, a remote stop) shows "stopped".
    app.after(0, [weak, generation] {
      if (auto alive = weak.lock()) change_state(*alive, State::stopped, true, generation);
    });
  });
  return true;
}

// Only requests the stop and does not wait for the thread. The claim stays with the run until its
// backend returns.
void RobotController::stop_robot() {
  if (state() != State::running && !app_.is_running()) return;
  app_.stop_event().set();
  set_state(State::stopped, false, 0);
  app_.deiconify();
}

// Leaves the button state alone, so state() does not report a single run as running; toggle_robot
// finds it through the application's own running flag.
bool RobotController::start_single_run(const std::vector<TaskRef>& tasks, rpa_engine::Trigger trigger) {
  if (tasks.empty()) return false;
  const RunFlag::Claim claim = app_.run_flag().try_claim();
  if (claim == 0) return false;
  if (!app_.begin_run()) {
    app_.run_flag().release(claim);
    return false;
  }
  app_.iconify();
  AppContext& app = app_;
  std::shared_ptr<const Engine> engine = engine_;
  spawn([&app, engine, tasks, claim, trigger] {
    robot_backend(*engine, app, tasks, true, trigger);
    app.run_flag().release(claim);
  });
  return true;
}

// Returns at once; the spawned thread waits for the run flag, so the request is queued instead of
// refused.
void RobotController::start_single_run_when_idle(const std::vector<TaskRef>& tasks) {
  if (tasks.empty()) return;
  AppContext& app = app_;
  std::shared_ptr<const Engine> engine = engine_;
  std::shared_ptr<Shared> shared = shared_;
  spawn([&app, engine, tasks, shared] {
    RunFlag::Claim claim = 0;
    for (;;) {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->closing) return;
      }
      if (app.shutting_down()) return;
      claim = app.run_flag().try_claim();
      if (claim != 0) break;
      // The wait is limited to 200 ms so that closing and shutdown are checked again even while
      // another run keeps the flag.
      app.run_flag().wait_idle(std::chrono::milliseconds(200));
    }
    {
      // Under the lock the destructor sets `closing` with, so that its stop comes after this.
      std::lock_guard lock(shared->mutex);
      if (shared->closing || !app.begin_run()) {
        app.run_flag().release(claim);
        return;
      }
    }
    // This thread is not the user-interface thread, so the window call is posted.
    app.after(0, [&app] { app.iconify(); });
    robot_backend(*engine, app, tasks, true, rpa_engine::Trigger::remote);
    app.run_flag().release(claim);
  });
}

// Runs on the calling thread without spawn, so wait_idle does not count it and the destructor does
// not join it.
bool RobotController::run_task_once_for_test(const Json& task, rpa_engine::Trigger trigger, const RunLimits& limits) {
  return rpa_engine::run_task_once_for_test(*engine_, app_, task, trigger, limits);
}

void RobotController::start_test_run(const Json& task) {
  AppContext& app = app_;
  std::shared_ptr<const Engine> engine = engine_;
  // The task is copied into the thread body, so the caller's object need not outlive this call.
  spawn([&app, engine, task] { rpa_engine::run_task_once_for_test(*engine, app, task); });
}

}  // namespace zelvo::rpa_engine
