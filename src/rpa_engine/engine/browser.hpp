#pragma once
// The engine's view of the automation browser: one attachment per run to the browser's
// debug endpoint, the tabs of its first context in the browser's order, and per tab
// its address, title, bring-to-front, close and closed state. The browser layer
// implements it over the DevTools client; web step executors reach their own tab type
// from a BrowserTab (dynamic_cast to the implementation's class).
//
// Errors are exceptions (std::exception with a readable message); nothing here may
// block longer than the time-outs given.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

class BrowserTab {
 public:
  virtual ~BrowserTab() = default;
  virtual std::string url() = 0;    // throws when the tab cannot be read
  virtual std::string title() = 0;  // throws when the tab cannot be read
  virtual void bring_to_front() = 0;
  virtual void close() = 0;
  virtual bool is_closed() = 0;
  // A PNG of what the tab shows now (the evidence of a failed step); throws when the tab
  // cannot take one.
  virtual std::vector<std::uint8_t> screenshot_png();
};

// One attachment; detach() leaves the browser and its tabs open.
class BrowserSession {
 public:
  virtual ~BrowserSession() = default;
  // The open tabs of the first browser context, in the browser's order. Throws when
  // the connection was lost.
  virtual std::vector<std::shared_ptr<BrowserTab>> tabs() = 0;
  virtual void detach() = 0;
};

class BrowserConnector {
 public:
  virtual ~BrowserConnector() = default;
  // Attaches to the browser at http://127.0.0.1:{port}; throws on failure or when
  // `timeout` passes.
  virtual std::unique_ptr<BrowserSession> attach(int port, std::chrono::milliseconds timeout) = 0;
};

// Used until a browser layer is wired in: every attachment fails, so web steps fail
// one by one with the "engine not ready" line.
class UnavailableBrowserConnector : public BrowserConnector {
 public:
  std::unique_ptr<BrowserSession> attach(int port, std::chrono::milliseconds timeout) override;
};

}  // namespace zelvo::rpa_engine
