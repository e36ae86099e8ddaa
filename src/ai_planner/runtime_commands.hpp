#pragma once
// Short browser commands answered without the AI: launch Chrome, open or log into a known
// site, click a new-tab shortcut, and the check that turns an operator skill's Chrome
// launch into the dedicated launcher.
#include "ai_planner/site_profiles.hpp"
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace zelvo::ai_planner {

// What the planner last did, as far as it is still recent.
struct RuntimeContext {
  bool recent_chrome = false;                // a Chrome command within the last 180 s
  std::optional<SiteProfile> recent_site;    // the profile of the site in use within 180 s
};

inline constexpr const char* kChromeCommands[] = {"open_vur",           "launch_chrome",        "click_vur_shortcut",
                                                  "open_url_in_chrome", "login_site_in_chrome", "click_chrome_shortcut"};

Json build_click_shortcut_result(const std::string& label, const std::optional<SiteProfile>& profile);
Json build_open_site_result(const std::optional<SiteProfile>& profile);
Json build_login_site_result(const std::optional<SiteProfile>& profile);
Json build_launch_chrome_result();

// The "system_command" result for the request, or null.
Json match_builtin_runtime_command(std::string_view request, const RuntimeContext& context);

// Whether an "execute_skill" result for computer_operator is really a Chrome launch.
bool should_redirect_to_launch_chrome(const Json& result);

}  // namespace zelvo::ai_planner
