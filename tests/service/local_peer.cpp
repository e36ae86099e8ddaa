/*
 * Runs a small HTTP server on loopback with one thread. The constructor binds and listens before
 * it starts that thread, so url() is usable at once and early connections queue up. The thread
 * takes one connection at a time, records the request, asks the responder for the answer and
 * writes it. The record is shared with the test's thread under one mutex, and the destructor ends
 * the loop with a flag plus a connection to itself.
 */
#include "service/local_peer.hpp"

#include <utility>  // Boost 1.74 asio needs it in C++20

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

namespace zelvo::testing {

struct LocalPeer::Impl {
  explicit Impl(Responder r) : responder(std::move(r)) {}

  void serve() {
    namespace beast = boost::beast;
    namespace http = beast::http;
    while (!stopping) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      // The destructor's own connection arrives here with stopping already set, so it is dropped
      // unread and the loop test ends the thread.
      if (ec || stopping) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      Seen s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      s.body = req.body();
      for (const auto& f : req) {
        std::string name(f.name_string());
        // Content-Type is stored as content-type; a header sent twice keeps its last value.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[name] = std::string(f.value());
      }
      {
        // Recorded before the responder runs, so a client holding its answer finds its request in
        // requests(). The lock ends before the delay, leaving the record readable during a slow
        // answer.
        std::lock_guard lock(mutex);
        seen.push_back(s);
      }
      const Answer a = responder(s);
      if (a.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      res.set(http::field::content_type, a.content_type);
      res.keep_alive(false);
      res.body() = a.body;
      // Derives Content-Length from the body, so the body must be set first.
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Responder responder;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<Seen> seen;
};

LocalPeer::LocalPeer(Responder responder) : impl_(std::make_unique<Impl>(std::move(responder))) {
  namespace net = boost::asio;
  Impl& i = *impl_;
  i.acceptor.open(net::ip::tcp::v4());
  i.acceptor.set_option(net::socket_base::reuse_address(true));
  // Port 0 lets the system choose a free port, which is read back below.
  i.acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
  i.acceptor.listen();
  i.port = i.acceptor.local_endpoint().port();
  i.thread = std::thread([&i] { i.serve(); });
}

LocalPeer::~LocalPeer() {
  impl_->stopping = true;
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket wake(impl_->ioc);
  // accept blocks without looking at the flag, so a connection has to wake it. The flag is set
  // first: otherwise the thread would wait for a request on this socket, which stays open during
  // the join.
  wake.connect({boost::asio::ip::make_address("127.0.0.1"), impl_->port}, ec);
  impl_->thread.join();
}

std::string LocalPeer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<LocalPeer::Seen> LocalPeer::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

LocalPeer::Seen LocalPeer::last() {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen.empty() ? Seen{} : impl_->seen.back();
}

}  // namespace zelvo::testing
