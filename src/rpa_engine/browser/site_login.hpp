#pragma once
// Logging the automation browser into a web site: open its login page, fill the saved
// user name and password (only on that site), click the login button.
#include "cdp/browser.hpp"
#include "core/app_context.hpp"
#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

struct SiteLogin {
  std::string label;  // site name for log lines and saved details ("目标网站" when empty)
  std::string login_url;
  std::string username_selector;
  std::string password_selector;
  std::vector<std::string> submit_selectors;
  std::vector<std::string> submit_texts;
  std::vector<std::string> entry_texts;
  std::string expected_url_fragment;

  // Texts trimmed, empty list entries dropped, the default label.
  SiteLogin normalized() const;
};

struct SavedLoginDetails {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> submit_selector;
  // Addresses the saved task works on (its steps' url fields), for the site check.
  std::vector<std::string> site_urls;
  bool empty() const { return !username && !password && !submit_selector; }
};

// Lower case, all white space removed.
std::string normalize_site_key(const std::string& text);

// From the tasks of the configuration document: the first login task of the site that
// yields a value.
SavedLoginDetails extract_saved_login_details(const Json& tasks, const std::string& label,
                                              const std::string& username_selector,
                                              const std::string& password_selector,
                                              const std::vector<std::string>& submit_selectors);

// Whether the address lies on the site of one of the given addresses (same host, or a
// sub-domain of it); an entry without a scheme counts as a host name or address part.
bool address_on_site(const std::string& address, const std::vector<std::string>& site_urls);

// True when a login button was clicked. Never throws; logs its outcome.
bool login_site_in_chrome(AppContext& app, const SiteLogin& site);

// Candidates in order: role button with the exact name, role link, exact text.
std::vector<cdp::Locator> text_click_locators(const cdp::Page& page, const std::vector<std::string>& texts);
// Clicks the first candidate that has a match; (clicked, last error).
std::pair<bool, std::string> try_click_locators(const std::vector<cdp::Locator>& candidates, bool force = false);

}  // namespace zelvo::rpa_engine
