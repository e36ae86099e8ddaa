// The web lookup skill over real HTTP. No public host is ever reached: every outside
// address is set to a local peer that stands in for the search engines and data services
// (those cannot run here), with the pages and failures each test needs.
#include "core/settings.hpp"
#include "skills/builtin_skills.hpp"
#include "skills/web_lookup/web_lookup.hpp"
#include "asking_app.hpp"
#include "local_peer.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <utility>  // Boost 1.74 asio needs it in C++20

#include <boost/asio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <iconv.h>

namespace {

using zelvo::testing::LocalPeer;
using Answer = LocalPeer::Answer;
using namespace std::chrono;

// Runs the web lookup skill from its JSON request to the text it answers with: the user is asked,
// the search engines are tried in turn, and direct answers for the public IP and stock prices come
// last. SetUp() points the settings listed here at one LocalPeer, and a test decides its replies
// by assigning route_. AskingApp plays the user and records the questions, while the peer's
// request list and the log files show what was really done. Raw socket servers step in where a
// Location header or an endless body is needed. The text finders tested at the end need no
// fixture.
const char* const kAddressSettings[] = {"ZELVO_LOOKUP_DDG_HTML_URL", "ZELVO_LOOKUP_DDG_API_URL", "ZELVO_LOOKUP_GOOGLE_URL",
                                        "ZELVO_LOOKUP_BAIDU_URL",    "ZELVO_LOOKUP_IP_ECHO_URL", "ZELVO_LOOKUP_KLINE_URL",
                                        "ZELVO_LOOKUP_QUOTE_URL"};

// GBK takes at most two bytes per character, so twice the input size is ample room. iconv() lowers
// room by what it writes: two Chinese characters are 6 bytes in, 12 bytes are reserved, 4 get
// used, and the 8 left over are cut off by the resize.
std::string gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string in = utf8, out(utf8.size() * 2, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t left = in.size(), room = out.size();
  iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

// The first result has markup in its title and entities in link and snippet, all of which must be
// resolved; the second has no snippet and must not borrow the first one's.
const std::string kDdgPage =
    R"(<html><body><div class="result"><a rel="nofollow" class="result__a" href="https://example.org/a?x=1&amp;y=2">First <b>hit</b></a>
<a class="result__snippet" href="#">Snippet &amp; more</a></div>
<div><a class="result__a" href="https://example.org/b">Second</a></div></body></html>)";

// The real address sits percent-encoded in the q parameter of the link. The last link repeats the
// first target, and the expected result lists it once.
const std::string kGooglePage =
    R"(<html><body><a href="/url?q=https://site.example/p%3Fa%3D1&amp;sa=U">Site <span>title</span></a>
<div class="BNeawe s3v9rd AP7Wnd">Google snippet</div>
<a href="/url?q=https://site.example/p%3Fa%3D1&amp;sa=U">Again</a></body></html>)";

// The Baidu result is the text of the page and not a numbered list, so this one string serves both
// as page content and as expected answer.
const std::string kBaiduText = "百度结果：" + std::string(120, 'x') + " https://baike.example/item";

// Changes the environment and the working directory, both of which belong to the whole process, so
// TearDown() has to restore them for the tests that follow.
class WebLookupTest : public ::testing::Test {
 protected:
  // The order matters: the peer must exist before its address, with the port in it, can go into
  // the settings, and these are loaded before the registry is built.
  void SetUp() override {
    dir_ = zelvo::testing::make_temp_dir("lookup");
    old_cwd_ = std::filesystem::current_path();
    // The skill writes its logs to the working directory, so they land in the temporary folder,
    // where tests read them by bare name.
    std::filesystem::current_path(dir_);
    // The lambda looks up route_ at each request, so a test can replace it after SetUp() and even
    // between two runs.
    peer_ = std::make_unique<LocalPeer>([this](const LocalPeer::Seen& s) { return route_(s); });
    // All the services share one address, so a route tells them apart by the path of the request.
    for (const char* name : kAddressSettings) setenv(name, peer_->url().c_str(), 1);
    zelvo::reload_settings();
    registry_ = zelvo::skills::make_builtin_skill_registry();
  }
  void TearDown() override {
    for (const char* name : kAddressSettings) unsetenv(name);
    zelvo::reload_settings();
    // The working directory is left before the folder is removed.
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Sets the user's answer and returns the environment through which the skill asks asking_.
  zelvo::skills::SkillEnv env(bool yes = true) {
    asking_.answer(yes);
    return asking_.env();
  }
  std::string run(const zelvo::Json& data, bool yes = true) { return registry_->run("web_lookup", data, env(yes)); }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& q : asking_.questions()) out.push_back(q.title);
    return out;
  }
  // Without a '?' find() gives npos, and substr() then keeps the whole target.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : peer_->requests()) out.push_back(r.target.substr(0, r.target.find('?')));
    return out;
  }

  // Until a test sets a route, requests get an empty 404. It is declared before peer_, so it is
  // destroyed after the peer that calls it.
  std::function<Answer(const LocalPeer::Seen&)> route_ = [](const LocalPeer::Seen&) { return Answer{404, "", "text/html", 0}; };
  std::unique_ptr<LocalPeer> peer_;
  std::shared_ptr<const zelvo::skills::SkillRegistry> registry_;
  std::filesystem::path dir_, old_cwd_;
  zelvo::testing::AskingApp asking_;
};

