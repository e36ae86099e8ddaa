#pragma once
// Entry point of the DevTools Protocol client.
//
//   auto browser = cdp::Browser::connect(9222, cdp::Ms(5000));
//   for (cdp::Page& tab : browser.contexts().front().pages()) { ... }
//
// Error handling: every call returns its result or throws cdp::Error (TimeoutError,
// TargetClosedError); no call waits longer than its time-out (kDefaultTimeout where a
// call takes none). One WebSocket to the browser and one I/O thread per Browser; the
// handles (Browser, Context, Page, Frame, Locator) are cheap to copy and share that
// connection.
// Different threads may use different pages at the same time.
#include "cdp/page.hpp"
#include "cdp/types.hpp"

#include <memory>
#include <string>
#include <vector>

namespace zelvo::cdp {

struct BrowserState;

// The automation browser's debug port: $ZELVO_CHROME_DEBUG_PORT when it holds a port
// number (1-65535), else 9222.
int debug_port();

// A browser context (profile): its tabs in the browser's order.
class Context {
 public:
  const std::string& id() const { return id_; }
  std::vector<Page> pages() const;
  // Opens a tab in this context (about:blank unless given) and returns it.
  Page new_page(const std::string& url = "about:blank") const;
  // Closes a context made by Browser::new_context with all its tabs.
  void close() const;

 private:
  friend class Browser;
  Context(std::shared_ptr<BrowserState> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
  std::shared_ptr<BrowserState> state_;
  std::string id_;
};

class Browser {
 public:
  // Attaches to the browser at http://127.0.0.1:{port}: finds the browser's WebSocket
  // through /json/version and opens it. Throws when nothing answers within the time-out.
  static Browser connect(int port, Ms timeout = Ms(5000));

  // The default context first, then every other context that has tabs or was made
  // through this connection, in the order they were first seen.
  std::vector<Context> contexts() const;
  // All tabs of all contexts ("page" targets only), in the browser's order: tabs that
  // were open before connect() by their last activity (the most recently used last,
  // which for untouched tabs is the order they were opened in), then the tabs opened
  // since, in the order they appeared.
  std::vector<Page> pages() const;
  Page new_page(const std::string& url = "about:blank") const;
  // A new, empty browser context (its own cookies and storage).
  Context new_context() const;

  std::string version() const;  // "Chrome/156.0…"
  bool connected() const;
  // Closes the connection; the browser keeps running.
  void disconnect();

 private:
  explicit Browser(std::shared_ptr<BrowserState> state) : state_(std::move(state)) {}
  std::shared_ptr<BrowserState> state_;
};

}  // namespace zelvo::cdp
