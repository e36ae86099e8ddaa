// The DevTools message protocol of cdp::Connection: command ids, answers against events,
// broken answers, the connection ending under a waiting call.
//
// The peer here is a scripted transport, a stand-in for the browser for these protocol
// cases only: Chromium cannot be made to drop its socket mid-call or to send a broken
// answer on demand. Everything a page does runs against the real Chromium in
// cdp_browser_test.
#include "cdp/connection.hpp"
#include "cdp/error.hpp"
#include "core/json.hpp"
#include "net/transport.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace zelvo::cdp {
namespace {

using namespace std::chrono_literals;

// Answers each command with the messages `script` returns, on a thread of its own as a
// socket would; push() delivers a message unasked, end() drops the connection.
class ScriptedBrowser : public net::Transport {
 public:
  using Script = std::function<std::vector<std::string>(const Json& command)>;

  // A null script is allowed: loop() tests it before it handles a command, so such a browser
  // accepts commands and leaves them unanswered.
  explicit ScriptedBrowser(Script script) : script_(std::move(script)) {}
  // Ends the connection and waits for the thread, since loop() uses the members until it returns.
  // The thread is not joinable when start() was not called, hence the check.
  ~ScriptedBrowser() override {
    end("the test is over");
    if (thread_.joinable()) thread_.join();
  }

  // Both handlers are stored before the thread starts, so loop() may call them without holding
  // mu_.
  void start(MessageHandler on_message, CloseHandler on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    thread_ = std::thread([this] { loop(); });
  }
  // Records the command and queues it under one lock, so sent_ and jobs_ keep the same order. The
  // reply comes later from loop()'s thread and not from inside this call. After end() it returns
  // false and records nothing, which is why a refused command does not show up in sent().
  bool send(std::string text) override {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    sent_.push_back(parse_json(text));
    jobs_.push_back(Command{sent_.back()});
    cv_.notify_all();
    return true;
  }
  // Ignores the code and the reason, and returns without waiting: the close handler runs later, on
  // loop()'s thread.
  void close(int, std::string) override { end("closed by the client"); }
  bool is_open() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }

  // Does not look at ended_. A message queued behind the End job stays undelivered, because loop()
  // returns when it reaches End.
  void push(std::string message) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(message));
    cv_.notify_all();
  }
  // The first ending wins: a later call changes neither the reason nor the number of close
  // reports. End goes to the back of the queue, so messages and commands queued earlier are still
  // handled before the close is reported.
  void end(const std::string& error) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    jobs_.push_back(End{error});
    cv_.notify_all();
  }
  std::vector<Json> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int close_reports() const { return close_reports_; }

 private:
  // A command the client sent, to be passed to script_. A plain string in Job is instead a
  // finished message that goes to the client as it is.
  struct Command {
    Json command;
  };
  // The last job loop() takes; its error becomes the reason in CloseInfo.
  struct End {
    std::string error;
  };
  using Job = std::variant<std::string, Command, End>;

  // Takes one job at a time until End. The lock covers just the removal from the queue and is
  // released before any handler or the script runs, so these may call send(), close() or end()
  // without locking mu_ a second time on the same thread.
  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        // The predicate also covers jobs queued before the thread got here, whose notification
        // nobody was waiting for.
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (auto* text = std::get_if<std::string>(&job)) {
        on_message_(std::move(*text));
      } else if (auto* command = std::get_if<Command>(&job)) {
        if (script_)
          for (std::string& reply : script_(command->command)) on_message_(std::move(reply));
      } else {
        net::CloseInfo info;
        info.error = std::get<End>(job).error;
        // Counted before the handler runs, so a thread that the handler wakes already sees the new
        // count.
        ++close_reports_;
        on_close_(info);
        return;
      }
    }
  }

  Script script_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  // Guards jobs_, sent_ and ended_. The script and the handlers are set before the thread starts
  // and need no lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<Json> sent_;
  bool ended_ = false;
  // Atomic because loop() raises it on its own thread while the test reads it without mu_.
  std::atomic<int> close_reports_{0};
  std::thread thread_;
};

// Builds a successful answer. The id is copied from the command, since it is the id that ties an
// answer to its waiting call.
std::string answer(const Json& command, const Json& result) {
  return dump_compact(Json{{"id", command["id"]}, {"result", result}});
}

// Holds copies, because the handler gets references and the test reads the values later from
// another thread.
struct Event {
  std::string method;
  Json params;
  std::string session;
};

