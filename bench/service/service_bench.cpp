// Load on a running zelvo-service: N simulated agents that answer like the client, K operator
// clients sending commands through POST /api/agent/send, and 64 calls to silent machines
// while health and sign-in are timed.
//   service_bench --port PORT --outbox DIR --agents N --operators K [--second-port PORT]
// With --second-port the operator calls go to another instance on the same database, so every
// command crosses instances.
//
// The service answers an agent's upgrade once the machine is reachable, so the bench starts
// listing and calling as soon as every handshake is done, with no pause. Failed calls and
// machines missing from the online list are counted and printed; latencies are those of the
// calls that succeeded; any failure makes the exit status 1.
#include "core/json.hpp"

#include <utility>  // Boost 1.74 asio needs it in C++20

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/resource.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using zelvo::Json;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One keep-alive HTTP connection.
class HttpClient {
 public:
  // Connects at once, so a constructed client is ready for request(). A connect that fails throws
  // from here.
  explicit HttpClient(int port) : port_(port), stream_(ioc_) { connect(); }
  // Sends one request and waits for its response. The status comes back with the parsed body, or
  // with an empty Json when raw is given and takes the body text instead. A transport error gives
  // status 0, which callers count as a failure because it is not 200.
  std::pair<int, Json> request(http::verb verb, const std::string& path, const Json& body, const std::string& token,
                               std::string* raw = nullptr) {
    http::request<http::string_body> req(verb, path, 11);
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(true);
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (verb == http::verb::post) {
      req.set(http::field::content_type, "application/json");
      req.body() = body.dump();
    }
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream_, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(stream_, buffer_, res, ec);
    if (ec) {
      // The old connection is unusable after an error, so a new one is opened for the next call.
      // The failed request itself is not sent again.
      connect();
      return {0, Json()};
    }
    if (raw) {
      *raw = std::move(res.body());
      return {static_cast<int>(res.result_int()), Json()};
    }
    // With exceptions turned off, a body that is not JSON yields a discarded value and the HTTP
    // status still reaches the caller.
    return {static_cast<int>(res.result_int()), Json::parse(res.body(), nullptr, false)};
  }

 private:
  // Closes the socket first, with the error ignored, because the same stream serves both the first
  // connect and every reconnect. The connect call takes no error code and so throws on failure.
  void connect() {
    beast::error_code ec;
    stream_.socket().close(ec);
    tcp::resolver r(ioc_);
    stream_.connect(r.resolve("127.0.0.1", std::to_string(port_)));
  }
  int port_;
  // Has to stay declared before stream_, which is constructed from it.
  net::io_context ioc_;
  beast::tcp_stream stream_;
  // Belongs to the connection, not to one request: a read may take in more bytes than one response
  // needs, and the next read continues from them.
  beast::flat_buffer buffer_;
};

// Finds the login code by reading the user's message file from the outbox directory. Gives an
// empty string when there is no matching file or no code in it.
std::string newest_code(const std::filesystem::path& outbox, const std::string& user) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(outbox))
    if (e.path().filename().string().find("-login-" + user + ".txt") != std::string::npos) files.push_back(e.path());
  // The last path in sort order is taken as the newest, which relies on the file names sorting by
  // time.
  std::sort(files.begin(), files.end());
  if (files.empty()) return {};
  std::ifstream in(files.back());
  std::stringstream ss;
  ss << in.rdbuf();
  std::smatch m;
  const std::string text = ss.str();
  // Six digits count only when no other digit touches them: "code 123456." gives 123456, while
  // 1234567 gives nothing. Group 2 is the code without its neighbours.
  return std::regex_search(text, m, std::regex(R"((^|[^0-9])([0-9]{6})([^0-9]|$))")) ? std::string(m[2]) : "";
}

// Signs in with two steps that depend on each other: send-code makes the service write a code,
// newest_code() picks it up from the outbox, and login trades it for a token. The outbox must
// therefore be that of the instance c talks to. Passwords follow the "pass-" plus user name
// pattern used at registration.
std::string sign_in(HttpClient& c, const std::filesystem::path& outbox, const std::string& user) {
  c.request(http::verb::post, "/api/auth/send-code", Json{{"username", user}, {"password", "pass-" + user}}, "");
  const std::string code = newest_code(outbox, user);
  auto [st, body] = c.request(http::verb::post, "/api/auth/login",
                              Json{{"username", user}, {"password", "pass-" + user}, {"code", code}}, "");
  if (st != 200) throw std::runtime_error("sign-in failed: " + body.dump());
  // The token is taken from the top level of the answer, or else from its "data" object.
  return body.value("token", body.contains("data") ? body["data"].value("token", "") : "");
}

