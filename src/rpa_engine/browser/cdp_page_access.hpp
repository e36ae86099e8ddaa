#pragma once
// The DevTools tabs and sessions with the page operations the result and data steps use:
// a tab that also offers PageAccess, a session that also opens tabs (TabOpener), the
// connector that hands them out, and the web field access of the data steps.
//
//   engine.browser = make_cdp_page_connector();
//   data_options.web = make_cdp_web_data_access();
//
// The tabs stay CdpTab and the sessions CdpSession, so the web steps find their cdp
// objects in them as before.
#include "rpa_engine/browser/cdp_browser.hpp"
#include "rpa_engine/engine/page_access.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace zelvo::rpa_engine {

class CdpPageTab : public CdpTab, public PageAccess {
 public:
  explicit CdpPageTab(cdp::Page page) : CdpTab(std::move(page)) {}
  void navigate(const std::string& url, std::chrono::milliseconds timeout) override;
  Json evaluate(const std::string& function, const Json& arg, std::chrono::milliseconds timeout) override;
};

class CdpPageSession : public CdpSession, public TabOpener {
 public:
  explicit CdpPageSession(cdp::Browser browser) : CdpSession(std::move(browser)) {}
  std::vector<std::shared_ptr<BrowserTab>> tabs() override;
  std::shared_ptr<BrowserTab> open_tab() override;

 private:
  // The tab object of a page: the one handed out before, else a new one.
  std::shared_ptr<CdpPageTab> tab_for(const cdp::Page& page);
  std::mutex mutex_;
  std::vector<std::shared_ptr<CdpPageTab>> known_;
};

class CdpPageConnector : public BrowserConnector {
 public:
  std::unique_ptr<BrowserSession> attach(int port, std::chrono::milliseconds timeout) override;
};

std::shared_ptr<BrowserConnector> make_cdp_page_connector();

// Web fields of a DevTools tab for db_input and sql_execute. A selector must match
// exactly one element of the tab's main frame; it is waited for up to 2000 ms.
class CdpWebDataAccess : public WebDataAccess {
 public:
  void fill(BrowserTab& tab, const std::string& selector, const std::string& value) override;
  std::string read_value(BrowserTab& tab, const std::string& selector) override;
  void click_at(BrowserTab& tab, double x, double y) override;
  void press(BrowserTab& tab, const std::string& keys) override;
};

std::shared_ptr<WebDataAccess> make_cdp_web_data_access();

}  // namespace zelvo::rpa_engine
