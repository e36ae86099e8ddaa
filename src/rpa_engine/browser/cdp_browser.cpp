/*
 * Adapts the DevTools client to the engine's browser interfaces. The connector opens a connection
 * on a port and moves it into a session, the session wraps the pages of the first context as tabs,
 * and tab calls go straight to the wrapped page. Two helpers at the end lead back from an engine
 * tab or session to its cdp object.
 */
#include "rpa_engine/browser/cdp_browser.hpp"

#include "core/ignored.hpp"

#include <stdexcept>

namespace zelvo::rpa_engine {

std::string CdpTab::url() { return page_.url(); }
std::string CdpTab::title() { return page_.title(); }
void CdpTab::bring_to_front() { page_.bring_to_front(); }
void CdpTab::close() { page_.close(); }
bool CdpTab::is_closed() { return page_.is_closed(); }
std::vector<std::uint8_t> CdpTab::screenshot_png() { return page_.screenshot(); }

CdpSession::~CdpSession() {
  // A destructor that lets an exception out terminates the process, so a failed disconnect ends
  // here.
  try {
    browser_.disconnect();
  } catch (...) {
    ignore_exception("断开浏览器连接");
  }
}

std::vector<std::shared_ptr<BrowserTab>> CdpSession::tabs() {
  std::vector<std::shared_ptr<BrowserTab>> out;
  // A browser that went away has no tabs: the run goes on and each web step fails on
  // its own (its tab's calls report the closed target) instead of the whole run ending.
  if (!browser_.connected()) return out;
  const auto contexts = browser_.contexts();
  if (contexts.empty()) return out;
  std::vector<std::shared_ptr<CdpTab>> now;
  for (cdp::Page& page : contexts.front().pages()) {
    std::shared_ptr<CdpTab> tab;
    for (const auto& k : known_) {
      if (k->page() == page) {
        tab = k;
        break;
      }
    }
    // Only a page with no earlier object gets a new one, so pointers callers already hold stay
    // comparable with this listing.
    if (!tab) tab = std::make_shared<CdpTab>(page);
    now.push_back(tab);
    out.push_back(tab);
  }
  // Replacing the list forgets closed pages: with A and B known and B and C listed, B and C
  // remain, and A's object lives on only in callers that hold it.
  known_ = std::move(now);
  return out;
}

void CdpSession::detach() { browser_.disconnect(); }

std::unique_ptr<BrowserSession> CdpBrowserConnector::attach(int port, std::chrono::milliseconds timeout) {
  auto browser = cdp::Browser::connect(port, timeout);
  return std::make_unique<CdpSession>(std::move(browser));
}

std::shared_ptr<BrowserConnector> make_cdp_browser_connector() { return std::make_shared<CdpBrowserConnector>(); }

const cdp::Page& cdp_page(const BrowserTab& tab) {
  const auto* t = dynamic_cast<const CdpTab*>(&tab);
  if (!t) throw std::runtime_error("the current tab is not a DevTools tab");
  return t->page();
}

// The pointer leads into the session and is valid only while the session lives.
const cdp::Browser* cdp_browser(const BrowserSession& session) {
  const auto* s = dynamic_cast<const CdpSession*>(&session);
  return s ? &s->browser() : nullptr;
}

}  // namespace zelvo::rpa_engine
