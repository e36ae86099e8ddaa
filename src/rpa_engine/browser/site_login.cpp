/*
 * Logs in to a web site in the automation browser: opens the login address, fills the fields with
 * values found in a saved login task and clicks a submit button. The request is normalized first,
 * and the later steps rely on trimmed texts and lists without empty entries. Saved values are
 * typed only after the tab's address has been matched by host against the saved task's sites and
 * the configured VUR login address. Errors while navigating or filling are kept in last_error and
 * the run goes on; they surface if no submit button can be clicked.
 */
#include "rpa_engine/browser/site_login.hpp"

#include "core/ignored.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "rpa_engine/browser/chrome_session.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zelvo::rpa_engine {

namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Keeps the order of the entries, since callers try them from first to last.
std::vector<std::string> clean_list(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t = text::trim(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The host of an address ("https://a.b:8080/x" -> "a.b"), lower case; empty without one.
std::string host_of(const std::string& address) {
  const std::string a = text::lower(text::trim(address));
  const auto scheme = a.find("://");
  if (scheme == std::string::npos) return {};
  std::string rest = a.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // An IPv6 host contains colons, so it is cut after the bracket instead: "[::1]:8080" gives
  // "[::1]". Without a closing bracket npos + 1 wraps to 0 and the result is empty.
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

bool host_on(const std::string& host, const std::string& site) {
  if (host.empty() || site.empty()) return false;
  if (host == site) return true;
  return host.size() > site.size() && host.compare(host.size() - site.size(), site.size(), site) == 0 &&
         host[host.size() - site.size() - 1] == '.';
}

}  // namespace

SiteLogin SiteLogin::normalized() const {
  SiteLogin s;
  s.label = text::trim(label);
  // Tested after trimming, so a label of blanks also gets the default name.
  if (s.label.empty()) s.label = "目标网站";
  s.login_url = text::trim(login_url);
  s.username_selector = text::trim(username_selector);
  s.password_selector = text::trim(password_selector);
  s.submit_selectors = clean_list(submit_selectors);
  s.submit_texts = clean_list(submit_texts);
  s.entry_texts = clean_list(entry_texts);
  s.expected_url_fragment = text::trim(expected_url_fragment);
  return s;
}

std::string normalize_site_key(const std::string& t) {
  std::string out;
  // Goes by code points rather than bytes, so a multi-byte character is tested whole. "My Site 登录"
  // becomes "mysite登录", which lets labels and task names match despite spacing and case.
  for (char32_t c : text::to_u32(text::lower(t))) {
    if (!text::is_space(c)) out += text::to_utf8(c);
  }
  return out;
}

// Looks for the first saved login task whose name contains the label and that yields some details,
// and reads the user name, password and submit selector from its recorded steps. The selectors of
// the request identify which keyboard step belongs to which field.
SavedLoginDetails extract_saved_login_details(const Json& tasks, const std::string& label,
                                              const std::string& username_selector,
                                              const std::string& password_selector,
                                              const std::vector<std::string>& submit_selectors) {
  SavedLoginDetails none;
  const std::string key = normalize_site_key(label);
  // An empty key would be found in every task name, so it has to be refused before the search.
  if (key.empty() || !tasks.is_array()) return none;
  const std::string user_sel = text::lower(text::trim(username_selector));
  const std::string pass_sel = text::lower(text::trim(password_selector));
  std::vector<std::string> submits;
  for (const auto& s : submit_selectors) {
    std::string t = text::lower(text::trim(s));
    if (!t.empty()) submits.push_back(t);
  }
  for (const Json& task : tasks) {
    if (!task.is_object()) continue;
    const std::string name = string_member(task, "name");
    const std::string name_key = normalize_site_key(name);
    if (name_key.empty() || name_key.find(key) == std::string::npos) continue;
    // The name must also mark the task as a login. The Latin words are looked up in the key
    // without blanks, so "Sign In" is found as "signin".
    if (name.find("登录") == std::string::npos && name_key.find("login") == std::string::npos &&
        name_key.find("signin") == std::string::npos)
      continue;
    const auto steps = task.find("steps");
    if (steps == task.end() || !steps->is_array()) continue;
    // Starts afresh for each task, so values from different tasks are never mixed.
    SavedLoginDetails found;
    for (const Json& step : *steps) {
      if (!step.is_object()) continue;
      const std::string type = text::lower(text::trim(string_member(step, "type")));
      const std::string raw_sel = text::trim(string_member(step, "selector"));
      const std::string sel = text::lower(raw_sel);
      const std::string url = text::trim(string_member(step, "url"));
      if (type == "keyboard") {
        // Without the emptiness test, a request lacking this selector would match keyboard steps
        // that have none either.
        if (!user_sel.empty() && sel == user_sel) {
          // The step's key member holds the text to type; when several steps match, the last one
          // wins.
          found.username = string_member(step, "key");
          // Addresses are collected from the two credential steps alone, and they later decide on
          // which sites the values may be filled in.
          if (!url.empty()) found.site_urls.push_back(url);
        } else if (!pass_sel.empty() && sel == pass_sel) {
          found.password = string_member(step, "key");
          if (!url.empty()) found.site_urls.push_back(url);
        }
      } else if (type == "mouse" && !sel.empty()) {
        const bool listed = std::find(submits.begin(), submits.end(), sel) != submits.end();
        // Guessing by the words login or submit applies only when the request named no submit
        // selectors.
        const bool looks = submits.empty() && (sel.find("login") != std::string::npos || sel.find("submit") != std::string::npos);
        // The original spelling is kept because class names and ids in CSS can be case-sensitive;
        // the lower-case copy serves for comparison.
        if (listed || looks) found.submit_selector = raw_sel;
      }
    }
    // A step that types an empty text counts as no saved value, so the form field is not
    // overwritten with nothing.
    if (found.username && found.username->empty()) found.username.reset();
    if (found.password && found.password->empty()) found.password.reset();
    if (found.submit_selector && found.submit_selector->empty()) found.submit_selector.reset();
    // A task without usable details does not end the search; the next matching task gets its turn.
    if (!found.empty()) return found;
  }
  return none;
}

bool address_on_site(const std::string& address, const std::vector<std::string>& site_urls) {
  const std::string host = host_of(address);
  // An address that could not be read arrives empty and is treated as not on the site.
  if (host.empty()) return false;
  for (const auto& site : site_urls) {
    std::string h = host_of(site);
    if (h.empty()) {
      // A step's url may be a bare host or an address part such as "example.com/login".
      const std::string s = text::lower(text::trim(site));
      // host_of needs "://", so the host is cut out here: "example.com/login" and
      // "example.com:8080" both give example.com. A blank entry stays empty and host_on rejects
      // it.
      h = s.substr(0, s.find_first_of("/?#:"));
    }
    if (host_on(host, h)) return true;
  }
  return false;
}

std::vector<cdp::Locator> text_click_locators(const cdp::Page& page, const std::vector<std::string>& texts) {
  std::vector<cdp::Locator> out;
  // Each text contributes a button, a link and a plain text locator in that order, and all three
  // are tried before the next text: two texts give six candidates.
  for (const auto& t : clean_list(texts)) {
    out.push_back(page.get_by_role("button", t));
    out.push_back(page.get_by_role("link", t));
    out.push_back(page.get_by_text(t));
  }
  return out;
}

std::pair<bool, std::string> try_click_locators(const std::vector<cdp::Locator>& candidates, bool force) {
  std::string last_error;
  for (const auto& l : candidates) {
    try {
      // Skipping without an error lets the caller tell "nothing matched" (false with empty text)
      // from "a click failed" (false with its message).
      if (l.count(cdp::Ms(5000)) == 0) continue;
      // Scrolling is a help, not a condition: the click is tried even when it fails.
      try {
        l.scroll_into_view(cdp::Ms(2000));
      } catch (...) {
        ignore_exception("滚动到登录按钮");
      }
      cdp::ClickOptions o;
      o.timeout = cdp::Ms(5000);
      o.force = force;
      l.click(o);
      return {true, {}};
    } catch (const std::exception& e) {
      // A failed click moves on to the next candidate, and the message of the last failure is the
      // one returned.
      last_error = e.what();
    }
  }
  return {false, last_error};
}

bool login_site_in_chrome(AppContext& app, const SiteLogin& input) {
  const SiteLogin site = input.normalized();
  const std::string& label = site.label;
  SavedLoginDetails saved;
  try {
    const Json tasks = app.config().get("Tasks");
    saved = extract_saved_login_details(tasks, label, site.username_selector, site.password_selector,
                                        site.submit_selectors);
  } catch (const std::exception& e) {
    // The login goes on without the saved details; the user learns why nothing is filled.
    app.write_log("⚠️ " + label + " 读取已保存的登录信息失败: " + e.what());
  }
  std::vector<std::string> submits = site.submit_selectors;
  // The selector from the saved task is tried before those of the request, unless it is already
  // listed, in which case it keeps its place.
  if (saved.submit_selector && std::find(submits.begin(), submits.end(), *saved.submit_selector) == submits.end())
    submits.insert(submits.begin(), *saved.submit_selector);

  // The login address comes from the caller: it opens a web page, nothing else.
  if (!site.login_url.empty()) {
    // Checked before launch_chrome, so a refused address does not even start the browser.
    if (const std::string refusal = web_address_refusal(site.login_url); !refusal.empty()) {
      app.write_log(label + " login failed: " + refusal);
      return false;
    }
  }
  launch_chrome(app);
  const ChromeSettings settings = ChromeSettings::for_app(app);
  if (!wait_for_chrome_debug_port(settings.port, 10.0, 0.4)) {
    app.write_log(label + " login failed: Chrome debug port is not ready.");
    return false;
  }
  // Declared outside the try block so that the disconnect at the end is reached after success and
  // failure alike; it stays empty when connecting threw.
  std::optional<cdp::Browser> browser;
  bool result = false;
  try {
    browser = cdp::Browser::connect(settings.port, cdp::Ms(5000));
    const auto contexts = browser->contexts();
    if (contexts.empty()) throw std::runtime_error("no Chrome context available");
    // The last tab whose address can be read, else a new one.
    std::optional<cdp::Page> tab;
    const auto pages = contexts.front().pages();
    // Reading the address serves as a test that the tab still responds; a tab that throws is
    // passed over for the one before it.
    for (auto it = pages.rbegin(); it != pages.rend() && !tab; ++it) {
      try {
        (void)it->url();
        tab = *it;
      } catch (...) {
        ignore_exception("读取标签页地址");
      }
    }
    if (!tab) tab = contexts.front().new_page();
    focus_chrome_window(&app, 3.0);
    std::string last_error;
    // Without a login address the chosen tab is used on the page it already shows.
    if (!site.login_url.empty()) {
      try {
        tab->navigate(site.login_url, cdp::Ms(10000));
      } catch (const std::exception& e) {
        // A navigation error, such as a timeout, does not end the login, because the form may be
        // usable anyway; the text is kept for the final message.
        last_error = e.what();
      }
      sleep_s(1.0);
    }
    // Saved values go only into a page of the saved task's own site or the configured VUR
    // login page. The login address comes from the caller (an AI plan, a remote command)
    // and only says which page to open, never where saved values may go.
    std::vector<std::string> site_urls = saved.site_urls;
    if (const std::string vur = text::trim(zelvo::settings()->vur_login_url); !vur.empty()) site_urls.push_back(vur);
    bool may_fill = false;
    if (saved.username || saved.password) {
      std::string address;
      try {
        // Read after the navigation, so a redirect is judged by where the tab ended up. If reading
        // fails, the address stays empty and nothing is filled in.
        address = tab->url();
      } catch (...) {
        ignore_exception("读取登录页地址");
      }
      may_fill = address_on_site(address, site_urls);
      if (!may_fill)
        app.write_log("⚠️ " + label + ": 当前页面不属于已保存登录任务的网站，不填写已保存的账号密码。");
    }
    if (!site.username_selector.empty()) {
      try {
        cdp::Locator field = tab->locator(site.username_selector);
        // The entry texts are clicked when the user name field is absent, for sites that show the
        // form only after such a click.
        if (field.count(cdp::Ms(5000)) == 0 && !site.entry_texts.empty()) {
          auto [clicked, err] = try_click_locators(text_click_locators(*tab, site.entry_texts));
          if (clicked)
            sleep_s(1.2);
          else if (!err.empty())
            last_error = err;
        }
        // Counted again because the entry click may have brought the field onto the page. Without
        // a saved value or permission to fill, the field keeps what it holds and the login goes on
        // to the submit button.
        if (field.count(cdp::Ms(5000)) > 0 && saved.username && may_fill) field.fill(*saved.username, cdp::Ms(5000));
      } catch (const std::exception& e) {
        last_error = e.what();
      }
    }
    if (!site.password_selector.empty()) {
      try {
        cdp::Locator field = tab->locator(site.password_selector);
        if (field.count(cdp::Ms(5000)) > 0 && saved.password && may_fill) field.fill(*saved.password, cdp::Ms(5000));
      } catch (const std::exception& e) {
        last_error = e.what();
      }
    }
    bool clicked = false;
    if (!submits.empty()) {
      std::vector<cdp::Locator> candidates;
      // The order of submits is kept, so a selector inserted at the front from the saved task is
      // tried first.
      for (const auto& s : submits) candidates.push_back(tab->locator(s));
      auto [ok, err] = try_click_locators(candidates);
      clicked = ok;
      if (!err.empty()) last_error = err;
    }
    // Button texts are the second choice, used when no selector led to a click.
    if (!clicked && !site.submit_texts.empty()) {
      auto [ok, err] = try_click_locators(text_click_locators(*tab, site.submit_texts));
      clicked = ok;
      if (!err.empty()) last_error = err;
    }
    // Joins the common failure path, which logs and returns false. The text may come from an
    // earlier step, such as a failed navigation, when the buttons themselves gave no error.
    if (!clicked) throw std::runtime_error(last_error.empty() ? "no login button matched" : last_error);
    sleep_s(1.5);
    std::string address;
    try {
      address = text::lower(tab->url());
    } catch (...) {
      ignore_exception("读取登录后的地址");
    }
    // The hint that the page is still the login page needs all three conditions: with the fragment
    // "/home", an address ending in "/login" triggers it, while "/error" does not. The result is
    // true in both cases, since a clicked submit button counts as success.
    if (!site.expected_url_fragment.empty() &&
        address.find(text::lower(site.expected_url_fragment)) == std::string::npos &&
        address.find("login") != std::string::npos)
      app.write_log(label + " login submitted; current page remains on login URL: " + address);
    else
      app.write_log(label + " login submitted.");
    result = true;
  } catch (const std::exception& e) {
    app.write_log(label + " login failed: " + e.what());
    result = false;
  }
  if (browser) {
    try {
      // A failing disconnect is ignored so that it cannot change a result already decided.
      browser->disconnect();
    } catch (...) {
      ignore_exception("断开浏览器连接");
    }
  }
  return result;
}

}  // namespace zelvo::rpa_engine