// With position 0, rfind() can match only at the very start and does not search the rest of the
// string.
bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Each case names one engine and gives it one page, so a wrong path or parser cannot be hidden by
// another engine's answer.
TEST_F(WebLookupTest, EachEngineParsesItsResultPage) {
  struct Case {
    const char* engine;
    std::string path;
    Answer page;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ddg", "/html/", {200, kDdgPage, "text/html", 0},
       "1. First hit\nhttps://example.org/a?x=1&y=2\nSnippet & more\n\n2. Second\nhttps://example.org/b"},
      {"google", "/search", {200, kGooglePage, "text/html", 0}, "1. Site title\nhttps://site.example/p?a=1\nGoogle snippet"},
      {"baidu", "/s", {200, "<p>" + kBaiduText + "</p>", "text/html; charset=utf-8", 0}, kBaiduText},
      // A GBK page named by its meta tag only, decoded to UTF-8.
      {"baidu", "/s", {200, "<meta charset=\"gbk\"><p>" + gbk(kBaiduText) + "</p>", "text/html", 0}, kBaiduText},
      {"duckduckgo_api", "/", {200, R"({"AbstractText":"abs","Heading":"H","Answer":"A"})", "application/json", 0}, "H: A"},
  };
  for (const auto& c : cases) {
    // The handler refers to an element of cases, which outlives the loop and its requests.
    route_ = [&c](const LocalPeer::Seen&) { return c.page; };
    // search_only keeps the direct answers out, so the text can come from the engine alone.
    EXPECT_EQ(run({{"query", "天气 a/b"}, {"engines", c.engine}, {"search_only", true}}), c.expected) << c.engine;
    const auto last = peer_->last();
    EXPECT_EQ(last.target.substr(0, last.target.find('?')), c.path);
    // The query travels as UTF-8, three escaped bytes for each Chinese character; the blank
    // becomes %20 and the slash stays as it is.
    EXPECT_NE(last.target.find("=%E5%A4%A9%E6%B0%94%20a/b"), std::string::npos) << last.target;
    EXPECT_EQ(last.headers.at("accept-language"), "zh-CN,zh;q=0.9");
  }
  const auto asked = asking_.questions();
  ASSERT_EQ(asked.size(), cases.size());  // one question per request, none for the engines
  EXPECT_EQ(asked.front().title, "确认网络搜索");
  EXPECT_EQ(asked.front().text, "AI 请求搜索:\n天气 a/b\n\n是否允许？");
  EXPECT_EQ(asked.front().timeout, milliseconds(60000));  // the program's time-out
  EXPECT_NE(zelvo::testing::read_text("web_lookup_google.log").find("PARSED:"), std::string::npos);
  EXPECT_NE(zelvo::testing::read_text("web_lookup_fetch.log").find("FETCH OK: " + peer_->url() + "/html/"), std::string::npos);
  EXPECT_NE(zelvo::testing::read_text("web_lookup_debug.log").find("skill_data={"), std::string::npos);
}

