#include "rpa_engine/browser/cdp_page_access.hpp"

#include <stdexcept>

namespace zelvo::rpa_engine {

namespace {

constexpr cdp::Ms kFindTimeout{2000};
constexpr cdp::Ms kFillTimeout{5000};

// The selector's one element in the tab's main frame, scrolled into view. Waits up to
// 2000 ms for it to appear; several matches fail at once, since acting on one of them
// would write to or read from a field the author may not have meant.
cdp::Locator the_element(const cdp::Page& page, const std::string& selector) {
  const cdp::Locator element = page.main_frame().locator(selector);
  const auto deadline = std::chrono::steady_clock::now() + kFindTimeout;
  for (;;) {
    const int n = element.count(kFindTimeout);
    if (n > 1)
      throw std::runtime_error("选择器 " + selector + " 匹配到 " + std::to_string(n) + " 个元素，需唯一匹配");
    if (n == 1) break;
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("等待 " + std::to_string(kFindTimeout.count()) + "ms 后仍未找到元素: " + selector);
    page.wait(cdp::Ms(100));
  }
  element.scroll_into_view(kFindTimeout);
  return element;
}

// The element's value when it has a non-empty one, else its visible text.
const char* const kValueScript =
    "(el) => { const v = el.value; if (typeof v === 'string' && v !== '') return v;"
    " return el.innerText || el.textContent || ''; }";

}  // namespace

void CdpPageTab::navigate(const std::string& url, std::chrono::milliseconds timeout) { page().navigate(url, timeout); }

Json CdpPageTab::evaluate(const std::string& function, const Json& arg, std::chrono::milliseconds timeout) {
  return page().evaluate(function, arg, timeout);
}

std::shared_ptr<CdpPageTab> CdpPageSession::tab_for(const cdp::Page& page) {
  for (const auto& k : known_)
    if (k->page() == page) return k;
  return std::make_shared<CdpPageTab>(page);
}

std::vector<std::shared_ptr<BrowserTab>> CdpPageSession::tabs() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<BrowserTab>> out;
  // A browser that went away has no tabs; each web step then fails on its own.
  if (!browser().connected()) return out;
  const auto contexts = browser().contexts();
  if (contexts.empty()) return out;
  std::vector<std::shared_ptr<CdpPageTab>> now;
  for (const cdp::Page& page : contexts.front().pages()) {
    auto tab = tab_for(page);
    now.push_back(tab);
    out.push_back(tab);
  }
  known_ = std::move(now);
  return out;
}

std::shared_ptr<BrowserTab> CdpPageSession::open_tab() {
  std::lock_guard lock(mutex_);
  const auto contexts = browser().contexts();
  if (contexts.empty()) throw std::runtime_error("浏览器没有可用的窗口上下文");
  auto tab = std::make_shared<CdpPageTab>(contexts.front().new_page());
  known_.push_back(tab);
  return tab;
}

std::unique_ptr<BrowserSession> CdpPageConnector::attach(int port, std::chrono::milliseconds timeout) {
  return std::make_unique<CdpPageSession>(cdp::Browser::connect(port, timeout));
}

std::shared_ptr<BrowserConnector> make_cdp_page_connector() { return std::make_shared<CdpPageConnector>(); }

void CdpWebDataAccess::fill(BrowserTab& tab, const std::string& selector, const std::string& value) {
  the_element(cdp_page(tab), selector).fill(value, kFillTimeout);
}

std::string CdpWebDataAccess::read_value(BrowserTab& tab, const std::string& selector) {
  const Json v = the_element(cdp_page(tab), selector).evaluate(kValueScript, nullptr, kFindTimeout);
  return v.is_string() ? v.get<std::string>() : std::string();
}

void CdpWebDataAccess::click_at(BrowserTab& tab, double x, double y) { cdp_page(tab).click(x, y); }

void CdpWebDataAccess::press(BrowserTab& tab, const std::string& keys) { cdp_page(tab).press(keys); }

std::shared_ptr<WebDataAccess> make_cdp_web_data_access() { return std::make_shared<CdpWebDataAccess>(); }

}  // namespace zelvo::rpa_engine
