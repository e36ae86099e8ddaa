// The pure rules of site login and shortcut clicks: saved details, the site check and
// the escaping of tile labels.
#include "rpa_engine/browser/shortcut_click.hpp"
#include "rpa_engine/browser/site_login.hpp"

#include <gtest/gtest.h>

namespace zelvo::rpa_engine {
namespace {

// Exercises string and JSON rules that need no browser: which saved task supplies the login
// details, whether an address belongs to a listed site, which addresses count as a new-tab page
// and how a label is escaped. The helper builds a keyboard step and leaves the url key out when it
// is given no address, so such a step truly lacks the key. The tests share no state and can run in
// any order.
Json kb(const std::string& sel, const std::string& key, const std::string& url = "") {
  Json s = {{"type", "keyboard"}, {"selector", sel}, {"key", key}};
  if (!url.empty()) s["url"] = url;
  return s;
}

TEST(SavedLogin, QualifyingTasksAndFirstWithAValueWins) {
  const Json tasks = Json::array({
      {{"name", "VUR 报表"}, {"steps", Json::array({kb("#Username", "nope")})}},  // neither 登录 nor login
      {{"name", "vur 登录"}, {"steps", "not a list"}},
      {{"name", "VUR登录"}, {"steps", Json::array({kb("#Other", "x"), 5})}},      // no value
      {{"name", "V U R login"},
       {"steps", Json::array({kb(" #username ", "alice", "vur.example.com"), kb("#Password", "pw"),
                              Json{{"type", "mouse"}, {"selector", "#LoginBtn"}}})}},
      {{"name", "VUR 登录 2"}, {"steps", Json::array({kb("#Username", "bob"), kb("#Password", "pw2")})}},
  });
  // The fourth entry wins: its name matches "vur" despite spaces and capitals, and " #username "
  // matches "#Username". Bob's complete entry comes later and is not used.
  const auto d = extract_saved_login_details(tasks, "vur", "#Username", "#Password", {});
  ASSERT_TRUE(d.username && d.password && d.submit_selector);
  EXPECT_EQ(*d.username, "alice");
  EXPECT_EQ(*d.password, "pw");
  EXPECT_EQ(*d.submit_selector, "#LoginBtn");
  EXPECT_EQ(d.site_urls, std::vector<std::string>{"vur.example.com"});
  EXPECT_TRUE(extract_saved_login_details(tasks, "  ", "#Username", "#Password", {}).empty());
  // With submit selectors given, only those count as the saved button.
  EXPECT_FALSE(extract_saved_login_details(tasks, "vur", "#Username", "#Password", {"#go"}).submit_selector);
}

TEST(SavedLogin, AddressOnSite) {
  const std::vector<std::string> sites = {"https://vur.example.com/login", "portal.example.org"};
  EXPECT_TRUE(address_on_site("https://vur.example.com/home", sites));
  EXPECT_TRUE(address_on_site("http://a.vur.example.com:8080/x", sites));
  EXPECT_TRUE(address_on_site("https://portal.example.org/login?x=1", sites));
  // A shared ending is not enough: "a.vur.example.com" passes because a dot precedes the site's
  // host, "evilvur.example.com" has none there.
  EXPECT_FALSE(address_on_site("https://evilvur.example.com/", sites));
  EXPECT_FALSE(address_on_site("https://vur.example.com.evil.net/", sites));
  EXPECT_FALSE(address_on_site("https://user@other.net/?vur.example.com", sites));
  EXPECT_FALSE(address_on_site("about:blank", sites));
  EXPECT_FALSE(address_on_site("https://vur.example.com/", {}));
}

TEST(Shortcut, NewTabPagesAndEscaping) {
  for (const char* a : {"chrome://new-tab-page/", "chrome://newtab/", "about:blank", "data:,", "", "CHROME://NEWTAB"})
    EXPECT_TRUE(is_new_tab_page_address(a)) << a;
  for (const char* a : {"http://x/", "chrome://settings", "about:blank#x"}) EXPECT_FALSE(is_new_tab_page_address(a)) << a;
  // The quote and the backslash each gain a backslash, so five characters become seven.
  EXPECT_EQ(css_attribute_escape(R"(a"b\c)"), R"(a\"b\\c)");
}

}  // namespace
}  // namespace zelvo::rpa_engine