// Counted up by the I/O threads in Agent::read() and printed after the SIGTERM measurement.
std::atomic<int> closed_by_service{0};

// A simulated agent: answers every command at once (or never, when silent).
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Two threads run the io_context, so the strand keeps the handlers of one agent from running at
  // the same time.
  Agent(net::io_context& ioc, bool silent) : ws_(net::make_strand(ioc)), silent_(silent) {}
  // Connects, upgrades to a WebSocket and then enters the read loop. Each step's handler holds a
  // shared pointer, which is all that keeps the agent alive, since main() keeps none. The two
  // counters are held by reference and must outlive the I/O threads. An agent adds one to either
  // connected or refused once its attempt is settled.
  void start(int port, const std::string& mid, const std::string& token, std::atomic<int>& connected,
             std::atomic<int>& refused) {
    mid_ = mid;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(ws_).async_connect(
        ep, [self = shared_from_this(), token, port, &connected, &refused](beast::error_code ec) {
          if (ec) {
            ++refused;
            return;
          }
          // The decorator adds the token to the upgrade request, so it must be set before the
          // handshake starts.
          self->ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
            r.set(http::field::authorization, "Bearer " + token);
          }));
          self->ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/ws/agent?mid=" + self->mid_ + "&name=bench",
                                    [self, &connected, &refused](beast::error_code ec2) {
                                      if (ec2) {
                                        ++refused;
                                        return;
                                      }
                                      ++connected;
                                      self->read();
                                    });
        });
  }

 private:
  // Handles one message and then starts itself again, so an agent has one read or one write under
  // way at a time. A read error ends the loop and releases the agent.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        // Only a completed WebSocket close counts here; a connection that just drops gives another
        // error.
        if (ec == websocket::error::closed) ++closed_by_service;
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Without this the next message would be appended to the text of the present one.
      self->buffer_.consume(self->buffer_.size());
      if (!self->silent_) {
        Json m = Json::parse(text, nullptr, false);
        // The reply carries the command's _msg_id back. Messages without one are read and left
        // unanswered.
        if (m.is_object() && m.contains("_msg_id")) {
          Json reply{{"type", "tasks"}, {"tasks", Json::array()}, {"_msg_id", m["_msg_id"]}};
          self->out_ = reply.dump();
          self->ws_.text(true);
          // The write does not copy the text, so out_ must stay unchanged until it completes.
          // Reading again only from the completion handler ensures that.
          self->ws_.async_write(net::buffer(self->out_), [self](beast::error_code, std::size_t) { self->read(); });
          return;
        }
      }
      // Silent agents keep reading too, which lets Beast handle ping and close frames while their
      // commands stay unanswered.
      self->read();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string mid_, out_;
  bool silent_;
};