// Both failing pages come with status 200, so the skill has to judge by content: one has no
// results, the other is a verification page. With no engines named, the order is DuckDuckGo,
// Baidu, Google.
TEST_F(WebLookupTest, BlockedAndEmptyEnginesFallThroughToTheNext) {
  route_ = [](const LocalPeer::Seen& s) -> Answer {
    if (starts(s.target, "/html/")) return {200, "<html><body></body></html>", "text/html", 0};  // no results
    if (starts(s.target, "/s?")) return {200, "<p>百度安全验证 " + std::string(100, 'y') + "</p>", "text/html", 0};
    return {200, kGooglePage, "text/html", 0};
  };
  EXPECT_EQ(run({{"query", "q"}}), "1. Site title\nhttps://site.example/p?a=1\nGoogle snippet");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/html/", "/s", "/search"}));
}

TEST_F(WebLookupTest, DecliningOrNoAnswerSendsNothingAndBadRequestsAreNamed) {
  EXPECT_EQ(run({{"query", "q"}}, false), "用户拒绝了网络搜索");
  EXPECT_EQ(run({{"url", peer_->url() + "/x"}}, false), "用户拒绝了");
  // A search and a direct address are asked about under different titles and refused with
  // different texts.
  EXPECT_EQ(titles(), (std::vector<std::string>{"确认网络搜索", "确认网络请求"}));
  EXPECT_EQ(asking_.questions().back().text, "AI 请求访问:\n" + peer_->url() + "/x\n\n是否允许？");
  // Nobody answers within the time-out: declined as well.
  asking_.never_answer();
  // The two unanswered questions below wait 200 ms each; the bound of 5 seconds is loose enough
  // for a slow machine and still far below the usual 60.
  const auto start = steady_clock::now();
  EXPECT_EQ(registry_->run("web_lookup", {{"query", "q"}}, asking_.env(milliseconds(200))), "用户拒绝了网络搜索");
  EXPECT_EQ(registry_->run("web_lookup", {{"url", peer_->url() + "/x"}}, asking_.env(milliseconds(200))), "用户拒绝了");
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  // Two refused questions and two that nobody answered.
  EXPECT_EQ(asking_.questions().size(), 4u);
  EXPECT_EQ(run({{"url", "ftp://127.0.0.1/x"}}), "无效 URL");
  EXPECT_EQ(run(zelvo::Json::object()), "缺少 url 或 query");
  // An explicit fetch wants an address, so the query does not count as a substitute.
  EXPECT_EQ(run({{"operation", "fetch"}, {"query", "q"}}), "缺少 url 或 query");
  // Without anybody to ask the answer is no.
  EXPECT_EQ(registry_->run("web_lookup", {{"query", "q"}}, zelvo::skills::SkillEnv{}), "用户拒绝了网络搜索");
  // Checked at the end, so it covers all the refusals and bad requests above.
  EXPECT_TRUE(peer_->requests().empty());
}

// The child process inherits the environment that SetUp() changed, so the command-line program
// also reaches the local peer and no outside host.
TEST_F(WebLookupTest, TheHeadlessProgramAnswersByItsYesFlag) {
  route_ = [](const LocalPeer::Seen&) { return Answer{200, "<p>" + kBaiduText + "</p>", "text/html", 0}; };
  const std::string cli = std::string(ZELVO_CLI) + " --data-dir '" + (dir_ / "data").string() +
                          "' skill web_lookup --data '{\"query\":\"q\",\"engines\":\"baidu\"}'";
  // Returns the last line of standard output, where the answer is expected, and drops standard
  // error. Trailing newlines have to go first, or the last line would be empty.
  const auto last_line = [](const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // For output of a single line rfind() gives npos, and adding 1 wraps it to 0, so the whole
    // text is returned.
    return out.substr(out.rfind('\n') + 1);
  };
  EXPECT_EQ(last_line(cli), "用户拒绝了网络搜索");
  EXPECT_TRUE(peer_->requests().empty());
  EXPECT_EQ(last_line(cli + " --yes"), kBaiduText);
  EXPECT_EQ(paths(), std::vector<std::string>{"/s"});
}

