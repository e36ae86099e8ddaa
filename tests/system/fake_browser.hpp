#pragma once
// A stand-in for the automation browser behind the engine's browser interfaces
// (BrowserConnector, BrowserSession + TabOpener, BrowserTab + PageAccess). The real
// browser implements these over the DevTools client, whose tests run against headless
// Chromium with that client; here the pages are a table of addresses, so the steps'
// own logic (link order, filters, limits, failing pages, messages) can be checked
// exactly. Not thread-safe: one run thread uses it.
#include "core/json.hpp"
#include "rpa_engine/engine/browser.hpp"
#include "rpa_engine/engine/page_access.hpp"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::test {

struct FakePage {
  Json links = Json::array();  // what the link script returns (resolved hrefs)
  std::string text;            // the body's rendered text
  bool fails = false;          // navigation to it fails
  std::string lands_at;        // a redirect: the address the tab shows after navigating here
};

struct FakeWeb {
  std::map<std::string, FakePage> pages;  // by exact address
  FakePage default_page;                  // any other address (a search results page)
  std::vector<std::string> navigations;   // every address navigated to, in order
  int tabs_opened = 0;
  int tabs_closed = 0;
  bool evaluate_fails = false;  // every script fails
  bool browser_running = true;  // attach fails while false
  int attaches = 0;
};

class FakeTab : public rpa_engine::BrowserTab, public rpa_engine::PageAccess {
 public:
  FakeTab(FakeWeb& web, std::string url) : web_(web), url_(std::move(url)) {}

  std::string url() override { return url_; }
  std::string title() override { return url_; }
  void bring_to_front() override {}
  void close() override {
    if (closed_) throw std::runtime_error("tab already closed");
    closed_ = true;
    ++web_.tabs_closed;
  }
  bool is_closed() override { return closed_; }

  void navigate(const std::string& url, std::chrono::milliseconds) override {
    if (closed_) throw std::runtime_error("tab closed");
    web_.navigations.push_back(url);
    url_ = url;
    if (page().fails) throw std::runtime_error("net::ERR_CONNECTION_REFUSED at " + url);
    if (!page().lands_at.empty()) url_ = page().lands_at;
  }
  Json evaluate(const std::string& function, const Json&, std::chrono::milliseconds) override {
    if (closed_) throw std::runtime_error("tab closed");
    if (web_.evaluate_fails) throw std::runtime_error("script failed");
    if (function.find("innerText") != std::string::npos) return page().text;
    if (function.find("a[href^=") != std::string::npos) return page().links;
    throw std::runtime_error("unexpected script: " + function);
  }

 private:
  const FakePage& page() const {
    const auto it = web_.pages.find(url_);
    return it == web_.pages.end() ? web_.default_page : it->second;
  }
  FakeWeb& web_;
  std::string url_;
  bool closed_ = false;
};

class FakeSession : public rpa_engine::BrowserSession, public rpa_engine::TabOpener {
 public:
  explicit FakeSession(FakeWeb& web) : web_(web) { tabs_.push_back(std::make_shared<FakeTab>(web, "about:blank")); }

  std::vector<std::shared_ptr<rpa_engine::BrowserTab>> tabs() override {
    std::vector<std::shared_ptr<rpa_engine::BrowserTab>> open;
    for (const auto& t : tabs_)
      if (!t->is_closed()) open.push_back(t);
    return open;
  }
  void detach() override {}
  std::shared_ptr<rpa_engine::BrowserTab> open_tab() override {
    auto tab = std::make_shared<FakeTab>(web_, "about:blank");
    tabs_.push_back(tab);
    ++web_.tabs_opened;
    return tab;
  }

 private:
  FakeWeb& web_;
  std::vector<std::shared_ptr<FakeTab>> tabs_;
};

class FakeConnector : public rpa_engine::BrowserConnector {
 public:
  explicit FakeConnector(FakeWeb& web) : web_(web) {}
  std::unique_ptr<rpa_engine::BrowserSession> attach(int, std::chrono::milliseconds) override {
    if (!web_.browser_running) throw std::runtime_error("connection refused");
    ++web_.attaches;
    return std::make_unique<FakeSession>(web_);
  }

 private:
  FakeWeb& web_;
};

}  // namespace zelvo::test
