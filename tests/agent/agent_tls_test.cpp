// wss: the channel client checks the service's certificate (trust store, host name, SNI).
// zelvo-service speaks plain HTTP only, so a minimal TLS WebSocket peer of the test plays
// the service here, with certificates made by the openssl tool.
#include "agent_fixture.hpp"
#include "webapi/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <mutex>

namespace zelvo::agent_test {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A self-signed certificate for one DNS name.
void make_certificate(const fs::path& dir, const std::string& dns) {
  // -nodes leaves the key without a passphrase, so the server can load it unattended. The name is
  // also given as subjectAltName, the field used for host checks. Being self-signed, cert.pem
  // serves as the trusted CA file as well.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + dns +
                          " -addext subjectAltName=DNS:" + dns + " -keyout '" + (dir / "key.pem").string() +
                          "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Accepts one connection, completes TLS and the upgrade, sends one command and reads the reply.
class TlsPeer {
 public:
  // The socket is listening and port_ is set before the thread starts, so a client may connect as
  // soon as the constructor returns.
  explicit TlsPeer(const fs::path& dir) : ctx_(ssl::context::tls_server) {
    ctx_.use_certificate_chain_file((dir / "cert.pem").string());
    ctx_.use_private_key_file((dir / "key.pem").string(), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsPeer() {
    // Destroying a thread that is still joinable would terminate the program. The join waits for
    // serve(), which blocks in accept until some client has connected.
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return port_; }
  // The thread writes the three public strings without a lock, so read them only after this call.
  // Call it at most once.
  void join() { thread_.join(); }
  std::string reply, sni, error;

 private:
  // A client that rejects the certificate makes the handshake or a later step throw. The exception
  // is kept as text, because one that left the thread function would end the whole test program.
  void serve() {
    try {
      tcp::socket socket(ioc_);
      acceptor_.accept(socket);
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx_);
      ws.next_layer().handshake(ssl::stream_base::server);
      // The name is known only once the handshake is done. It is null when the client sent none,
      // and a string must not be built from null.
      if (const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name))
        sni = name;
      ws.accept();
      ws.text(true);
      ws.write(net::buffer(std::string(R"({"type":"hello"})")));
      beast::flat_buffer buffer;
      ws.read(buffer);
      reply = beast::buffers_to_string(buffer.data());
      ws.close(websocket::close_code::normal);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Declared before acceptor_, which is constructed from it. All operations are synchronous, so
  // the context is never run.
  net::io_context ioc_;
  ssl::context ctx_;
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::thread thread_;
};

struct Result {
  bool connected = false;
  std::vector<std::string> console;
};

// Runs a client until its first console line or for about 5 s. That line decides the result: the
// connected message sets the flag, anything else leaves it false.
Result connect(const TlsPeer& peer, const std::string& host, const std::string& ca_file) {
  Result r;
  std::mutex m;
  webapi::WSClient::Options o;
  o.extra_ca_file = ca_file;
  o.reconnect_delay = 100ms;
  o.console = [&](const std::string& line) {
    std::lock_guard lock(m);
    r.console.push_back(line);
  };
  webapi::WSClient client("wss://" + host + ":" + std::to_string(peer.port()) + "/ws/agent?mid=t&name=t",
                          [](const std::string& type, const Json&) -> std::optional<Json> {
                            // Names the received type, so the peer's "hello" comes back as
                            // {"type":"echo","of":"hello"} and proves traffic in both directions.
                            return Json{{"type", "echo"}, {"of", type}};
                          },
                          o);
  client.start();
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(m);
      for (const auto& line : r.console) {
        if (line.rfind("[WS] 已连接到", 0) == 0) r.connected = true;
      }
      // Any line ends the wait, so a refusal is seen at once instead of after the full timeout.
      if (r.connected || !r.console.empty()) break;
    }
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(20ms);
  }
  if (r.connected) std::this_thread::sleep_for(300ms);  // let the reply go out
  // The callback writes to r under m, so the client is stopped first and the lock taken after it,
  // before r is handed back.
  client.stop();
  std::lock_guard lock(m);
  return r;
}

TEST(AgentTls, TrustedCertificateForTheHostConnectsWithSni) {
  const fs::path dir = temp_dir("tls");
  make_certificate(dir, "localhost");
  TlsPeer peer(dir);
  const Result r = connect(peer, "localhost", (dir / "cert.pem").string());
  // Must come before sni and reply are read, since the peer's thread fills them.
  peer.join();
  EXPECT_TRUE(r.connected) << (r.console.empty() ? "" : r.console.front());
  EXPECT_EQ(peer.sni, "localhost");
  EXPECT_EQ(parse_json(peer.reply), (Json{{"type", "echo"}, {"of", "hello"}}));
  fs::remove_all(dir);
}

TEST(AgentTls, UntrustedOrMismatchedCertificateIsRefused) {
  struct Case {
    const char* what;
    const char* cert_name;
    bool trust;
  };
  // Each case breaks one condition only. The first has the right name but no trust; the second is
  // trusted but names other.example while the client dials localhost. Both must fail in
  // certificate verification.
  for (const Case& c : {Case{"self-signed, not trusted", "localhost", false},
                        Case{"trusted, but for another host", "other.example", true}}) {
    const fs::path dir = temp_dir("tls");
    make_certificate(dir, c.cert_name);
    TlsPeer peer(dir);
    const Result r = connect(peer, "localhost", c.trust ? (dir / "cert.pem").string() : std::string());
    peer.join();
    EXPECT_FALSE(r.connected) << c.what;
    // ASSERT_ rather than EXPECT_, because front() on an empty vector is undefined.
    ASSERT_FALSE(r.console.empty()) << c.what;
    EXPECT_EQ(r.console.front().rfind("[WS] 连接异常: ", 0), 0u) << r.console.front();
    EXPECT_NE(r.console.front().find("certificate verify failed"), std::string::npos) << r.console.front();
    // No reply means that the handler's answer never reached a peer with a refused certificate.
    EXPECT_TRUE(peer.reply.empty());
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace zelvo::agent_test
