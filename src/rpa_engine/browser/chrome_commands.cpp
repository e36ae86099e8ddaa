/*
 * Builds the command tables that connect the catalogue's named browser commands to the functions
 * that carry them out. Each entry is a small lambda that unpacks a request, replaces absent
 * optional fields where the target takes plain values, and passes the result back unchanged. The
 * lambdas capture nothing and get the application with each call, so a table depends on no
 * object's lifetime.
 */
#include "rpa_engine/browser/chrome_commands.hpp"

#include "rpa_engine/browser/chrome_session.hpp"
#include "rpa_engine/browser/shortcut_click.hpp"
#include "rpa_engine/browser/site_login.hpp"

namespace zelvo::rpa_engine {

BrowserCommands chrome_browser_commands() {
  BrowserCommands b;
  b.launch_chrome = [](AppContext& app) { return launch_chrome(app); };
  // A missing address reaches the session as empty text, which it refuses with its message.
  b.open_url_in_chrome = [](AppContext& app, const std::optional<std::string>& url, const std::string& display_name) {
    return open_url_in_chrome(app, url.value_or(std::string()), display_name);
  };
  b.login_site_in_chrome = [](AppContext& app, const SiteLoginRequest& r) {
    SiteLogin site;
    site.label = r.label;
    // From here on an absent field and an empty one look the same to the login: both arrive as
    // empty text or an empty list.
    site.login_url = r.login_url.value_or(std::string());
    site.username_selector = r.username_selector.value_or(std::string());
    site.password_selector = r.password_selector.value_or(std::string());
    site.submit_selectors = r.submit_selectors.value_or(std::vector<std::string>());
    site.submit_texts = r.submit_texts.value_or(std::vector<std::string>());
    site.entry_texts = r.entry_texts.value_or(std::vector<std::string>());
    site.expected_url_fragment = r.url_contains.value_or(std::string());
    return login_site_in_chrome(app, site);
  };
  b.click_chrome_shortcut = [](AppContext& app, const ShortcutRequest& r) {
    // Only the label is flattened to text; the fallback address and the URL condition are passed
    // on as the request holds them.
    return click_chrome_shortcut(app, r.label.value_or(std::string()), r.fallback_url, r.url_contains);
  };
  b.open_vur = [](AppContext& app) { return open_vur(app); };
  b.click_vur_shortcut = [](AppContext& app) { return click_vur_shortcut(app); };
  return b;
}

SystemCommands chrome_system_commands() {
  // Starts from the defaults and replaces the browser group alone, so the other commands keep
  // their default behaviour.
  SystemCommands c = default_system_commands();
  c.browser = chrome_browser_commands();
  return c;
}

}  // namespace zelvo::rpa_engine