TEST_F(WebLookupTest, FetchKeepsTheRawPageAndRefusesRedirectsOutOfHttp) {
  route_ = [](const LocalPeer::Seen& s) -> Answer {
    if (s.target == "/big") return {200, "<b>" + std::string(30000, 'z') + "</b>", "text/html", 0};
    return {200, "", "text/html", 0};
  };
  const std::string page = run({{"operation", "fetch"}, {"url", peer_->url() + "/big"}});
  // The limit is 20000 characters of raw page: 3 for the opening tag and 19997 letters, so the
  // closing tag is lost.
  EXPECT_EQ(page, "<b>" + std::string(19997, 'z'));
  EXPECT_EQ(titles().back(), "确认网络请求");

  // A redirect to a local file is not followed.
  std::ofstream(dir_ / "secret.txt") << "secret";
  zelvo::skills::WebLookup skill(env());
  // LocalPeer sets no Location header, so a raw server answers the redirect.
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free one, which is read back on the next line. The acceptor
  // already listens here, so the client may connect before the thread gets to accept().
  boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  std::thread server([&] {
    boost::asio::ip::tcp::socket sock(ioc);
    acc.accept(sock);
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    // Waits for the blank line that ends the request head before anything is sent back.
    boost::asio::read_until(sock, buf, "\r\n\r\n", ec);
    const std::string reply = "HTTP/1.1 302 Found\r\nLocation: file://" + (dir_ / "secret.txt").string() +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(reply), ec);
  });
  const std::string result = skill.fetch("http://127.0.0.1:" + std::to_string(port) + "/r", {}, false);
  // The thread uses local variables of the test, so it must have ended before they go out of
  // scope.
  server.join();
  EXPECT_TRUE(starts(result, "请求失败: ")) << result;
  // The word is both the file's content and part of its name, so neither the text nor the path may
  // show up in the answer.
  EXPECT_EQ(result.find("secret"), std::string::npos);
}

