// The background pool: its bound, results that reach the user-interface queue only while
// their receiver lives, and a shutdown that waits no longer than its limit. The
// user-interface thread is a TimerThread, as in the headless programs.
#include "core/config_store.hpp"
#include "app/headless_app.hpp"
#include "core/settings.hpp"
#include "core/timer_thread.hpp"
#include "core/work_pool.hpp"
#include "platform/files.hpp"
#include "core/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A latch the test opens; jobs wait on it.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
};

struct Ui {
  TimerThread thread;
  WorkPool::UiQueue queue() {
    return [this](std::function<void()> fn) { thread.post(0, std::move(fn)); };
  }
};

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

TEST(WorkPool, RunsEveryJobOnNoMoreThreadsThanItsBound) {
  Ui ui;
  WorkPool pool({.threads = 3}, ui.queue());
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pool.run("job", [&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return done == 40; }));
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(pool.started_threads(), 3u);
  EXPECT_TRUE(pool.shutdown(1s).clean());
}

TEST(WorkPool, AFullQueueRefusesAJobAndDestroysIt) {
  Ui ui;
  WorkPool pool({.threads = 1, .max_queued = 2}, ui.queue());
  Gate gate;
  ASSERT_TRUE(pool.run("blocker", [f = gate.future] { f.wait(); }));
  ASSERT_TRUE(eventually([&] { return pool.started_threads() == 1; }));
  std::this_thread::sleep_for(20ms);  // the blocker has left the queue
  EXPECT_TRUE(pool.run("a", [] {}));
  EXPECT_TRUE(pool.run("b", [] {}));
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(pool.run("c", [held] {}));
  EXPECT_EQ(held.use_count(), 1);  // the refused job is gone, not kept somewhere
  gate.open();
  EXPECT_TRUE(pool.shutdown(2s).clean());
}

TEST(WorkPool, AResultReachesTheUiThreadWhileItsReceiverLives) {
  Ui ui;
  WorkPool pool({.threads = 2}, ui.queue());
  std::promise<std::pair<int, bool>> got;
  Receiver receiver;
  ASSERT_TRUE(pool.run_then(
      "answer", receiver.token(), [] { return 42; },
      [&](int v) { got.set_value({v, ui.thread.on_this_thread()}); }));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(42, true));
}

TEST(WorkPool, AResultForAnEndedReceiverIsDropped) {
  Ui ui;
  WorkPool pool({.threads = 1}, ui.queue());
  Gate gate;
  std::atomic<bool> delivered{false};
  std::atomic<bool> worked{false};
  {
    // The view asks, then closes while the call runs.
    auto view = std::make_unique<Receiver>();
    ASSERT_TRUE(pool.run_then(
        "call", view->token(),
        [f = gate.future, &worked] {
          f.wait();
          worked = true;
          return std::string("reply");
        },
        [&](const std::string&) { delivered = true; }));
    ui.thread.post(0, [&view] { view.reset(); });  // the view ends on the UI thread
    ui.thread.drain();
  }
  gate.open();
  ASSERT_TRUE(eventually([&] { return worked.load(); }));
  EXPECT_TRUE(pool.shutdown(2s).clean());
  ui.thread.drain();
  EXPECT_FALSE(delivered);
}

TEST(WorkPool, ShutdownWaitsNoLongerThanItsLimitAndNamesWhatItGaveUpOn) {
  Ui ui;
  auto pool = std::make_unique<WorkPool>(WorkPool::Options{.threads = 1}, ui.queue());
  Gate gate;
  std::atomic<bool> delivered{false};
  // The job owns what it uses: it outlives the pool.
  auto owned = std::make_shared<std::string>("still here");
  ASSERT_TRUE(pool->run_then(
      "团队服务调用", [f = gate.future, owned] {
        f.wait();
        return *owned;
      },
      [&](const std::string&) { delivered = true; }));
  ASSERT_TRUE(pool->run("queued", [] {}));
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  const auto report = pool->shutdown(200ms);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_THAT(report.abandoned, ::testing::ElementsAre("团队服务调用"));
  EXPECT_THAT(report.dropped, ::testing::ElementsAre("queued"));
  EXPECT_EQ(report.summary(), "⚠️ 退出时放弃的后台任务: 仍在运行 团队服务调用; 未开始 queued");
  EXPECT_FALSE(pool->run("late", [] {}));
  pool.reset();  // the owner goes while the abandoned job still runs
  std::weak_ptr<std::string> watch = owned;
  owned.reset();
  gate.open();
  // The abandoned job ends by itself, delivers nothing and releases what it held.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  ui.thread.drain();
  EXPECT_FALSE(delivered);
}

