#pragma once
// The application's one pool of worker threads for background work: service calls of the
// views and dialogs, chat requests, the update download, the browser status probe.
// At most `threads` workers (started when first needed) and `max_queued` waiting jobs.
// A job's result goes to the user-interface queue and is dropped when its receiver has
// ended or the pool has shut down. Shutdown drops the jobs not started, waits for the
// running ones at most its limit and names those it gave up on.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelvo {

// The lifetime of a result's receiver (a view, a dialog, a pipeline): results posted for it
// are dropped once it has ended. The receiver ends it (or destroys it) on the user-interface
// thread, where results are delivered, so a result never reaches a receiver that is gone.
class Receiver {
 public:
  Receiver() : alive_(std::make_shared<char>()) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  void end() { alive_.reset(); }
  std::weak_ptr<const void> token() const { return alive_; }

 private:
  std::shared_ptr<char> alive_;
};

// What a caller tells the user when the pool takes no more work.
inline constexpr const char* kWorkPoolBusy = "后台任务过多，请稍后再试";

class WorkPool {
 public:
  // Posts a callable to the user-interface thread (AppContext::after(0, …)).
  using UiQueue = std::function<void(std::function<void()>)>;
  // Where the pool reports a job that threw.
  using Log = std::function<void(const std::string&)>;
  // Hands a result callable to the user-interface queue; false once the pool has shut down.
  using Deliver = std::function<bool(std::function<void()>)>;

  struct Options {
    std::size_t threads = 4;
    std::size_t max_queued = 256;
    std::chrono::milliseconds shutdown_limit{3000};  // what the destructor waits at most
  };
  // The options of the settings (ZELVO_WORK_THREADS, ZELVO_SHUTDOWN_WAIT_MS).
  static Options from_settings();

  struct ShutdownReport {
    std::vector<std::string> dropped;    // queued, never started
    std::vector<std::string> abandoned;  // still running when the limit passed
    bool clean() const { return abandoned.empty(); }
    // "" when nothing was given up on, else one line naming the jobs.
    std::string summary() const;
  };

  WorkPool(Options options, UiQueue ui, Log log = {});
  ~WorkPool();  // shutdown(options.shutdown_limit) unless done already
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; false (the job is destroyed, not run) once shut down or when max_queued
  // jobs wait already. `what` names the job in the shutdown report. A job owns what it
  // uses: a job given up on at shutdown runs on after the pool's owner has gone.
  bool run(std::string what, std::function<void()> job);
  // As run(), and the job may hand callables to the user-interface queue.
  bool run_delivering(std::string what, std::function<void(const Deliver&)> job);

  // Runs `work` on a worker and then `done(result)` on the user-interface thread, unless
  // the receiver has ended by then or the pool has shut down. An exception from `work` is
  // logged and nothing is delivered.
  template <class Work, class Done>
  bool run_then(std::string what, std::weak_ptr<const void> receiver, Work work, Done done) {
    return run_guarded(std::move(what), std::move(receiver), true, std::move(work), std::move(done));
  }
  // As above for a receiver that checks its own lifetime in `done` (the gui adaptor).
  template <class Work, class Done>
  bool run_then(std::string what, Work work, Done done) {
    return run_guarded(std::move(what), {}, false, std::move(work), std::move(done));
  }

  // Stops taking jobs, drops the queued ones, stops delivering results, then waits at most
  // `limit` for the running jobs. Later calls return an empty report. Called on a worker,
  // it does not wait for that worker's own job.
  ShutdownReport shutdown(std::chrono::milliseconds limit);
  // Workers started so far (never more than Options::threads).
  std::size_t started_threads() const;

 private:
  template <class Work, class Done>
  bool run_guarded(std::string what, std::weak_ptr<const void> receiver, bool guarded, Work work, Done done) {
    using R = std::decay_t<std::invoke_result_t<Work&>>;
    return run_delivering(
        std::move(what), [receiver = std::move(receiver), guarded, work = std::move(work),
                          done = std::move(done)](const Deliver& deliver) mutable {
          auto result = std::make_shared<R>(work());
          deliver([receiver, guarded, done, result] {
            if (guarded && receiver.expired()) return;
            done(std::move(*result));
          });
        });
  }

  struct State;
  std::shared_ptr<State> state_;
  Options options_;
};

}  // namespace zelvo
