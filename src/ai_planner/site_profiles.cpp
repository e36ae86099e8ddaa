/*
 * Recognises sites, login wishes and navigation wishes in free chat text by fixed names, keywords
 * and patterns. The lookups and intent checks first pass the text through normalize_request_text,
 * then compare it with names or keywords. The label extractors instead run their patterns on the
 * trimmed raw request and clean the captured part with sanitize_site_label. Nothing carries over
 * between calls except constant patterns and one character set.
 */
#include "ai_planner/site_profiles.hpp"

#include "ai_planner/request_text.hpp"
#include "core/pattern.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

#include <array>

namespace zelvo::ai_planner {

// The table is rebuilt on each call, so its addresses are those settings() gives at that moment.
std::vector<SiteProfile> known_site_profiles() {
  const auto s = settings();
  SiteProfile vur;
  vur.label = "ZELVO";
  vur.aliases = {"zelvo"};
  vur.open_url = s->vur_login_url;
  vur.login_url = s->vur_login_url;
  vur.url_contains = s->vur_domain;
  vur.username_selector = "#Username";
  vur.password_selector = "#Password";
  vur.submit_selectors = {"#loginbtn", "button[type='submit']"};
  vur.submit_texts = {"Log In", "Login"};
  vur.entry_texts = {"Log In", "Login"};
  return {vur};
}

namespace {

std::vector<std::string> normalized_names(const SiteProfile& p) {
  std::vector<std::string> names = {normalize_request_text(p.label)};
  for (const std::string& a : p.aliases) names.push_back(normalize_request_text(a));
  return names;
}

bool ends_with_ci(const std::string& s, std::string_view suffix) {
  const std::string ls = text::lower(s);
  const std::string lsuf = text::lower(suffix);
  // The size test must come first: for a text shorter than the suffix the unsigned subtraction
  // would wrap round.
  return ls.size() >= lsuf.size() && ls.compare(ls.size() - lsuf.size(), lsuf.size(), lsuf) == 0;
}

// Removes at most one suffix, the first in list order that matches. A longer suffix must therefore
// stand before one it ends with: with "site" ahead of "website", "foo website" would become "foo
// web".
std::string strip_suffix(std::string s, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view suf : suffixes) {
    if (ends_with_ci(s, suf)) {
      // The suffixes are ASCII or have no case, so the byte length is the same in both forms.
      return text::trim(std::string_view(s).substr(0, s.size() - suf.size()));
    }
  }
  return s;
}

// Patterns are tried in order and group 1 is the label. A capture that is cleaned away to nothing
// does not end the search; the next pattern still gets its turn.
std::string first_label(std::string_view request, const std::array<const Pattern*, 2>& patterns) {
  const std::string trimmed = text::trim(request);
  for (const Pattern* p : patterns) {
    if (auto m = p->match(trimmed); m && m->size() > 1) {
      std::string label = sanitize_site_label((*m)[1]);
      if (!label.empty()) return label;
    }
  }
  return {};
}

}  // namespace

std::optional<SiteProfile> find_site_profile(std::string_view text) {
  const std::string t = normalize_request_text(text);
  if (t.empty()) return std::nullopt;
  for (const SiteProfile& p : known_site_profiles()) {
    for (const std::string& n : normalized_names(p)) {
      // find() reports an empty name at position 0, so without the first test such a name would
      // match any text.
      if (!n.empty() && t.find(n) != std::string::npos) return p;
    }
  }
  return std::nullopt;
}

// Needs the whole normalised text to equal a name, where find_site_profile is content with a name
// inside a longer text.
bool is_exact_site_reference(std::string_view text, const SiteProfile& profile) {
  const std::string t = normalize_request_text(text);
  for (const std::string& n : normalized_names(profile)) {
    if (t == n) return true;
  }
  return false;
}

std::string sanitize_site_label(std::string_view label) {
  static const std::u32string strip = U" \t\r\n,.;:!?，。；：！？\"'“”()[]{}";
  // Trimming works on code points because the set holds multi-byte marks such as "，"; comparing
  // single bytes could cut a character in half.
  std::u32string s = text::to_u32(text::trim(label));
  std::size_t b = 0, e = s.size();
  while (b < e && strip.find(s[b]) != std::u32string::npos) ++b;
  while (e > b && strip.find(s[e - 1]) != std::u32string::npos) --e;
  std::string out = text::trim(text::to_utf8(s.substr(b, e - b)));
  // The shortcut word goes first because it stands last: "zelvo网站快捷方式" becomes "zelvo网站" and then
  // "zelvo". In the other order the site word would stay.
  out = strip_suffix(out, {"快捷方式", "shortcut"});
  out = strip_suffix(out, {"网站", "系统", "官网", "网页", "站点", "website", "site"});
  return out;
}

bool contains_login_intent(std::string_view text) {
  return contains_any(normalize_request_text(text), {"登录", "登陆", "login", "signin", "loginto", "signinto"});
}

bool contains_site_navigation_intent(std::string_view text) {
  return contains_any(normalize_request_text(text), {"打开", "点一下", "点开", "点击", "进入", "访问", "open", "click",
                                                     "enter", "launch", "visit", "goto", "gotosite"});
}

bool contains_chrome_request(std::string_view text) {
  return contains_any(normalize_request_text(text), {"打开chrome", "启动chrome", "打开googlechrome", "启动googlechrome",
                                                     "openchrome", "launchchrome"});
}

std::string extract_explicit_shortcut_label(std::string_view request) {
  // The lazy group ends at the earliest 快捷方式 that fits, and the excluded punctuation keeps the
  // label within one clause.
  static const Pattern zh("(?:点击|点一下|点开|打开)\\s*([^\\r\\n，。！？；:：]{1,40}?)\\s*快捷方式", true);
  static const Pattern en("(?:click|open)\\s+([A-Za-z][A-Za-z0-9 ._-]{0,39})\\s+shortcut", true);
  return first_label(request, {&zh, &en});
}

std::string extract_contextual_site_label(std::string_view request) {
  // The anchors demand that the command be the whole request, so "打开 zelvo 然后登录" yields no label.
  static const Pattern zh(
      "^(?:打开|点一下|点开|点击|进入)\\s*([A-Za-z][A-Za-z0-9 ._-]{0,39})\\s*(?:网站|系统|官网|网页|站点)?[。.!！?？]?$", true);
  // The greedy group may take the site word too: "open zelvo site" captures "zelvo site", and
  // sanitize_site_label then reduces it to "zelvo".
  static const Pattern en("^(?:open|click|enter|launch)\\s+([A-Za-z][A-Za-z0-9 ._-]{0,39})\\s*(?:website|site|system)?[.?!]?$",
                          true);
  return first_label(request, {&zh, &en});
}

}  // namespace zelvo::ai_planner