// Records the events the connection hands to its owner.
struct EventLog {
  std::mutex mu;
  std::vector<Event> events;
  // The returned handler keeps a pointer to this log, so the log must outlive the connection. The
  // tests declare the log first, which makes it the last to be destroyed.
  Connection::EventHandler handler() {
    return [this](const std::string& method, const Json& params, const std::string& session) {
      std::lock_guard lock(mu);
      events.push_back({method, params, session});
    };
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.method);
    return out;
  }
};

// A deadline for calls that should succeed. It is a point in time and not a duration, so it is
// computed afresh for each wait.
Clock::time_point soon() { return Clock::now() + 5s; }

TEST(ConnectionProtocol, PipelinedCommandsCarryTheirOwnIdsAndGetTheirOwnAnswers) {
  // The browser answers the second command first.
  std::mutex mu;
  // Filled on the browser's thread and captured by reference, so it is declared before the browser
  // and the connection that use it.
  std::vector<Json> held;
  // The first command is held without a reply. The second makes held.size() 2 and releases both
  // answers in reverse: {"v":2} first, then {"v":1}. If answers were matched by arrival order, the
  // two waits below would get each other's value.
  auto browser = std::make_shared<ScriptedBrowser>([&](const Json& c) -> std::vector<std::string> {
    std::lock_guard lock(mu);
    held.push_back(c);
    if (held.size() < 2) return {};
    return {answer(held[1], {{"v", held[1]["params"]["n"]}}), answer(held[0], {{"v", held[0]["params"]["n"]}})};
  });
  auto conn = Connection::over(browser, nullptr);
  auto first = conn->send("Runtime.evaluate", Json{{"n", 1}}, "S1");
  auto second = conn->send("Runtime.evaluate", Json{{"n", 2}});
  EXPECT_EQ(conn->wait(second, soon()), (Json{{"v", 2}}));
  EXPECT_EQ(conn->wait(first, soon()), (Json{{"v", 1}}));

  const std::vector<Json> sent = browser->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The ids differ even though one command has a session and the other has none, so an answer can
  // be matched by its id alone.
  EXPECT_NE(sent[0]["id"], sent[1]["id"]);
  EXPECT_EQ(sent[0]["sessionId"], "S1");
  EXPECT_FALSE(sent[1].contains("sessionId"));  // the browser target has no session
  EXPECT_EQ(sent[1]["method"], "Runtime.evaluate");
  // A command without parameters still sends an object.
  conn->post("Page.enable", nullptr);
  // post() returns nothing to wait for, so the test polls for up to 100 × 10 ms, about one second.
  // The script runs for this third command too and repeats the two old answers, which no call is
  // waiting for any more.
  for (int i = 0; i < 100 && browser->sent().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(browser->sent().size(), 3u);
  EXPECT_EQ(browser->sent()[2]["params"], Json::object());
  EXPECT_NE(browser->sent()[2]["id"], sent[1]["id"]);
}

TEST(ConnectionProtocol, EventsGoToTheHandlerAndAnswersToTheirCalls) {
  EventLog log;
  // The real answer comes last, behind two events and an answer with a foreign id. For a command
  // with id 1 the stray answer carries 1001. The checks below rely on both events having reached
  // the log by the time call() returns.
  auto browser = std::make_shared<ScriptedBrowser>([](const Json& c) -> std::vector<std::string> {
    return {
        R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F"}},"sessionId":"S1"})",
        dump_compact(Json{{"id", c["id"].get<long long>() + 1000}, {"result", {{"stray", true}}}}),  // nobody asked
        R"({"method":"Runtime.consoleAPICalled"})",  // no params
        answer(c, {{"done", true}}),
    };
  });
  auto conn = Connection::over(browser, log.handler());
  EXPECT_EQ(conn->call("Page.navigate", Json::object(), "S1", soon()), (Json{{"done", true}}));
  {
    // The log is filled on the browser's thread, so its events are read under its mutex.
    std::lock_guard lock(log.mu);
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[0].method, "Page.frameNavigated");
    EXPECT_EQ(log.events[0].params["frame"]["id"], "F");
    EXPECT_EQ(log.events[0].session, "S1");
    // An event without params is handed on with an empty object, and one without sessionId with an
    // empty session, so a handler needs no test for missing members.
    EXPECT_EQ(log.events[1].params, Json::object());
    EXPECT_EQ(log.events[1].session, "");
  }
  EXPECT_TRUE(conn->alive());
}