// Resident memory of a process in kB, from the VmRSS line of its status file: "VmRSS: 51200 kB"
// gives 51200. Returns -1 when the file or the line is absent.
long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Sorts its own copy and takes the value at index p × size, rounded down and capped at the last
// one. With 20 samples, 0.5 takes index 10 and 1.0 gives 20, capped to 19, the maximum. No samples
// give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, second = 0, agents = 100, operators = 8, pid = 0;
  std::filesystem::path outbox, outbox2;
  // Options are read as name and value pairs; an unknown name is skipped together with its value.
  // --second-outbox is where the second instance's codes are read, and --pid turns on the memory
  // figure and the SIGTERM measurement.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::stoi(v);
    else if (a == "--second-port") second = std::stoi(v);
    else if (a == "--outbox") outbox = v;
    else if (a == "--second-outbox") outbox2 = v;
    else if (a == "--agents") agents = std::stoi(v);
    else if (a == "--operators") operators = std::stoi(v);
    else if (a == "--pid") pid = std::stoi(v);
  }
  // Each agent and each client holds a socket, so the soft limit on open files is raised to the
  // hard one before any of them connects.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  HttpClient setup(port);
  // The answer is not looked at; if the account cannot be used, the sign-in that follows throws.
  setup.request(http::verb::post, "/api/auth/register",
                Json{{"username", "boss"}, {"password", "pass-boss"}, {"email", "boss@example.com"}, {"tenantName", "压测"}}, "");
  std::string admin = sign_in(setup, outbox, "boss");
  // Needs the admin token, and must come before staff signs in. The agents connect with the staff
  // token, the operators call with the admin one.
  setup.request(http::verb::post, "/api/tenant/employees",
                Json{{"username", "staff"}, {"password", "pass-staff"}, {"email", "staff@example.com"}}, admin);
  const std::string staff = sign_in(setup, outbox, "staff");
  int call_port = port;
  if (second) {
    HttpClient other(second);
    // Operator calls go to the second instance, so their token is obtained there, while the agents
    // still connect to the first port.
    admin = sign_in(other, outbox2, "boss");
    call_port = second;
  }

  // Health is probed all along, from the first connect to the last waiting call.
  std::atomic<bool> probing{true};
  // Written by the probe thread alone and read by main() only after the join.
  std::vector<double> health_all;
  std::thread health_probe([&] {
    HttpClient c(call_port);
    while (probing) {
      const auto t = Clock::now();
      c.request(http::verb::get, "/api/health", Json(), "");
      health_all.push_back(ms_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  net::io_context ioc;
  std::atomic<int> connected{0}, refused{0};
  const int total = agents + 64;
  const auto t0 = Clock::now();
  for (int i = 0; i < agents; ++i)
    std::make_shared<Agent>(ioc, false)->start(port, "m" + std::to_string(i), staff, connected, refused);
  for (int i = 0; i < 64; ++i)
    std::make_shared<Agent>(ioc, true)->start(port, "quiet" + std::to_string(i), staff, connected, refused);
  std::vector<std::thread> io;
  // The agents are started before these threads because run() returns as soon as the context has
  // no work.
  for (int i = 0; i < 2; ++i) io.emplace_back([&] { ioc.run(); });
  while (connected + refused < total && ms_since(t0) < 120000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The wait ends when every agent has either connected or failed, or after 120 seconds.
  const double connect_ms = ms_since(t0);

  // The list right after the last connect was confirmed: every machine must be online in it.
  HttpClient lister(call_port);
  std::vector<double> online_ms;
  std::size_t first_listed = 0, listed = 0;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    std::string raw;  // the client's own parsing is not the service's time
    lister.request(http::verb::post, "/api/client/online", Json::object(), admin, &raw);
    online_ms.push_back(ms_since(t));
    listed = 0;
    // Counts matches in the raw text, which relies on the service writing its JSON without a space
    // after the colon.
    for (std::size_t p = raw.find("\"online\":true"); p != std::string::npos; p = raw.find("\"online\":true", p + 1))
      ++listed;
    if (i == 0) first_listed = listed;
  }
  // The cap keeps the unsigned subtraction from wrapping: of 164 machines, 160 listed gives 4
  // missing, and 170 listed gives 0.
  const std::size_t unlisted = static_cast<std::size_t>(total) - std::min(first_listed, static_cast<std::size_t>(total));

  // Operator calls to answering machines.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(operators));
  std::atomic<int> failures{0};
  std::mutex failure_mutex;
  std::string failure_sample;
  const auto t1 = Clock::now();
  {
    std::vector<std::thread> ops;
    for (int k = 0; k < operators; ++k)
      ops.emplace_back([&, k] {
        HttpClient c(call_port);
        // With 8 operators each makes 2000 / 8 + 50 = 300 calls, 2400 in all.
        for (int n = 0; n < 2000 / operators + 50; ++n) {
          // Spreads the calls over the answering machines: with 100 agents, operator 1 starts at
          // m19 (7919 % 100) and goes on to m50. There must be at least one agent.
          const std::string mid = "m" + std::to_string((k * 7919 + n * 31) % agents);
          const auto t = Clock::now();
          auto [st, body] = c.request(http::verb::post, "/api/agent/send",
                                      Json{{"mid", mid}, {"message", {{"type", "get_tasks"}}}}, admin);
          const double ms = ms_since(t);
          if (st == 200) {
            // Each thread appends only to its own list, so no lock is needed; the shared failure
            // sample below does need one.
            lat[static_cast<std::size_t>(k)].push_back(ms);
          } else {
            ++failures;
            std::lock_guard lock(failure_mutex);
            if (failure_sample.empty()) failure_sample = mid + ": HTTP " + std::to_string(st) + " " + body.dump();
          }
        }
      });
    for (auto& t : ops) t.join();
  }
  // Wall time over all operators together, so the rate printed from it is the total: 2400
  // successes in 4 s give 600 per second.
  const double relay_s = ms_since(t1) / 1000;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  const std::size_t attempted = all.size() + static_cast<std::size_t>(failures.load());

  // 64 calls to silent machines, then health and sign-in while they wait.
  std::vector<std::thread> waiting;
  for (int i = 0; i < 64; ++i)
    waiting.emplace_back([&, i] {
      HttpClient c(call_port);
      c.request(http::verb::post, "/api/agent/send",
                Json{{"mid", "quiet" + std::to_string(i)}, {"message", {{"type", "get_tasks"}}}}, admin);
    });
  // Gives the calls time to reach the service before the probes start.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  HttpClient probe(call_port);
  std::vector<double> health_ms, signin_ms;
  for (int i = 0; i < 10; ++i) {
    auto t = Clock::now();
    probe.request(http::verb::get, "/api/health", Json(), "");
    health_ms.push_back(ms_since(t));
    t = Clock::now();
    probe.request(http::verb::post, "/api/auth/send-code", Json{{"username", "boss"}, {"password", "pass-boss"}}, "");
    signin_ms.push_back(ms_since(t));
  }
  // The probe thread must be finished before health_all is read for the printout.
  probing = false;
  health_probe.join();

  // An agent that had not settled when the connect wait ended is in neither counter, but it still
  // shows up as unlisted if the first list lacks it.
  const bool ok = refused == 0 && failures == 0 && unlisted == 0;
  std::cout << "agents " << agents << ", operators " << operators << (second ? ", across instances" : "") << "\n"
            << "  connect all: " << connect_ms << " ms (" << connected << " confirmed, " << refused << " failed)\n";
  if (pid) std::cout << "  service RSS: " << rss_kb(pid) / 1024 << " MiB\n";
  std::cout << "  /api/client/online: " << first_listed << " of " << total << " online right after the connects ("
            << unlisted << " missing), " << listed << " at the end; p50 " << percentile(online_ms, 0.5) << " ms, max "
            << percentile(online_ms, 1.0) << " ms\n"
            << "  operator calls: " << attempted << " in " << relay_s << " s, " << failures << " failed; "
            << all.size() / relay_s << " succeeded/s, p50 " << percentile(all, 0.5) << " ms, p99 "
            << percentile(all, 0.99) << " ms\n";
  if (!failure_sample.empty()) std::cout << "  first failed call: " << failure_sample << "\n";
  std::cout << "  health throughout: p99 " << percentile(health_all, 0.99) << " ms, max " << percentile(health_all, 1.0)
            << " ms (" << health_all.size() << " probes)\n"
            << "  with 64 calls waiting on silent machines: health max " << percentile(health_ms, 1.0)
            << " ms, send-code max " << percentile(signin_ms, 1.0) << " ms" << std::endl;
  std::cout << "  RESULT " << (ok ? "ok" : "FAILED") << std::endl;
  if (pid) {
    // SIGTERM with the 64 calls still waiting: time until the process is gone.
    const auto t = Clock::now();
    kill(pid, SIGTERM);
    // The process counts as gone when its status file cannot be read, or when its state is Z: it
    // has exited but its parent has not collected it yet.
    auto gone = [pid] {
      std::ifstream in("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
      return true;
    };
    while (!gone() && ms_since(t) < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double stop_ms = ms_since(t);
    // Lets the I/O threads handle close frames that are still arriving before the counter is
    // printed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::cout << "  SIGTERM: exited in " << stop_ms << " ms, close frames at " << closed_by_service << " of "
              << connected << " agents" << std::endl;
  }
  // No destructors run, which matters because destroying the still joinable threads would call
  // std::terminate. Streams are not flushed either, so the last output above ends with std::endl.
  std::_Exit(ok ? 0 : 1);  // the waiting calls and agents need no tidy end
}
