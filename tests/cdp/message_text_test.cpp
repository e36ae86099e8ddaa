// Repairing DevTools message text that a strict JSON parser rejects.
#include "cdp/connection.hpp"
#include "cdp/error.hpp"
#include "cdp/message_text.hpp"
#include "core/json.hpp"
#include "net/websocket.hpp"

#include <utility>  // Boost 1.74 asio needs it in C++20

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace zelvo::cdp {
namespace {

TEST(RepairUnpairedSurrogates, ReplacesOnlyUnpairedEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"v":"a\ud83db"})", R"({"v":"a\ufffdb"})"},               // high without low
      {R"({"v":"\ude00x"})", R"({"v":"\ufffdx"})"},                 // low without high
      {R"({"v":"\ud83d\ud83d\ude00"})", R"({"v":"\ufffd\ud83d\ude00"})"},  // second high pairs
      {R"({"v":"\uD83D"})", R"({"v":"\ufffd"})"},                    // upper-case hex, at the end
      {R"({"v":"\ud83d\ude00"})", R"({"v":"\ud83d\ude00"})"},       // a pair stays
      {R"({"v":"\\ud83d"})", R"({"v":"\\ud83d"})"},                 // an escaped backslash, no escape
      {R"({"v":"\u00e9\n\""})", R"({"v":"\u00e9\n\""})"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const std::string out = repair_unpaired_surrogates(in);
    EXPECT_EQ(out, want);
    if (!in.empty()) {
      EXPECT_FALSE(parse_json(out).is_discarded());
    }
  }
  EXPECT_EQ(parse_json(repair_unpaired_surrogates(R"({"v":"a\ud83db"})"))["v"], "a\xEF\xBF\xBD" "b");
}

TEST(LeadingMessageId, ReadsTheIdTheBrowserWritesFirst) {
  EXPECT_EQ(leading_message_id(R"({"id":42,"result":{"v":"\ud83d"}})"), 42);
  EXPECT_EQ(leading_message_id(" { \"id\" : 7 }"), 7);
  EXPECT_EQ(leading_message_id(R"({"method":"Page.loadEventFired","params":{}})"), std::nullopt);
  EXPECT_EQ(leading_message_id(R"({"id":"x"})"), std::nullopt);
  EXPECT_EQ(leading_message_id(R"({"id":12a})"), std::nullopt);
  EXPECT_EQ(leading_message_id(""), std::nullopt);
}

// A small WebSocket peer on a free port that plays the browser: it answers every command
// with the text answer(id) gives, until the client goes away.
class PlayedBrowser {
 public:
  explicit PlayedBrowser(std::function<std::string(long long id)> answer)
      : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, answer = std::move(answer)] {
      namespace websocket = boost::beast::websocket;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket);
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
      ws.accept();
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      while (!ec) {
        ws.read(buffer, ec);
        if (ec) break;
        const Json command = parse_json(boost::beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        ws.text(true);
        ws.write(boost::asio::buffer(answer(command.value("id", 0LL))), ec);
      }
    });
  }
  ~PlayedBrowser() { thread_.join(); }
  int port() const { return port_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

// Chromium never sends an answer that stays broken after the repair, so the played browser
// answers every command with text that is not JSON.
TEST(ConnectionAnswers, AnAnswerThatCannotBeParsedFailsItsCallAtOnce) {
  PlayedBrowser peer([](long long id) { return "{\"id\":" + std::to_string(id) + ",\"result\":{\"v\":\"\\x41\"}}"; });
  auto connection = Connection::open("127.0.0.1", peer.port(), "/devtools/browser/x", Ms(5000), nullptr);
  try {
    connection->call("Runtime.evaluate", Json::object(), "", Clock::now() + std::chrono::seconds(20));
    ADD_FAILURE() << "a broken answer was accepted";
  } catch (const TimeoutError& e) {
    ADD_FAILURE() << "the call waited out its time-out: " << e.what();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read the browser's answer"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(connection->alive());
  connection->close();
}

// An answer larger than the transport takes (a screenshot of a huge page) ends the
// connection; the call that waits for it fails at once instead of waiting out its time-out.
TEST(ConnectionAnswers, AnAnswerOverTheMessageLimitFailsTheCallAtOnce) {
  PlayedBrowser peer([](long long id) {
    return "{\"id\":" + std::to_string(id) + ",\"result\":{\"data\":\"" + std::string(4096, 'A') + "\"}}";
  });
  zelvo::net::WebSocketOptions options;
  options.max_message_bytes = 1024;
  options.close_timeout = Ms(0);
  auto ws = zelvo::net::WebSocket::create("ws://127.0.0.1:" + std::to_string(peer.port()) + "/devtools/browser/x",
                                          options);
  ws->connect();
  auto connection = Connection::over(ws, nullptr);
  const auto started = Clock::now();
  try {
    connection->call("Page.captureScreenshot", Json::object(), "", Clock::now() + std::chrono::seconds(20));
    ADD_FAILURE() << "an answer over the limit was accepted";
  } catch (const TargetClosedError& e) {
    EXPECT_NE(std::string(e.what()).find("browser connection lost"), std::string::npos) << e.what();
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(connection->alive());
  connection->close();
}

}  // namespace
}  // namespace zelvo::cdp
