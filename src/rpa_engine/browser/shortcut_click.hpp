#pragma once
// Clicking a shortcut tile on the automation browser's new-tab page, with a fallback
// to typing an address; the two commands of the VUR portal.
#include "cdp/browser.hpp"
#include "core/app_context.hpp"

#include <optional>
#include <string>

namespace zelvo::rpa_engine {

// The VUR portal: ZELVO_VUR_LOGIN_URL (default "https://vur.zelvo.cn/login") and
// ZELVO_VUR_DOMAIN (default "vur.zelvo.cn").
struct VurSettings {
  std::string login_url;
  std::string domain;
  static VurSettings from_environment();
};

// Whether a tab with this address counts as a new-tab page.
bool is_new_tab_page_address(const std::string& address);
// The label inside a double-quoted CSS attribute value (backslashes doubled, quotes escaped).
std::string css_attribute_escape(const std::string& label);

// True when a tile was clicked or the fallback opened the address.
bool click_chrome_shortcut(AppContext& app, const std::string& label, const std::optional<std::string>& fallback_url,
                           const std::optional<std::string>& expected_fragment);
bool open_vur(AppContext& app);
bool click_vur_shortcut(AppContext& app);

}  // namespace zelvo::rpa_engine
