#pragma once
// Known sites and the rules that recognise login, navigation, Chrome and shortcut wishes
// in a chat request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::ai_planner {

struct SiteProfile {
  std::string label;
  std::vector<std::string> aliases;
  std::string open_url;
  std::string url_contains;
  std::string login_url;
  std::string username_selector, password_selector;
  std::vector<std::string> submit_selectors, submit_texts, entry_texts;
};

// The built-in table: the VUR portal first (its addresses come from the settings).
std::vector<SiteProfile> known_site_profiles();
// The first profile one of whose names occurs in the normalised text.
std::optional<SiteProfile> find_site_profile(std::string_view text);
bool is_exact_site_reference(std::string_view text, const SiteProfile& profile);
std::string sanitize_site_label(std::string_view label);

bool contains_login_intent(std::string_view text);
bool contains_site_navigation_intent(std::string_view text);
bool contains_chrome_request(std::string_view text);

// "点击 X 快捷方式", "click X shortcut": the cleaned label or empty.
std::string extract_explicit_shortcut_label(std::string_view request);
// A whole short command such as "打开 zelvo" or "open zelvo site": the cleaned label or empty.
std::string extract_contextual_site_label(std::string_view request);

}  // namespace zelvo::ai_planner