TEST(ConnectionProtocol, ErrorAnswersBecomeErrorsAndAGoneTargetATargetClosedError) {
  // target_closed selects the expected exception type, and message_part must occur in its text.
  // The cases cover a plain message, a message with data appended in brackets, a lost session, and
  // an error member that is not an object.
  struct Case {
    std::string error;  // the "error" member the browser sends
    bool target_closed;
    std::string message_part;
  };
  const Case cases[] = {
      {R"({"code":-32000,"message":"Cannot find context with specified id"})", false,
       "Cannot find context with specified id"},
      {R"({"code":-32602,"message":"Invalid parameters","data":"Failed to deserialize params.x"})", false,
       "Invalid parameters (Failed to deserialize params.x)"},
      {R"({"code":-32001,"message":"Session with given id not found."})", true, "the tab was closed"},
      {R"("just text")", false, "\"just text\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto browser = std::make_shared<ScriptedBrowser>([&](const Json& command) -> std::vector<std::string> {
      // The message is put together as text because c.error is already JSON. For "just text" the
      // quotes are part of the value and show up again in the expected message.
      return {"{\"id\":" + std::to_string(command["id"].get<long long>()) + ",\"error\":" + c.error + "}"};
    });
    auto conn = Connection::over(browser, nullptr);
    try {
      conn->call("DOM.describeNode", Json::object(), "S", soon());
      ADD_FAILURE() << "an error answer was taken as a result";
    } catch (const TargetClosedError& e) {
      EXPECT_TRUE(c.target_closed) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    } catch (const TimeoutError& e) {
      ADD_FAILURE() << e.what();
    } catch (const Error& e) {
      EXPECT_FALSE(c.target_closed) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // rfind with position 0 tests for a prefix: the text must begin with the name of the method
      // that failed.
      EXPECT_EQ(std::string(e.what()).rfind("DOM.describeNode: ", 0), 0u) << e.what();
    }
    // An error answer ends its call but leaves the connection up.
    EXPECT_TRUE(conn->alive());
  }
}

