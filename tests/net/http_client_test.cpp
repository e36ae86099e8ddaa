// The HTTP client's two paths, libcurl (in its module) and HTTP spoken directly, against the
// same peers on free ports: the answers must read the same, whichever path carried them.
// The peers send what real servers send: lengths, chunks, bodies that end with the
// connection, redirects, silence, an empty reply, TLS with a certificate of our own.
#include "net/http_client.hpp"
#include "net/http_engine.hpp"
#include "platform/shared_module.hpp"

#include <utility>  // Boost 1.74 asio needs it in C++20

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace zelvo::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// What the peer does with one request.
struct Script {
  std::string answer;  // written after the request was read
  bool stay_silent = false;  // then neither answer nor close until the client gives up
};

// Accepts connections on 127.0.0.1 until destroyed; each gets `script`. With a TLS context
// it completes the handshake first. Keeps the requests it read.
class HttpPeer {
 public:
  explicit HttpPeer(Script script, ssl::context* tls = nullptr) : script_(std::move(script)), tls_(tls) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpPeer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  unsigned short port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  template <class Stream>
  void talk(Stream& s) {
    boost::system::error_code ec;
    asio::streambuf in;
    const std::size_t head = asio::read_until(s, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string text(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<long>(head));
    in.consume(head);
    std::size_t length = 0;
    if (const auto at = text.find("Content-Length: "); at != std::string::npos) length = std::stoul(text.substr(at + 16));
    if (in.size() < length) asio::read(s, in, asio::transfer_exactly(length - in.size()), ec);
    text += std::string(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(text);
    }
    if (script_.stay_silent) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    asio::write(s, asio::buffer(script_.answer), ec);
  }

  void serve() {
    while (!stop_) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      if (!tls_) {
        talk(socket);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        continue;
      }
      ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      talk(stream);
      stream.shutdown(ec);
    }
  }

  Script script_;
  ssl::context* tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

HttpResponse both_ways(const HttpRequest& base, HttpResponse* through_curl) {
  HttpRequest direct = base, curl = base;
  direct.prefer_direct = true;
  curl.prefer_direct = false;
  *through_curl = http_request(curl);
  return http_request(direct);
}

TEST(HttpClient, BothPathsReadEveryKindOfAnswerAlike) {
  const std::string big(2000, 'x');
  struct Case {
    const char* name;
    Script script;
    std::string path = "/api/client/version";
    std::size_t max_body = 1 << 20;
    bool same_error_text = true;
  } cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"version\":3}"}},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\n版\r\n6\r\n本子\r\n0\r\n\r\n"}},
      {"until the connection ends", {"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}"}},
      {"error with a body",
       {"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"msg\":\"no such\"}"}},
      {"redirect to a path", {"HTTP/1.1 302 Found\r\nLocation: /next?x=1\r\nContent-Length: 0\r\n\r\n"}},
      {"redirect beside", {"HTTP/1.1 301 Moved\r\nLocation: latest\r\nContent-Length: 0\r\n\r\n"}},
      {"too large", {"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + big}, "/v", 1000},
      {"empty reply", {""}, "/v", 1 << 20, false},
      {"silence", {"", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer(c.script);
    HttpRequest req;
    req.url = peer.url(c.path);
    req.headers = {"Accept: application/json"};
    req.timeout_ms = 400;
    req.max_body_bytes = c.max_body;
    HttpResponse curl;
    const HttpResponse direct = both_ways(req, &curl);
    EXPECT_EQ(direct.answered, curl.answered) << direct.error << " / " << curl.error;
    EXPECT_EQ(direct.status, curl.status);
    EXPECT_EQ(direct.body, curl.body);
    EXPECT_EQ(direct.content_type, curl.content_type);
    EXPECT_EQ(direct.redirect_url, curl.redirect_url);
    EXPECT_EQ(direct.error_kind, curl.error_kind);
    if (c.same_error_text) {
      EXPECT_EQ(direct.error, curl.error);
    }
    // A silent peer is still busy with the first request when the second comes.
    EXPECT_EQ(peer.requests().size(), c.script.stay_silent ? 1u : 2u);
  }
}

TEST(HttpClient, TheDirectRequestCarriesTheHeadersAndTheBody) {
  HttpPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  HttpRequest req;
  req.method = "POST";
  req.url = peer.url("/api/x?y=1#part");
  req.headers = {"Content-Type: application/json", "Authorization: Bearer t0ken"};
  req.body = R"({"名":"值"})";
  req.prefer_direct = true;
  const HttpResponse res = http_request(req);
  ASSERT_TRUE(res.answered) << res.error;
  EXPECT_EQ(res.body, "ok");
  ASSERT_EQ(peer.requests().size(), 1u);
  const std::string seen = peer.requests()[0];
  EXPECT_EQ(seen.rfind("POST /api/x?y=1 HTTP/1.1\r\n", 0), 0u) << seen;
  for (const std::string& line : {"Host: 127.0.0.1:" + std::to_string(peer.port()), std::string("Content-Type: application/json"),
                                 std::string("Authorization: Bearer t0ken"), std::string("Content-Length: 13")})
    EXPECT_NE(seen.find(line + "\r\n"), std::string::npos) << line << " in " << seen;
  EXPECT_EQ(seen.substr(seen.size() - req.body.size()), req.body);
}

TEST(HttpClient, NoPeerOrNoNameFailsAlikeOnBothPaths) {
  tcp::endpoint free_port;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free_port = a.local_endpoint();
  }
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(free_port.port()) + "/v",
                                std::string("http://no-such-host.invalid/v")}) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.url = url;
    req.timeout_ms = 2000;
    HttpResponse curl;
    const HttpResponse direct = both_ways(req, &curl);
    EXPECT_FALSE(direct.answered);
    EXPECT_FALSE(curl.answered);
    EXPECT_FALSE(direct.error.empty());
    // Where no name server answers (a machine without network), a lookup may outlast the
    // time-out on one path and not on the other; an answered lookup reads alike.
    const bool slow_lookup =
        direct.error_kind == "CURLE_OPERATION_TIMEDOUT" || curl.error_kind == "CURLE_OPERATION_TIMEDOUT";
    if (url.find(".invalid") == std::string::npos || !slow_lookup) {
      EXPECT_EQ(direct.error_kind, curl.error_kind) << direct.error << " / " << curl.error;
    }
  }
}

