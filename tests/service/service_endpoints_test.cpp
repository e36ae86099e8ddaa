// Endpoints of zelvo-service outside the account calls: search, request limits, methods.
#include "account_helpers.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "local_peer.hpp"
#include "service_process.hpp"
#include "net/http_client.hpp"
#include "webapi/webapi_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zelvo;
using zelvo::testing::LocalPeer;
using zelvo::testing::ServiceProcess;

namespace {

net::HttpResponse get(const std::string& url, const std::string& token = {}) {
  net::HttpRequest r;
  r.url = url;
  r.headers = {"User-Agent: ZelvoClient/1.0"};
  // An empty token leaves the header out altogether, so the request goes out unsigned.
  if (!token.empty()) r.headers.push_back("Authorization: Bearer " + token);
  r.timeout_seconds = 35;
  return net::http_request(r);
}

// A signed-in user of a new company on that service.
std::string signed_in(const ServiceProcess& service) {
  zelvo::testing::use_service(service);
  EXPECT_EQ(webapi::register_account("searcher", "pass-searcher", "s@example.com", "")["ok"], true);
  return zelvo::testing::sign_in_token(service, "searcher", "pass-searcher");
}

// A search without an engine is still a 200, with the reason in the JSON's error field, while an
// empty query is a 400. ServiceProcess drops inherited ZELVO_SEARCH_ variables, so an engine set
// on the developer's machine cannot change the result.
TEST(ServiceEndpoints, SearchWithoutAnEngineSaysSo) {
  ServiceProcess service;
  const std::string token = signed_in(service);
  const auto res = get(service.url() + "/api/search?q=" + zelvo::text::percent_encode("天气 C++", "/"), token);
  ASSERT_TRUE(res.answered);
  EXPECT_EQ(res.status, 200);
  const Json body = parse_json(res.body);
  ASSERT_TRUE(body.is_object());
  EXPECT_THAT(body["error"].get<std::string>(), ::testing::HasSubstr("ZELVO_SEARCH_URL"));
  EXPECT_EQ(get(service.url() + "/api/search?q=", token).status, 400);
}

TEST(ServiceEndpoints, SearchForwardsTheQueryToTheConfiguredEngine) {
  // No search engine is reachable here: a local peer stands in for it.
  LocalPeer engine([](const LocalPeer::Seen&) { return LocalPeer::Answer{200, "结果一\n结果二", "text/plain"}; });
  ServiceProcess::Options o;
  // The engine has to exist before the service, because its port is part of this setting. Being
  // declared first, it is also destroyed last, after the service has stopped.
  o.env = {"ZELVO_SEARCH_URL=" + engine.url() + "/find?format=text&q={q}"};
  ServiceProcess service(o);
  const std::string token = signed_in(service);
  const auto res = get(service.url() + "/api/search?q=" + zelvo::text::percent_encode("AT&T 股价", "/"), token);
  ASSERT_TRUE(res.answered);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "结果一\n结果二");
  // The query must arrive as one parameter: a bare & would end q at AT, so it becomes %26. The
  // blank becomes %20, and the two Chinese characters become their three UTF-8 bytes each.
  EXPECT_EQ(engine.last().target, "/find?format=text&q=AT%26T%20%E8%82%A1%E4%BB%B7");
}

TEST(ServiceEndpoints, BoundsRequestsAndRefusesMalformedBodies) {
  ServiceProcess service;
  (setenv("ZELVO_WEBAPI_ERROR_LOG", (service.dir() / "webapi_errors.log").c_str(), 1), zelvo::reload_settings());
  const std::string url = service.url() + "/api/auth/register";
  // 17u << 20 is 17 * 1048576 = 17825792 characters, so the body is a little over 17 MiB.
  const Json big = webapi::post_json(url, Json{{"username", std::string(17u << 20, 'x')}});
  EXPECT_EQ(big["status"], 413);

  // The brackets balance, so the body is well-formed JSON: an object around 200 nested arrays, 201
  // levels in all. The 400 therefore does not stem from a syntax error, unlike the one for "not
  // json" below.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  net::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = "{\"a\":" + deep + "}";
  EXPECT_EQ(net::http_request(r).status, 400);
  r.body = "not json";
  EXPECT_EQ(net::http_request(r).status, 400);

  // the service keeps serving after those
  r.url = service.url() + "/api/health";
  r.method = "GET";
  EXPECT_EQ(net::http_request(r).status, 200);
  // The method is still GET from the health request, since r is reused and only the URL changes.
  r.url = service.url() + "/api/auth/login";  // a POST path asked with GET
  EXPECT_EQ(net::http_request(r).status, 405);
  // %2F decodes to a slash, which turns the name into ../zelvo-service.db, a path outside the
  // packages folder. The answer has to be 404, not a file.
  r.url = service.url() + "/api/client/packages/..%2Fzelvo-service.db";
  EXPECT_EQ(net::http_request(r).status, 404);
}

// Sends raw bytes to the service and reads until it closes the connection (or 5 s pass).
std::string raw_exchange(int port, const std::string& bytes) {
  // A plain socket sends the bytes exactly as given; an HTTP client would write its own lengths
  // and chunk sizes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // This text cannot match an expected status line, so the failure message shows that the
    // connection was the problem.
    return "(no connection)";
  }
  // send may take only part of the bytes, so each round continues at sent. MSG_NOSIGNAL turns a
  // closed connection into an error return, where SIGPIPE would end the whole test program.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Only the sending stops here: the service may have answered before reading everything, and
    // that answer is still read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 5000 ms limit applies to each wait, so every piece that arrives starts it anew.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ServiceEndpoints, MalformedRequestsAreAnsweredNotDropped) {
  ServiceProcess service;
  // Ends without the blank line that closes the headers, so each case adds its own framing headers
  // and then the blank line.
  const std::string post = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status_line;
  };
  // Each request breaks one rule. The oversized length has 23 digits where 64 bits reach 20, the
  // oversized chunk size has more than 16 hex digits, and the chunk of size 2 is followed by XX
  // where its line end belongs. The 40960 filler bytes are well-formed but too many, hence 431
  // instead of 400.
  const std::vector<Case> cases = {
      {"Content-Length not a number", post + "Content-Length: abc\r\n\r\n{}", "HTTP/1.1 400"},
      {"negative Content-Length", post + "Content-Length: -5\r\n\r\n{}", "HTTP/1.1 400"},
      {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "HTTP/1.1 400"},
      {"Content-Length beyond 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400"},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"chunk size overflowing", post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n", "HTTP/1.1 400"},
      {"40 KiB of headers", post + "X-Filler: " + std::string(40 * 1024, 'a') + "\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 431"},
      {"a header line without a colon", post + "Broken header line\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    const std::string answer = raw_exchange(service.port(), c.request);
    // Twelve characters cover the version and the code, as in "HTTP/1.1 400". A connection closed
    // without an answer gives an empty string and fails here.
    EXPECT_EQ(answer.substr(0, 12), c.status_line) << c.what << ": " << answer.substr(0, 200);
    // The refusal must also carry a message field, not just a status.
    EXPECT_NE(answer.find("\"message\""), std::string::npos) << c.what;
  }
  // A correct request on a fresh connection is served as before.
  EXPECT_EQ(raw_exchange(service.port(), "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").substr(0, 12),
            "HTTP/1.1 200");
}

}  // namespace
