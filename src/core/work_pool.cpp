#include "core/work_pool.hpp"

#include "core/settings.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace zelvo {

namespace {

struct Job {
  std::string what;
  std::function<void(const WorkPool::Deliver&)> fn;
};

}  // namespace

struct WorkPool::State {
  explicit State(UiQueue q, Log l) : ui(std::move(q)), log(std::move(l)) {}

  struct Worker {
    std::thread thread;
    std::thread::id id;
    std::string current;  // the running job's name, empty while idle
    bool exited = false;
  };

  std::mutex mutex;
  std::condition_variable work_cv;  // jobs queued, or closing
  std::condition_variable idle_cv;  // a job ended
  std::deque<Job> queue;
  std::list<Worker> workers;  // stable addresses: each worker keeps a pointer to its entry
  std::size_t idle = 0;
  bool closed = false;

  // Delivery has its own lock: shutdown takes it to know that no worker is inside ui().
  std::mutex deliver_mutex;
  bool delivering = true;
  UiQueue ui;
  Log log;

  bool deliver(std::function<void()> fn) {
    std::lock_guard lock(deliver_mutex);
    if (!delivering || !ui) return false;
    ui(std::move(fn));
    return true;
  }

  // Like results, reports stop at shutdown: the log's owner may be gone after it.
  void report(const std::string& line) {
    std::lock_guard lock(deliver_mutex);
    if (!delivering || !log) return;
    try {
      log(line);
    } catch (const std::exception&) {
      // A failing log sink has nowhere left to report to.
    }
  }

  void loop(const std::shared_ptr<State>& self, Worker* me) {
    const Deliver deliver = [weak = std::weak_ptr<State>(self)](std::function<void()> fn) {
      auto s = weak.lock();
      return s && s->deliver(std::move(fn));
    };
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      work_cv.wait(lock, [this] { return closed || !queue.empty(); });
      --idle;
      if (closed) break;
      Job job = std::move(queue.front());
      queue.pop_front();
      me->current = job.what;
      lock.unlock();
      try {
        job.fn(deliver);
      } catch (const std::exception& e) {
        report("⚠️ 后台任务异常 (" + job.what + "): " + e.what());
      } catch (...) {
        report("⚠️ 后台任务异常 (" + job.what + "): 未知错误");
      }
      job.fn = nullptr;  // what the job holds goes before the worker reports itself idle
      lock.lock();
      me->current.clear();
      idle_cv.notify_all();
    }
    me->exited = true;
    idle_cv.notify_all();
  }
};

WorkPool::Options WorkPool::from_settings() {
  const auto s = settings();
  Options o;
  o.threads = static_cast<std::size_t>(s->work_threads);
  o.shutdown_limit = std::chrono::milliseconds(s->shutdown_wait_ms);
  return o;
}

std::string WorkPool::ShutdownReport::summary() const {
  if (abandoned.empty() && dropped.empty()) return "";
  auto join = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "、") + n;
    return out;
  };
  std::string line = "⚠️ 退出时放弃的后台任务:";
  if (!abandoned.empty()) line += " 仍在运行 " + join(abandoned) + ";";
  if (!dropped.empty()) line += " 未开始 " + join(dropped) + ";";
  line.pop_back();
  return line;
}

WorkPool::WorkPool(Options options, UiQueue ui, Log log)
    : state_(std::make_shared<State>(std::move(ui), std::move(log))), options_(options) {
  options_.threads = std::max<std::size_t>(options_.threads, 1);
}

WorkPool::~WorkPool() { shutdown(options_.shutdown_limit); }

bool WorkPool::run(std::string what, std::function<void()> job) {
  if (!job) return false;
  return run_delivering(std::move(what), [job = std::move(job)](const Deliver&) { job(); });
}

bool WorkPool::run_delivering(std::string what, std::function<void(const Deliver&)> job) {
  if (!job) return false;
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed || s.queue.size() >= options_.max_queued) {
    lock.unlock();
    job = nullptr;  // destroyed outside the lock: what it holds may take locks of its own
    return false;
  }
  s.queue.push_back({std::move(what), std::move(job)});
  // One more worker when nobody idle can take the job and the bound allows it.
  if (s.idle < s.queue.size() && s.workers.size() < options_.threads) {
    auto& w = s.workers.emplace_back();
    try {
      w.thread = std::thread([self = state_, me = &w] { self->loop(self, me); });
      w.id = w.thread.get_id();
    } catch (const std::system_error&) {
      s.workers.pop_back();
      if (s.workers.empty()) {
        Job lost = std::move(s.queue.back());
        s.queue.pop_back();
        lock.unlock();
        return false;
      }
    }
  }
  s.work_cv.notify_one();
  return true;
}

WorkPool::ShutdownReport WorkPool::shutdown(std::chrono::milliseconds limit) {
  State& s = *state_;
  ShutdownReport report;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return report;
    s.closed = true;
    dropped.swap(s.queue);
  }
  s.work_cv.notify_all();
  {
    // From here on no result reaches the user-interface queue.
    std::lock_guard lock(s.deliver_mutex);
    s.delivering = false;
  }
  for (auto& job : dropped) report.dropped.push_back(job.what);
  dropped.clear();

  const auto self = std::this_thread::get_id();
  std::list<State::Worker> finished;
  std::unique_lock lock(s.mutex);
  auto all_done = [&] {
    return std::all_of(s.workers.begin(), s.workers.end(),
                       [&](const State::Worker& w) { return w.exited || w.id == self; });
  };
  s.idle_cv.wait_for(lock, limit, all_done);
  for (auto it = s.workers.begin(); it != s.workers.end();) {
    auto next = std::next(it);
    if (it->exited) {
      finished.splice(finished.end(), s.workers, it);
    } else {
      // Still running: it keeps the pool's state alive and ends once its job returns;
      // waiting for it would hold up the application's end without a limit. The calling
      // worker itself cannot be joined from here either.
      if (it->id != self) report.abandoned.push_back(it->current);
      it->thread.detach();
    }
    it = next;
  }
  lock.unlock();
  for (auto& w : finished) w.thread.join();
  return report;
}

std::size_t WorkPool::started_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers.size();
}

}  // namespace zelvo
