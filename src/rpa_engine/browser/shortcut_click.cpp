/*
 * Clicks a shortcut tile on the automation browser's new-tab page through the debug port, and
 * opens a fallback address when that does not work. The order matters: the browser is started, its
 * port awaited and its window focused before the connection is made and a page chosen. The latest
 * error text travels in last_error to the final log line. The VUR commands are thin wrappers that
 * supply a fixed label and an address from the settings.
 */
#include "rpa_engine/browser/shortcut_click.hpp"

#include "cdp/error.hpp"
#include "core/ignored.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "rpa_engine/browser/chrome_session.hpp"
#include "rpa_engine/browser/site_login.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zelvo::rpa_engine {

namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

cdp::Page locate_new_tab_page(const cdp::Context& context) {
  for (const cdp::Page& p : context.pages()) {
    // Caught per tab, so one tab whose address cannot be read does not stop the search through the
    // others.
    try {
      if (is_new_tab_page_address(p.url())) return p;
    } catch (...) {
      ignore_exception("读取标签页地址");
    }
  }
  cdp::Page p = context.new_page();
  // A failed navigation still returns the page; the tile search then decides the outcome. A
  // failure of new_page itself passes to the caller's handler.
  try {
    p.navigate("chrome://new-tab-page/", cdp::Ms(5000));
  } catch (...) {
    ignore_exception("打开新标签页");
  }
  return p;
}

}  // namespace

VurSettings VurSettings::from_environment() {
  const auto env = settings();
  return {env->vur_login_url, env->vur_domain};
}

bool is_new_tab_page_address(const std::string& address) {
  const std::string a = text::lower(text::trim(address));
  return text::starts_with(a, "chrome://new-tab-page") || text::starts_with(a, "chrome://newtab") ||
         a == "about:blank" || a == "data:," || a.empty();
}

std::string css_attribute_escape(const std::string& label) {
  std::string out;
  // A raw quote would end the attribute value early and break the selector. The label a"b becomes
  // a\"b. Testing single bytes is fine for UTF-8, where bytes of multi-byte characters never equal
  // a quote or backslash.
  for (char c : label) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

bool click_chrome_shortcut(AppContext& app, const std::string& label_in, const std::optional<std::string>& fallback_url,
                           const std::optional<std::string>& /*expected_fragment*/) {
  const std::string label = text::trim(label_in);
  const bool has_fallback = fallback_url && !text::trim(*fallback_url).empty();
  if (label.empty()) {
    app.write_log("❌ 缺少 Chrome 快捷方式名称。");
    return has_fallback ? open_url_in_chrome(app, *fallback_url, "目标网站") : false;
  }
  launch_chrome(app);
  const ChromeSettings settings = ChromeSettings::for_app(app);
  // The result of launch_chrome is not used; whether the port answers decides if the click is
  // attempted.
  if (!wait_for_chrome_debug_port(settings.port, 10.0, 0.4)) {
    app.write_log(label + " shortcut click fallback: Chrome debug port is not ready.");
    return has_fallback ? open_url_in_chrome(app, *fallback_url, label) : false;
  }
  sleep_s(0.8);
  focus_chrome_window(&app, 3.0);
  std::string last_error;
  bool clicked = false;
  try {
    cdp::Browser browser = cdp::Browser::connect(settings.port, cdp::Ms(5000));
    // The inner handler catches errors of the page work while the browser object is still in
    // scope, so the disconnect below runs after them too.
    try {
      const auto contexts = browser.contexts();
      if (contexts.empty()) throw std::runtime_error("no Chrome context available");
      const cdp::Page page = locate_new_tab_page(contexts.front());
      const std::string esc = css_attribute_escape(label);
      // Ordered from narrow to broad: a link with exactly this label, then another element with
      // it, then matching text.
      const cdp::Locator candidates[] = {page.locator("a[aria-label=\"" + esc + "\"]"),
                                         page.locator("[aria-label=\"" + esc + "\"]"), page.get_by_text(label)};
      for (std::size_t i = 0; i < 3 && !clicked; ++i) {
        try {
          // No match is not an error, so last_error stays empty and the generic "no shortcut tile
          // matched" is reported if all three come up empty.
          if (candidates[i].count(cdp::Ms(5000)) == 0) continue;
          try {
            candidates[i].scroll_into_view(cdp::Ms(2000));
          } catch (...) {
            ignore_exception("滚动到快捷方式");
          }
          cdp::ClickOptions o;
          o.timeout = cdp::Ms(5000);
          // Just the last candidate, the text match, is clicked with force.
          o.force = i == 2;
          candidates[i].click(o);
          clicked = true;
        } catch (const std::exception& e) {
          last_error = e.what();
        }
      }
      if (!clicked && last_error.empty()) last_error = "no shortcut tile matched";
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    try {
      browser.disconnect();
    } catch (...) {
      ignore_exception("断开浏览器连接");
    }
  } catch (const std::exception& e) {
    last_error = e.what();
  }
  if (clicked) {
    sleep_s(1.5);
    app.write_log(label + " shortcut clicked.");
    return true;
  }
  if (has_fallback) {
    app.write_log(label + " shortcut click failed, falling back to direct open: " + last_error);
    return open_url_in_chrome(app, *fallback_url, label);
  }
  app.write_log(label + " shortcut click failed: " + last_error);
  return false;
}

bool open_vur(AppContext& app) { return open_url_in_chrome(app, VurSettings::from_environment().login_url, "ZELVO"); }

bool click_vur_shortcut(AppContext& app) {
  const VurSettings vur = VurSettings::from_environment();
  // The login address doubles as the fallback, so a missing tile still leads to the portal.
  return click_chrome_shortcut(app, "ZELVO", vur.login_url, vur.domain);
}

}  // namespace zelvo::rpa_engine
