#pragma once
// The engine's browser interface over our DevTools client: one cdp::Browser per run,
// the tabs of its first context, and a tab type that web steps reach through
// dynamic_cast to get at the cdp::Page.
#include "cdp/browser.hpp"
#include "rpa_engine/engine/browser.hpp"

#include <memory>

namespace zelvo::rpa_engine {

class CdpTab : public BrowserTab {
 public:
  explicit CdpTab(cdp::Page page) : page_(std::move(page)) {}
  std::string url() override;
  std::string title() override;
  void bring_to_front() override;
  void close() override;
  bool is_closed() override;
  std::vector<std::uint8_t> screenshot_png() override;

  const cdp::Page& page() const { return page_; }

 private:
  cdp::Page page_;
};

class CdpSession : public BrowserSession {
 public:
  explicit CdpSession(cdp::Browser browser) : browser_(std::move(browser)) {}
  ~CdpSession() override;
  std::vector<std::shared_ptr<BrowserTab>> tabs() override;
  void detach() override;

  const cdp::Browser& browser() const { return browser_; }

 private:
  cdp::Browser browser_;
  // Tabs handed out so far, so that the same tab keeps the same object.
  std::vector<std::shared_ptr<CdpTab>> known_;
};

class CdpBrowserConnector : public BrowserConnector {
 public:
  std::unique_ptr<BrowserSession> attach(int port, std::chrono::milliseconds timeout) override;
};

std::shared_ptr<BrowserConnector> make_cdp_browser_connector();

// The cdp page behind an engine tab; throws when the tab is of another kind.
const cdp::Page& cdp_page(const BrowserTab& tab);
// The cdp browser behind a session; nullptr when the session is of another kind.
const cdp::Browser* cdp_browser(const BrowserSession& session);

}  // namespace zelvo::rpa_engine