// A proxy set in the environment is libcurl's to speak: the direct path steps aside.
TEST(HttpClient, AProxyInTheEnvironmentTakesTheRequestToLibcurl) {
  HttpPeer proxy({"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"});
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  HttpRequest req;
  req.url = "http://update.example.com/api/client/version";
  req.prefer_direct = true;
  req.timeout_ms = 2000;
  const HttpResponse res = http_request(req);
  unsetenv("http_proxy");
  ASSERT_TRUE(res.answered) << res.error;
  EXPECT_EQ(res.body, "proxied");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].rfind("GET http://update.example.com/api/client/version HTTP/1.1", 0), 0u);
}

// A self-signed certificate for one DNS name, made by the openssl tool.
void make_certificate(const fs::path& dir, const std::string& dns) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + dns +
                          " -addext subjectAltName=DNS:" + dns + " -keyout '" + (dir / "key.pem").string() +
                          "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(HttpClient, TheDirectPathChecksTheCertificateAndItsName) {
  const fs::path dir = fs::temp_directory_path() / ("zelvo-http-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* cert_name;
    bool trusted;  // the certificate is in the trust store the direct path reads
    bool answered;
  } cases[] = {{"localhost", true, true}, {"other.example", true, false}, {"localhost", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert_name) + (c.trusted ? " trusted" : " unknown"));
    make_certificate(dir, c.cert_name);
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain_file((dir / "cert.pem").string());
    tls.use_private_key_file((dir / "key.pem").string(), ssl::context::pem);
    HttpPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"}, &tls);
    if (c.trusted) setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
    HttpRequest req;
    req.url = "https://localhost:" + std::to_string(peer.port()) + "/v";
    req.prefer_direct = true;
    req.timeout_ms = 3000;
    const HttpResponse res = http_request(req);
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(res.answered, c.answered) << res.error;
    if (c.answered) {
      EXPECT_EQ(res.body, "secret");
    } else {
      EXPECT_EQ(res.error_kind, "CURLE_PEER_FAILED_VERIFICATION") << res.error;
      EXPECT_TRUE(res.body.empty());
      // libcurl, which trusts only the system's store, refuses the peer alike.
      req.prefer_direct = false;
      EXPECT_EQ(http_request(req).error_kind, "CURLE_PEER_FAILED_VERIFICATION");
    }
  }
  fs::remove_all(dir);
}

// The address checks read a URL's host with url_host and libcurl connects to the host it
// reads itself: an address the two read differently is refused before anything is sent.
TEST(HttpClient, AnAddressWhoseHostLibcurlReadsDifferentlyIsRefused) {
  auto entry = platform::module_symbol(kHttpModule, kHttpEntry);
  ASSERT_TRUE(entry) << entry.error();
  HttpEngine* curl = reinterpret_cast<CreateHttpEngine>(entry.value())();
  // Everyday addresses: read alike.
  for (const char* url : {"http://Example.com:8080/x", "https://user:pw@svc.example.com/", "http://[::1]:5208/a",
                          "http://127.1/", "http://0x7f000001/", "http://2130706433/", "http://h.example?x=1",
                          "http://h.example#frag", "http://h.example/a@b", "http://例子.中国/", "ws://LOCALHOST:5208/ws",
                          "http://127.0.0.1./", "http://[::ffff:127.0.0.1]/"}) {
    std::string theirs = curl->host_of(url);
    for (char& ch : theirs) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(url_host(url), theirs) << url;
  }
  // Hostile ones: read alike, or refused.
  HttpPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  const std::string p = std::to_string(peer.port());
  for (const std::string& url :
       {"http://evil.example\\@127.0.0.1:" + p + "/", "http://a@b@127.0.0.1:" + p + "/",
        "http://[fe80::1%25lo]:" + p + "/", "http://127.0.0.1%2f.evil.example:" + p + "/",
        "http://%31%32%37.0.0.1:" + p + "/", "http://127.0.0.1:" + p + "\\@evil.example/",
        "http://127.0.0.1:" + p + ":80/", "http://evil.example%00.127.0.0.1:" + p + "/"}) {
    std::string theirs = curl->host_of(url);
    for (char& ch : theirs) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (theirs.empty() || url_host(url) == theirs) continue;
    const std::size_t seen = peer.requests().size();
    HttpRequest req;
    req.url = url;
    req.timeout_ms = 1000;
    const HttpResponse res = http_request(req);
    EXPECT_FALSE(res.answered) << url;
    EXPECT_EQ(res.error_kind, "CURLE_URL_MALFORMAT") << url << ": " << res.error;
    EXPECT_EQ(peer.requests().size(), seen) << url;
  }
}

}  // namespace
}  // namespace zelvo::net
