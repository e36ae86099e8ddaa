#pragma once
// A small HTTP peer for answers the real service never gives (HTML bodies, empty bodies,
// 5xx statuses, slow answers) and to see exactly what the client sent. It stands in for the
// web service or an AI provider only where those cannot produce the case under test.
// Link zelvo_test_peer (Beast is compiled there once, not in every test).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::testing {

class LocalPeer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    bool has(const std::string& name) const { return headers.count(name) != 0; }
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;
  };
  using Responder = std::function<Answer(const Seen&)>;

  // Listens on a free port of 127.0.0.1 and answers one request per connection.
  explicit LocalPeer(Responder responder);
  ~LocalPeer();
  LocalPeer(const LocalPeer&) = delete;
  LocalPeer& operator=(const LocalPeer&) = delete;

  std::string url() const;
  std::vector<Seen> requests();
  Seen last();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::testing