TEST(ConnectionProtocol, BrokenMessagesFailOnlyTheCallTheyAnswer) {
  struct Case {
    std::string what;
    std::string text;  // {id} stands for the command's id
    // True when the id can still be read from the start of the broken text, so that the call can
    // be failed right away. In the other cases nothing ties the message to the call, which then
    // runs into its deadline.
    bool fails_at_once;
  };
  const Case cases[] = {
      {"not JSON, id first", R"({"id":{id},"result":{"v":"\x41"}})", true},
      {"cut off", R"({"id":{id},"result":{"v":"ab)", true},
      {"not JSON, no id", R"({"result":{"v":"\x41"},"id":{id}})", false},
      {"an array", "[{id}]", false},
      {"an id that is text", R"({"id":"{id}","result":{}})", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto browser = std::make_shared<ScriptedBrowser>([&](const Json& command) -> std::vector<std::string> {
      std::string text = c.text;
      const std::string id = std::to_string(command["id"].get<long long>());
      // Puts the real id in place of the four characters {id}. With id 7 the array case becomes
      // [7]. The empty case has no placeholder and is sent unchanged.
      if (const auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, id);
      return {text};
    });
    auto conn = Connection::over(browser, nullptr);
    const auto started = Clock::now();
    try {
      // The deadline is short because four of the six cases wait it out in full.
      conn->call("Runtime.evaluate", Json::object(), "", Clock::now() + 600ms);
      ADD_FAILURE() << "a broken answer was accepted";
    } catch (const TimeoutError&) {
      EXPECT_FALSE(c.fails_at_once) << "the call waited out its time-out";
    } catch (const Error& e) {
      EXPECT_TRUE(c.fails_at_once) << e.what();
      EXPECT_NE(std::string(e.what()).find("cannot read the browser's answer"), std::string::npos) << e.what();
      // The bound lies below the 600 ms deadline, so an error that came with the time-out would
      // not pass as an immediate one.
      EXPECT_LT(Clock::now() - started, 500ms);
    }
    // The connection stays usable after any of them.
    EXPECT_TRUE(conn->alive());
  }
}

TEST(ConnectionProtocol, AnUnpairedSurrogateInAnAnswerIsRepaired) {
  auto browser = std::make_shared<ScriptedBrowser>([](const Json& c) -> std::vector<std::string> {
    return {"{\"id\":" + std::to_string(c["id"].get<long long>()) + R"(,"result":{"v":"a\ud83db"}})"};
  });
  auto conn = Connection::over(browser, nullptr);
  // The bytes EF BF BD are U+FFFD in UTF-8. The literal is split before the b because b is a hex
  // digit and would otherwise be read as part of the \xBD escape.
  EXPECT_EQ(conn->call("Runtime.evaluate", Json::object(), "", soon())["v"], "a\xEF\xBF\xBD" "b");
}

TEST(ConnectionProtocol, TheConnectionEndingFailsTheWaitingCallsAndEveryLaterOne) {
  EventLog log;
  auto browser = std::make_shared<ScriptedBrowser>(nullptr);  // never answers
  auto conn = Connection::over(browser, log.handler());
  auto pending = conn->send("Page.captureScreenshot", Json::object(), "S1");
  // The delay gives wait() time to block first, so the ending has to wake a call that is already
  // waiting.
  std::thread dropper([&] {
    std::this_thread::sleep_for(100ms);
    browser->end("Connection reset by peer");
  });
  const auto started = Clock::now();
  try {
    conn->wait(pending, Clock::now() + 10s);
    ADD_FAILURE() << "the call got an answer from a closed connection";
  } catch (const TargetClosedError& e) {
    EXPECT_NE(std::string(e.what()).find("browser connection lost (Connection reset by peer)"), std::string::npos)
        << e.what();
  }
  // Well under the 10 s deadline, which shows that the call was ended by the lost connection and
  // not by its time-out.
  EXPECT_LT(Clock::now() - started, 5s);
  dropper.join();
  EXPECT_FALSE(conn->alive());
  EXPECT_EQ(conn->dead_reason(), "browser connection lost (Connection reset by peer)");
  // The waiting call is woken first, the owner told next, on the transport's thread.
  for (const auto until = Clock::now() + 5s; log.methods().empty() && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log.methods(), std::vector<std::string>{"Connection.closed"});

  // A later call fails at once with the same reason; a post is dropped.
  EXPECT_THROW(conn->call("Page.reload", Json::object(), "S1", Clock::now() + 10s), TargetClosedError);
  conn->post("Page.enable", Json::object());
  // Just the screenshot command was recorded. Neither the failed call nor the dropped post was
  // taken by the transport.
  EXPECT_EQ(browser->sent().size(), 1u);
  conn->close();
  EXPECT_EQ(log.methods().size(), 1u);  // one "Connection.closed", not one per ending
  EXPECT_EQ(browser->close_reports(), 1);
}

TEST(ConnectionProtocol, CloseFailsWaitingCallsAndReturnsAfterTheTransportHasEnded) {
  auto browser = std::make_shared<ScriptedBrowser>(nullptr);
  auto conn = Connection::over(browser, nullptr);
  auto pending = conn->send("Runtime.evaluate", Json::object());
  // Nobody waits on the pending call yet. Its failure has to be kept until wait() asks for it
  // below.
  conn->close();
  // The count is raised on the browser's thread, so finding 1 here without polling shows that
  // close() waited for that thread to report the ending.
  EXPECT_EQ(browser->close_reports(), 1);
  EXPECT_THROW(conn->wait(pending, Clock::now() + 10s), TargetClosedError);
  conn->close();  // again: nothing happens
  // The reason is the connection's own, not the "closed by the client" that the transport
  // reported.
  EXPECT_EQ(conn->dead_reason(), "the connection to the browser was closed");
}

TEST(ConnectionProtocol, ATimedOutCallIgnoresItsLateAnswerAndTheNextCallWorks) {
  std::atomic<int> count{0};
  std::shared_ptr<ScriptedBrowser> browser;
  std::vector<Json> late;
  browser = std::make_shared<ScriptedBrowser>([&](const Json& c) -> std::vector<std::string> {
    if (count++ == 0) {
      late.push_back(c);  // answered only with the next command's answer
      return {};
    }
    // The second command releases two answers, the overdue one first. If it were given to
    // whichever call is waiting, the call below would return {"late":true}.
    return {answer(late[0], {{"late", true}}), answer(c, {{"second", true}})};
  });
  auto conn = Connection::over(browser, nullptr);
  // The script keeps the first command, so this call has to run out after 200 ms. Its id is then
  // no longer waited for when the late answer arrives.
  EXPECT_THROW(conn->call("Runtime.evaluate", Json::object(), "", Clock::now() + 200ms), TimeoutError);
  EXPECT_EQ(conn->call("Runtime.evaluate", Json::object(), "", soon()), (Json{{"second", true}}));
}

TEST(ConnectionProtocol, FailSessionEndsOnlyThatSessionsCalls) {
  auto browser = std::make_shared<ScriptedBrowser>(nullptr);
  auto conn = Connection::over(browser, nullptr);
  auto in_tab = conn->send("Page.navigate", Json::object(), "TAB");
  auto other = conn->send("Page.navigate", Json::object(), "OTHER");
  conn->fail_session("TAB", "the tab was closed");
  EXPECT_THROW(conn->wait(in_tab, Clock::now() + 5s), TargetClosedError);
  // A time-out is the wanted result here: the call in the other session is still pending and was
  // not failed along with TAB.
  EXPECT_THROW(conn->wait(other, Clock::now() + 200ms), TimeoutError);
  EXPECT_TRUE(conn->alive());
}

}  // namespace
}  // namespace zelvo::cdp
