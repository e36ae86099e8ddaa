/*
 * Checks how runs are claimed, stopped and shut down, how log text is kept, and how a yes/no
 * question gets its answer. The app tests build a HeadlessApp over a ConfigStore in a temporary
 * directory, with capture on so that log_lines() can be read back. Work posted to the app runs
 * elsewhere, so the tests call drain_ui() before they look at its effect. Shutdown is final: it
 * sets the stop event, refuses new runs, drops posted calls and makes confirm() answer no.
 */
#include "app/headless_app.hpp"
#include "platform/files.hpp"
#include "core/run_flag.hpp"
#include "core/timer_thread.hpp"

#include "core/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

using namespace zelvo;

// Sixteen threads race for one flag. A claim is a number that names its owner, and 0 means that
// the flag was already taken.
TEST(RunFlag, OnlyOneClaimAndOnlyItsOwnerReleases) {
  RunFlag flag;
  std::atomic<int> winners{0};
  std::vector<std::thread> racers;
  // One slot for each thread, sized beforehand, so the threads write without a lock and the vector
  // does not move under them.
  std::vector<RunFlag::Claim> claims(16);
  for (int i = 0; i < 16; ++i)
    racers.emplace_back([&, i] {
      claims[i] = flag.try_claim();
      if (claims[i] != 0) ++winners;
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(winners.load(), 1);
  const RunFlag::Claim owner = flag.owner();
  // owner + 1 stands for a claim that is not the current one. The refused release must leave the
  // run in progress.
  EXPECT_FALSE(flag.release(owner + 1));
  EXPECT_TRUE(flag.is_running());
  EXPECT_TRUE(flag.release(owner));
  EXPECT_FALSE(flag.is_running());
  // A stale claim cannot release a later run.
  const auto next = flag.try_claim();
  // The first owner's claim has been released, so it must not match the claim of the run that
  // followed.
  EXPECT_FALSE(flag.release(owner));
  EXPECT_TRUE(flag.is_running());
  EXPECT_TRUE(flag.release(next));
}

// The setter fires after about 20 ms, and the wait must return true soon after that instead of
// using up its long limit.
TEST(StopEvent, WakesAWaiterAtOnce) {
  StopEvent ev;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev.set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ev.wait_for(1800.0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  setter.join();
  // Without clear() the event would still be set, and the two waits below would return true
  // whatever limit they were given.
  ev.clear();
  // A limit that is not a number, or is negative, must end the wait with false instead of
  // blocking.
  EXPECT_FALSE(ev.wait_for(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(ev.wait_for(-1));
}

TEST(HeadlessApp, LogLinesKeepEachThreadsOrderAndFormat) {
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  HeadlessApp app(store, {.echo = false, .capture = true});
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // A message looks like "t2 17": the thread's digit, a space and that thread's own counter.
      for (int i = 0; i < 200; ++i) app.write_log("t" + std::to_string(t) + " " + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  const auto lines = app.log_lines();
  // Four threads with 200 lines each make 800, so no line is lost or doubled.
  ASSERT_EQ(lines.size(), 800u);
  // Starts at -1 so that the first line expected of each thread is number 0. Lines of different
  // threads may mix freely; just the order within one thread is checked.
  std::vector<int> last(4, -1);
  for (const auto& l : lines) {
    // For "t2 17", l[1] is the 2 and substr(3) is "17". This holds while thread numbers have a
    // single digit.
    const int t = l[1] - '0';
    const int i = std::stoi(l.substr(3));
    EXPECT_EQ(i, last[t] + 1);
    last[t] = i;
  }
  EXPECT_TRUE(std::regex_match(format_log_line("消息"), std::regex(R"(\[\d\d:\d\d:\d\d\] 消息)")));
}

TEST(HeadlessApp, ALineBreakInsideAMessageStaysInItsEntry) {
  // A CR LF pair counts as one break, while two line feeds give two marks. U+2028 and U+2029 are
  // breaks as well, but the nearby U+2027 and U+202F stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb", "a⏎b"},         {"a\r\nb", "a⏎b"},        {"a\rb", "a⏎b"},
      {"a\n\nb", "a⏎⏎b"},      {"值\u2028二\u2029三", "值⏎二⏎三"}, {"末尾\n", "末尾⏎"},
      {"✅ 没有换行", "✅ 没有换行"}, {"a\u2027b\u202Fc", "a\u2027b\u202Fc"},
  };
  for (const auto& [msg, shown] : cases) EXPECT_EQ(log_entry_text(msg), shown) << msg;
  EXPECT_TRUE(std::regex_match(format_log_line("a\nb"), std::regex(R"(\[\d\d:\d\d:\d\d\] a⏎b)")));
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  HeadlessApp app(store, {.echo = false, .capture = true});
  app.write_log("    🌟 数据结算 -> [v] = [一\n二...]");
  // Captured lines hold the message without a time stamp, and the leading spaces are kept.
  EXPECT_EQ(app.log_lines(), std::vector<std::string>{"    🌟 数据结算 -> [v] = [一⏎二...]"});
}

TEST(HeadlessApp, StopRequestActsOnlyWhileARunIsInProgress) {
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  HeadlessApp app(store, {.echo = false, .capture = true});
  // No run has been claimed yet, so this request must leave the stop event alone.
  app.request_stop();
  app.drain_ui();
  EXPECT_FALSE(app.stop_event().is_set());
  const auto claim = app.run_flag().try_claim();
  app.request_stop();
  app.drain_ui();
  EXPECT_TRUE(app.stop_event().is_set());
  // Two requests were made, but the window was called up once.
  EXPECT_EQ(app.window_calls(), std::vector<std::string>{"deiconify"});
  app.run_flag().release(claim);
}

TEST(HeadlessApp, AStopBelongsToOneRunAndAShutdownStaysSet) {
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  HeadlessApp app(store, {.echo = false, .capture = true});
  // Stands for a stop left over from an earlier run.
  app.stop_event().set();
  EXPECT_TRUE(app.begin_run());  // the next run starts unstopped
  EXPECT_FALSE(app.stop_event().is_set());
  EXPECT_FALSE(app.shutting_down());

  std::vector<int> order;
  app.on_shutdown([&] { order.push_back(1); });
  app.on_shutdown([&] { order.push_back(2); });
  app.shutdown();
  // The second shutdown must not run the hooks again.
  app.shutdown();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));  // once each, newest first
  EXPECT_TRUE(app.shutdown_event().is_set());
  EXPECT_TRUE(app.stop_event().is_set());  // the run in progress is stopped too
  EXPECT_FALSE(app.begin_run());           // and no run undoes it
  EXPECT_TRUE(app.stop_event().is_set());
  EXPECT_TRUE(app.shutting_down());
  app.on_shutdown([&] { order.push_back(3); });  // late hooks run at once
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

TEST(HeadlessApp, ShutdownEndsThePostedCalls) {
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  HeadlessApp app(store, {.echo = false, .capture = true});
  std::atomic<int> ran{0};
  app.after(0, [&] { ++ran; });
  app.drain_ui();
  EXPECT_EQ(ran, 1);
  // Still pending when shutdown() comes, so it has to be dropped and not run early.
  app.after(150, [&] { ++ran; });  // due after the shutdown
  app.shutdown();
  app.after(0, [&] { ++ran; });
  app.drain_ui();  // returns at once: nothing runs any more
  // Sleeps past the 150 ms at which the dropped call was due, so a call that had survived would be
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ran, 1);
}

TEST(TimerThread, StopDropsWhatIsPendingAndReleasesItsCaptures) {
  auto token = std::make_shared<int>(7);
  TimerThread timer;
  std::atomic<bool> ran{false};
  // The posted call holds a copy of token, which brings the count to 2. Its delay is far longer
  // than the test, so stop() finds it still pending.
  timer.post(60000, [token, &ran] { ran = true; });
  EXPECT_EQ(token.use_count(), 2);
  timer.stop();
  EXPECT_TRUE(timer.stopped());
  EXPECT_EQ(token.use_count(), 1);  // the dropped call let go of what it held
  timer.post(0, [&ran] { ran = true; });
  // Must return although the timer has stopped, and the call posted just before must not have run.
  timer.drain();
  EXPECT_FALSE(ran);
}

TEST(Confirm, AnswersTimeOutAndShutdownAreNo) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  ConfigStore store(Paths::make(dir.path(), {}), platform::atomic_write_file);
  HeadlessApp app(store, {.echo = false, .capture = true});
  // Without an asker the answer is no.
  EXPECT_FALSE(app.confirm("t", "nobody set an asker"));
  app.set_confirm_asker(fixed_confirm_answer(true));
  EXPECT_TRUE(app.confirm("t", "x"));
  app.set_confirm_asker(fixed_confirm_answer(false));
  EXPECT_FALSE(app.confirm("t", "x"));

  // An asker that answers from another thread, after the question was asked.
  std::vector<std::thread> answerers;
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  // Makes an asker that notes the question and returns at once; a new thread answers after the
  // delay. The thread gets its own copy of the answer callback, because it calls it after the
  // asker has returned, and possibly after confirm() has too.
  auto answer_after = [&](std::chrono::milliseconds delay, bool yes) {
    return [&, delay, yes](const std::string& title, const std::string& text, std::chrono::milliseconds timeout,
                           std::function<void(bool)> answer) {
      {
        std::lock_guard lock(seen_mutex);
        seen.push_back(title + "|" + text + "|" + std::to_string(timeout.count()));
      }
      answerers.emplace_back([delay, yes, answer] {
        std::this_thread::sleep_for(delay);
        answer(yes);
        answer(!yes);  // a second answer changes nothing
      });
    };
  };
  app.set_confirm_asker(answer_after(50ms, true));
  EXPECT_TRUE(app.confirm("标题", "问题", 5s));
  EXPECT_EQ(seen.back(), "标题|问题|5000");
  app.set_confirm_asker(answer_after(50ms, false));
  EXPECT_FALSE(app.confirm("t", "x", 5s));

  // Nobody answers in time: no, and the late yes is ignored.
  app.set_confirm_asker(answer_after(600ms, true));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app.confirm("t", "x", 200ms));
  // The yes comes after 600 ms. A return before 550 ms therefore has to come from the 200 ms
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);

  // A shutdown ends a question that is still open.
  app.set_confirm_asker([](const std::string&, const std::string&, std::chrono::milliseconds,
                           std::function<void(bool)>) {});
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    app.shutdown();
  });
  // The asker above drops its callback, so just the shutdown after 100 ms can end this question
  // before its 10 s limit.
  EXPECT_FALSE(app.confirm("t", "x", 10s));
  closer.join();
  // One of these threads may still be waiting to give its late yes. They are joined before the
  // function ends, since a running std::thread must not be destroyed.
  for (auto& t : answerers) t.join();
  app.set_confirm_asker(fixed_confirm_answer(true));
  EXPECT_FALSE(app.confirm("t", "x"));  // nothing is asked once the application is ending
  EXPECT_EQ(kConfirmTimeout, 60s);
}
