#pragma once
// Test helpers: a headless Chromium on a free port with a fresh profile, and a small
// HTTP server for fixture pages. Both end with their owner (or the test process).
//
//   auto& chrome = zelvo::test::Chromium::shared();   // one per test binary
//   auto& web = zelvo::test::FixtureServer::shared(); // serves tests/fixtures/
//   auto browser = zelvo::cdp::Browser::connect(chrome.port());
//   page.navigate(web.url("cdp/tabs.html"));
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelvo::test {

class Chromium {
 public:
  struct Options {
    std::vector<std::string> extra_args;
    bool site_per_process = true;  // cross-site iframes run out of process
  };
  // Starts the browser (--remote-debugging-port=0, the port read from the profile's
  // DevToolsActivePort); throws std::runtime_error when it does not come up in 20 s.
  explicit Chromium(Options options);
  Chromium() : Chromium(Options{}) {}
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // The instance shared by the tests of one binary, ended at exit.
  static Chromium& shared();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& profile_dir() const { return profile_; }
  bool running() const;
  // SIGKILL to the browser and every process it started; waits for it.
  void kill();
  // Path of the browser binary: $ZELVO_TEST_CHROMIUM, else Debian's chromium binary.
  static std::string binary();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string profile_;
};

class FixtureServer {
 public:
  // Serves `root` over HTTP on 127.0.0.1 (python3 -m http.server on a free port).
  explicit FixtureServer(std::string root);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // Serving tests/fixtures/, shared by the tests of one binary.
  static FixtureServer& shared();

  int port() const { return port_; }
  // http://127.0.0.1:{port}/{path}
  std::string url(const std::string& path) const;
  // The same file from another site (http://localhost:{port}/{path}), for cross-origin frames.
  std::string other_origin_url(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zelvo::test