// A raw HTTP server on 127.0.0.1 for redirect answers (LocalPeer sets no Location header):
// serves `connections` requests, each answered by `reply` for the request's target.
class RawServer {
 public:
  // The acceptor is open before the thread starts, so port() is valid at once and an early client
  // waits in the queue. The reply function is moved into the thread, which then owns it.
  RawServer(int connections, std::function<std::string(const std::string& target)> reply)
      : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, connections, reply = std::move(reply)] {
      for (int i = 0; i < connections; ++i) {
        boost::asio::ip::tcp::socket sock(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec) return;
        boost::asio::streambuf buf;
        boost::asio::read_until(sock, buf, "\r\n\r\n", ec);
        if (ec) return;  // the poke of join()
        std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
        // For "GET /same HTTP/1.1" the blanks are at 3 and 9, so the target is the 5 characters
        // from position 4, "/same".
        const std::size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1);
        const std::string target = head.substr(sp + 1, sp2 - sp - 1);
        {
          // The target is recorded before the reply goes out, so a client that has its answer
          // finds it in the list. The lock is needed because targets() is called from another
          // thread.
          std::lock_guard lock(mutex_);
          targets_.push_back(target);
        }
        boost::asio::write(sock, boost::asio::buffer(reply(target)), ec);
      }
    });
  }
  ~RawServer() { join(); }
  // May be called twice: after the first time the thread is no longer joinable, so the
  // destructor's call returns at once. If the loop still waits in accept(), the poke connects and
  // closes without sending, read_until() reports an error and the thread ends. If the loop is
  // already done, the poke has no effect.
  void join() {
    if (!thread_.joinable()) return;
    boost::system::error_code ec;
    // Unblocks an accept that waits for a request the client never made.
    boost::asio::ip::tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    poke.close(ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

// The empty body and "Connection: close" end the exchange here, so the redirected request arrives
// on a new connection and RawServer counts it separately.
std::string redirect_to(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST_F(WebLookupTest, RedirectsStayOnTheConfirmedSiteOrAskAgain) {
  // The stand-ins live on 127.0.0.1: the inward rule is off here and checked last.
  (setenv("ZELVO_ALLOW_PRIVATE_ADDRESSES", "1", 1), zelvo::reload_settings());
  int port = 0;
  // The port is captured by reference because the server that chooses it is built later, from this
  // very function.
  const auto route = [&port](const std::string& target) {
    if (target == "/same") return redirect_to("/final");
    if (target == "/other") return redirect_to("http://localhost:" + std::to_string(port) + "/final");
    // The length counts bytes: four Chinese characters of 3 bytes each make 12.
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
                       "终点页面");
  };
  struct Case {
    const char* path;
    bool yes;
    std::string expected_start;
    std::vector<std::string> requested;
    std::size_t questions;
  };
  const std::vector<Case> cases = {
      {"/same", false, "终点页面", {"/same", "/final"}, 0},                   // the same host: no question
      {"/other", false, "用户拒绝了跳转到另一个网站: localhost", {"/other"}, 1},  // another site: asked, refused
      {"/other", true, "终点页面", {"/other", "/final"}, 1},                  // asked and allowed
  };
  for (const Case& c : cases) {
    // Serves exactly as many connections as requests are expected, so after a full run the thread
    // has ended by itself.
    RawServer server(static_cast<int>(c.requested.size()), route);
    // Set before fetch() sends anything, so the route does not see the port of the previous case.
    port = server.port();
    // asking_ collects questions over the whole test, so each case counts only what it added.
    const std::size_t asked_before = asking_.questions().size();
    zelvo::skills::WebLookup skill(env(c.yes));
    const std::string result = skill.fetch("http://127.0.0.1:" + std::to_string(port) + c.path, {}, false);
    server.join();
    EXPECT_TRUE(starts(result, c.expected_start)) << c.path << ": " << result;
    EXPECT_EQ(server.targets(), c.requested) << c.path;
    const auto asked = asking_.questions();
    ASSERT_EQ(asked.size() - asked_before, c.questions) << c.path;
    if (c.questions) {
      EXPECT_EQ(asked.back().title, "确认网络请求");
      EXPECT_EQ(asked.back().text,
                "网页要求跳转到另一个网站:\nhttp://localhost:" + std::to_string(port) + "/final\n\n是否允许？");
    }
  }

  // Without the setting a redirect into this machine is refused before anyone is asked.
  (unsetenv("ZELVO_ALLOW_PRIVATE_ADDRESSES"), zelvo::reload_settings());
  RawServer server(1, route);
  port = server.port();
  const std::size_t asked_before = asking_.questions().size();
  // The user would say yes here, so the refusal can come only from the address rule.
  zelvo::skills::WebLookup skill(env(true));
  const std::string result = skill.fetch("http://127.0.0.1:" + std::to_string(port) + "/other", {}, false);
  server.join();
  EXPECT_TRUE(starts(result, "请求失败: 已拒绝重定向到本机或内网地址（地址 localhost")) << result;
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/other"});
  EXPECT_EQ(asking_.questions().size(), asked_before);
  EXPECT_NE(zelvo::testing::read_text("web_lookup_fetch.log").find("REFUSED: 已拒绝重定向到 http://localhost:"),
            std::string::npos);
}

// One acceptor serves two rounds in a fixed order: the first fetch meets the endless body, the
// second a body that never begins.
TEST_F(WebLookupTest, EndlessBodiesAreCutAndStallsTimeOut) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  // Atomic because the server thread adds to it while the test reads it.
  std::atomic<long> sent{0};
  std::thread server([&] {
    for (int round = 0; round < 2; ++round) {
      boost::asio::ip::tcp::socket sock(ioc);
      acc.accept(sock);
      boost::asio::streambuf buf;
      boost::system::error_code ec;
      boost::asio::read_until(sock, buf, "\r\n\r\n", ec);
      // No Content-Length is given, so the body lasts until the connection closes and the client
      // has to set the end itself.
      boost::asio::write(sock, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n")), ec);
      if (round == 0) {
        const std::string chunk(64 * 1024, 'e');
        // Endless until the client hangs up (bounded at 1 GiB should it never do).
        while (!ec && sent < (1L << 30)) sent += static_cast<long>(boost::asio::write(sock, boost::asio::buffer(chunk), ec));
      } else {
        std::this_thread::sleep_for(seconds(12));  // silent beyond the 10 s time-out
      }
    }
  });
  zelvo::skills::WebLookup skill(env());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(skill.fetch(url, {}, false, 60000), std::string(60000, 'e'));
  // The count includes bytes that were only buffered on the way, so the bound lies far above the
  // 60000 characters kept, yet far below the server's 1 GiB.
  EXPECT_LT(sent.load(), 8L << 20);
  const auto start = steady_clock::now();
  const std::string stalled = skill.fetch(url, {}, false, 60000);
  EXPECT_TRUE(starts(stalled, "请求失败: ")) << stalled;
  // Less than the 12 seconds of silence, so it was the client that gave up and not the server that
  // closed.
  EXPECT_LT(steady_clock::now() - start, seconds(12));
  server.join();
  EXPECT_NE(zelvo::testing::read_text("web_lookup_fetch.log").find("FETCH FAIL: " + url + " error="), std::string::npos);
}

// The engines are tried first and answer 500 here, which leads on to the IP echo and the K-line
// service.
TEST_F(WebLookupTest, DirectAnswersWhenEveryEngineFails) {
  // Keeps the latest K-line request so that its parameters can be checked after each run.
  std::string kline_target;
  route_ = [&](const LocalPeer::Seen& s) -> Answer {
    if (starts(s.target, "/?format=json")) return {200, R"({"ip":"203.0.113.7"})", "application/json", 0};
    // Each bar is a comma-separated text with the date first and the closing price third, so the
    // bar of 2026-12-18 gives 1510.20.
    if (starts(s.target, "/api/qt/stock/kline/get")) {
      kline_target = s.target;
      return {200,
              R"({"data":{"name":"贵州茅台","klines":["2026-12-17,1,1500.10,x","2026-12-18,1,1510.20,x"]}})",
              "application/json", 0};
    }
    if (starts(s.target, "/list=")) return {200, R"(var hq_str_sh600519="贵州茅台,1500,1490,1505,x";)", "text/plain", 0};
    return {500, "", "text/html", 0};  // every engine fails
  };
  EXPECT_EQ(run({{"query", "what is my  IP"}}), "公网 IP: 203.0.113.7 (来源: ipify)");

  // Asked on Monday 2026-12-21 for yesterday: Sunday has no bar, Friday's close is given.
  zelvo::skills::WebLookup skill(env());
  // A fixed day makes "yesterday" the same date whenever the test runs.
  skill.today_override = year_month_day{year{2026}, December, day{21}};
  EXPECT_EQ(skill.execute({{"query", "600519昨天收盘价"}}),
            "贵州茅台(600519) 2026-12-18 收盘价: 1510.20 元（2026-12-20无交易数据，取最近交易日） (来源: 东方财富K线)");
  // The number before the code selects the market: 1 for 600519 here, 0 for 000001 below.
  EXPECT_NE(kline_target.find("secid=1.600519"), std::string::npos);
  // A wanted date becomes the end of the range, with 60 bars back from it, so that an earlier
  // trading day can be found. Without a date the range ends far in the future and 10 bars are
  // enough.
  EXPECT_NE(kline_target.find("&end=20261220&lmt=60"), std::string::npos);

  // The 30th of February is no date: the latest of the last 10 bars; Shenzhen market.
  EXPECT_EQ(skill.execute({{"query", "000001 2026年2月30日 收盘"}}),
            "贵州茅台(000001) 2026-12-18 收盘价: 1510.20 元 (来源: 东方财富K线)");
  EXPECT_NE(kline_target.find("secid=0.000001"), std::string::npos);
  EXPECT_NE(kline_target.find("&end=20500101&lmt=10"), std::string::npos);

  // The same kind of question was answered above; with search_only the direct answer is skipped
  // and the failed engines leave nothing.
  EXPECT_EQ(run({{"query", "my ip"}, {"search_only", true}}), "未找到相关信息");
}

// The quote holds current figures only, so it cannot answer for a named day, and in that case the
// service must not even be asked.
TEST_F(WebLookupTest, QuoteOnlyWithoutAnExplicitDate) {
  route_ = [](const LocalPeer::Seen& s) -> Answer {
    // The fields after the name are today's opening price, the previous close and the current
    // price, so 7.1,7.0,7.2 appears in the answer as 7.0, 7.1, 7.2.
    if (starts(s.target, "/list=sz000002")) return {200, R"(var hq_str_sz000002="万科A,7.1,7.0,7.2,x";)", "text/plain", 0};
    return {500, "", "text/html", 0};  // engines and the K-line service fail
  };
  EXPECT_EQ(run({{"query", "000002 收盘价"}}), "万科A(000002) 昨收:7.0 元 今开:7.1 元 现价:7.2 元 (来源: 新浪行情)");
  // Marks where the second run starts, because the first run did request a quote.
  const std::size_t before = peer_->requests().size();
  EXPECT_EQ(run({{"query", "000002 2026/12/18 收盘价"}}), "未找到相关信息");
  const auto after = peer_->requests();
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_FALSE(starts(after[i].target, "/list=")) << after[i].target;
}

TEST(WebLookupFinders, ShortTextRules) {
  using namespace zelvo::skills::lookup;
  EXPECT_EQ(find_ipv4("at 10.0.0.1 now").value_or(""), "10.0.0.1");
  // The first text shaped like an address decides: 300 is out of range, and the search does not go
  // on to 1.1.1.1.
  EXPECT_FALSE(find_ipv4("bad 300.1.1.1 then 1.1.1.1"));
  EXPECT_EQ(find_price("收盘 1510.20 元").value_or(""), "");  // four digits before the dot are no price
  EXPECT_EQ(find_price("价 12.34 元").value_or(""), "12.34");
  // Seven digits in a row hold no code; the first six are not cut out of them.
  EXPECT_FALSE(extract_cn_stock_code("6005191"));
  // Word boundaries are ASCII: a CJK character next to a word bounds it; full-width digits are
  // no digits.
  struct Found {
    std::string text, code, ipv4, price;
  };
  // An empty column means that nothing may be found. In the last row the letters a and x join the
  // digits after them, so there is no code and no address, but the dot after 10 is a boundary and
  // "0.0" passes as a price.
  const std::vector<Found> found = {
      {"600519收盘", "600519", "", ""},
      {"代码600519的收盘价12.34元", "600519", "", "12.34"},
      {"６００５１９收盘", "", "", ""},
      {"地址：10.0.0.1。", "", "10.0.0.1", "10.0"},
      {"a600519 x10.0.0.1", "", "", "0.0"},
  };
  for (const auto& f : found) {
    EXPECT_EQ(extract_cn_stock_code(f.text).value_or(""), f.code) << f.text;
    EXPECT_EQ(find_ipv4(f.text).value_or(""), f.ipv4) << f.text;
    EXPECT_EQ(find_price(f.text).value_or(""), f.price) << f.text;
  }
  // Case, repeated blanks, the ideographic space U+3000 and Chinese text right after the words are
  // all accepted.
  for (const char* q : {"my IP是多少", "查一下public  IP", "IP address是什么", "my\u3000ip", "公网IP是多少", "我的Ip"})
    EXPECT_TRUE(looks_like_ip_query(q)) << q;
  // Here "ip" is only part of a longer word, or "my" and "ip" are not separated.
  for (const char* q : {"zip address", "myip", "my ipad"}) EXPECT_FALSE(looks_like_ip_query(q)) << q;
  EXPECT_TRUE(looks_like_stock_close_query("600519收盘"));
  EXPECT_EQ(extract_explicit_date("查2026年12月18日收盘"), (year_month_day{year{2026}, December, day{18}}));
  EXPECT_TRUE(looks_like_google_access_prompt("Google Search short page"));
  EXPECT_FALSE(looks_like_google_access_prompt("Results https://x.example " + std::string(300, 'r')));
  // The blocking page yields the text for "nothing found" and is not passed on as a result.
  EXPECT_EQ(parse_google_html("<p>unusual traffic from your network</p>"), "未找到");
  const auto today = year_month_day{year{2026}, December, day{21}};
  // The word means the day before yesterday, so the 21st gives the 19th.
  EXPECT_EQ(extract_target_date("前天", today).date, (year_month_day{year{2026}, December, day{19}}));
  EXPECT_TRUE(extract_target_date("2026-1-5", today).explicit_date);
  // Names are matched without regard to case, "Google" and "g" are one engine and listed once, the
  // unknown "bing" is dropped, and the order given is kept.
  EXPECT_EQ(engines_for({{"engines", {"Google", "g", "bing", "baidu"}}}), (std::vector<Engine>{Engine::Google, Engine::Baidu}));
  // A list with only unknown names stays empty and does not fall back to the default engines.
  EXPECT_TRUE(engines_for({{"engines", "bing"}}).empty());
}

}  // namespace