TEST(WorkPool, ShutdownOfAnIdlePoolJoinsAtOnce) {
  Ui ui;
  WorkPool pool({.threads = 4}, ui.queue());
  for (int i = 0; i < 8; ++i) pool.run("quick", [] {});
  ASSERT_TRUE(eventually([&] { return pool.started_threads() > 0; }));
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  const auto report = pool.shutdown(10s);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(report.clean());
  EXPECT_EQ(report.summary(), "");
  EXPECT_TRUE(pool.shutdown(10s).clean());  // a second call does nothing
}

TEST(WorkPool, ADroppedJobReleasesWhatItHolds) {
  // A caller counts its jobs with a guard held by the job: it must see the count fall
  // for jobs that never start, or its own wait would never end.
  Ui ui;
  WorkPool pool({.threads = 1}, ui.queue());
  Gate gate;
  ASSERT_TRUE(pool.run("blocker", [f = gate.future] { f.wait(); }));
  std::this_thread::sleep_for(20ms);
  auto guard = std::make_shared<int>(0);
  ASSERT_TRUE(pool.run("never", [guard] {}));
  std::weak_ptr<int> watch = guard;
  guard.reset();
  EXPECT_FALSE(watch.expired());
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.open();
  });
  const auto report = pool.shutdown(5s);
  opener.join();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(report.clean());
  EXPECT_THAT(report.dropped, ::testing::ElementsAre("never"));
}

TEST(WorkPool, AJobThatThrowsIsLoggedAndThePoolGoesOn) {
  Ui ui;
  std::mutex m;
  std::vector<std::string> lines;
  WorkPool pool({.threads = 1}, ui.queue(), [&](const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  });
  std::atomic<bool> after{false};
  pool.run("坏任务", [] { throw std::runtime_error("boom"); });
  pool.run("next", [&] { after = true; });
  ASSERT_TRUE(eventually([&] { return after.load(); }));
  std::lock_guard lock(m);
  EXPECT_THAT(lines, ::testing::ElementsAre("⚠️ 后台任务异常 (坏任务): boom"));
}

TEST(WorkPool, ShutdownFromOneOfItsOwnJobsDoesNotWaitForItself) {
  Ui ui;
  WorkPool pool({.threads = 2}, ui.queue());
  std::promise<std::pair<bool, std::chrono::nanoseconds>> out;
  pool.run("quit", [&] {
    const auto start = Clock::now();
    const auto report = pool.shutdown(3s);
    out.set_value({report.clean(), Clock::now() - start});
  });
  auto f = out.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const auto [clean, took] = f.get();
  EXPECT_TRUE(clean);
  EXPECT_LT(took, 2s);
}

// The application: its shutdown ends the pool within ZELVO_SHUTDOWN_WAIT_MS and logs what
// it gave up on; a result of a job that ends later is not delivered.
TEST(WorkPool, TheApplicationsShutdownKeepsItsLimit) {
  ::setenv("ZELVO_SHUTDOWN_WAIT_MS", "300", 1);
  reload_settings();
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  Gate gate;
  std::atomic<bool> delivered{false};
  {
    HeadlessApp app(store, {.echo = false, .capture = true});
    ASSERT_TRUE(app.work_pool().run_then(
        "AI 请求", [f = gate.future] {
          f.wait();
          return 1;
        },
        [&](int) { delivered = true; }));
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    app.shutdown();
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_TRUE(app.wait_for_log("⚠️ 退出时放弃的后台任务: 仍在运行 AI 请求", 1s));
  }
  gate.open();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(delivered);
  ::unsetenv("ZELVO_SHUTDOWN_WAIT_MS");
  reload_settings();
}

}  // namespace
}  // namespace zelvo
