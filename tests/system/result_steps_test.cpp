// The `ws_result` and `deep_search` steps inside real runs. The browser is the stand-in
// of fake_browser.hpp (see there); the result messages are captured by the application
// object's result sender, as the agent channel would receive them.
#include "core/settings.hpp"
#include "rpa_engine/steps/deep_search_step.hpp"
#include "rpa_engine/steps/result_steps.hpp"
#include "rpa_engine/steps/system_steps.hpp"

#include "core/text.hpp"
#include "system/fake_browser.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::rpa_engine;
using zelvo::test::has_line;
using zelvo::test::joined;

namespace {

// Runs `ws_result` and `deep_search` steps through the real task runner and checks what they log,
// which addresses they open and what they send. A test fills the page table `web`, calls `fx.run`,
// then reads the returned log lines, `web.navigations`, the tab counters and `fx.sent`. The table,
// the counters and the sent messages carry over between runs of one test, so a second run clears
// what it wants to count afresh; the log is cleared by `fx.run` itself. The last tests call the
// text, link and settings functions directly, without a run.
const char* const kEngine = "https://search.test";

// Each TEST_F gets a new object, so pages, counters and sent messages start empty in every test.
struct ResultSteps : ::testing::Test {
  test::RunFixture fx;
  test::FakeWeb web;

  void SetUp() override {
    // The connector keeps a reference to `web`, not a copy: pages and failure flags set after
    // SetUp still take effect in the next run.
    fx.engine.browser = std::make_shared<test::FakeConnector>(web);
    SystemStepOptions options;
    options.search.engine_url = kEngine;
    // The engine's own host is on the list, so links from the results page back into the search
    // site are not taken for results.
    options.search.skipped_domains = {"search.test", "youtube.com"};
    options.search.results_wait = std::chrono::milliseconds(0);
    options.search.page_wait = std::chrono::milliseconds(0);
    register_system_executors(fx.engine.executors, std::move(options));
  }

  // `encoded` must already be percent-encoded, since the page table is looked up by exact address.
  std::string results_address(const std::string& encoded) { return std::string(kEngine) + "/search?q=" + encoded; }

  // The results page for `encoded` words with these links; pages r1..rN with short texts.
  void results(const std::string& encoded, Json links) {
    // Sets the links only; an existing entry keeps its text, failure flag and redirect.
    web.pages[results_address(encoded)].links = std::move(links);
  }
  // Replaces the whole entry, so links or a redirect set earlier for this address are lost.
  void page(const std::string& url, const std::string& text, bool fails = false) {
    web.pages[url] = test::FakePage{Json::array(), text, fails};
  }
};

// Called with `{}` the fields are null, and the assignment by key turns them into an object
// holding just the type.
Json deep(Json fields) {
  fields["type"] = "deep_search";
  return fields;
}

// The addresses contain none of the skipped domains, so a link made here is dropped only as a
// duplicate or by a limit.
std::string r(int i) { return "https://site" + std::to_string(i) + ".example/page"; }

}  // namespace

TEST_F(ResultSteps, WsResultSendsTheFirst3000CharactersOfThePage) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "页a\tb";  // 4000 characters
  // The session's first tab shows about:blank, which has no entry in the table, so the step reads
  // the default page.
  web.default_page.text = body;
  const auto lines = fx.run(Json::array({Json{{"type", "ws_result"}, {"bind_var", "sent"}}}), Json::object(), "req-7",
                            "报表任务");
  ASSERT_EQ(fx.sent.size(), 1u);
  const Json& m = fx.sent[0];
  EXPECT_EQ(m["type"], "task_result");
  EXPECT_EQ(m["task_name"], "报表任务");
  EXPECT_EQ(m["status"], "ok");
  EXPECT_EQ(m["_req_id"], "req-7");
  // The text goes out as it is, tabs included: 3000 characters are 750 repeats of the
  // four-character group. Counted in bytes the cut would come earlier, as 页 takes three.
  EXPECT_EQ(m["output"].get<std::string>(), text::prefix(body, 3000));
  // Comparing vectors checks the order of the keys as well as their presence.
  EXPECT_EQ(std::vector<std::string>({"type", "task_name", "status", "output", "_req_id"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : m.items()) keys.push_back(k);
              return keys;
            }());
  EXPECT_TRUE(has_line(lines, "    📤 ws_result: page=ok"));
  // The two log lines give different counts: 3000 is what was sent, 4000 is the length of the
  // whole page.
  EXPECT_TRUE(has_line(lines, "    📤 sending 3000 chars via WS")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      📤 页面内容已回传服务端 (4000 字符)")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "[sent] = True"));
}

TEST_F(ResultSteps, WsResultWithoutPageOrWithAFailingPageFails) {
  // Attaching now throws, which the step must report as having no page instead of ending the run.
  web.browser_running = false;
  auto lines = fx.run(Json::array({Json{{"type", "ws_result"}, {"bind_var", "sent"}}}));
  EXPECT_TRUE(has_line(lines, "    📤 ws_result: page=none"));
  EXPECT_TRUE(has_line(lines, "      ⚠️ 无活动页面可回传"));
  EXPECT_TRUE(has_line(lines, "[sent] = False"));

  web.browser_running = true;
  // Now there is a page but reading it throws; the exception's text has to reach the log line.
  web.evaluate_fails = true;
  lines = fx.run(Json::array({Json{{"type", "ws_result"}, {"bind_var", "sent"}}}));
  EXPECT_TRUE(has_line(lines, "      ❌ 回传失败: script failed")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "[sent] = False"));
  // Covers both runs, since nothing clears `sent` between them: a failed `ws_result` sends no
  // message at all.
  EXPECT_TRUE(fx.sent.empty());
}

TEST_F(ResultSteps, DeepSearchNeverReadsPagesOfThisMachineOrTheOfficeNetwork) {
  // A results page that links inward, in the forms a page can write, and a result that
  // redirects inward. The browser here is a stand-in: nothing is connected to.
  const std::vector<std::string> inward = {"http://localhost:8080/secret", "http://127.0.0.1:9/admin",
                                           "http://[::1]/", "http://0.0.0.0:631/", "http://2130706433/",
                                           "http://10.1.2.3/x", "http://192.168.0.1/", "http://169.254.169.254/latest"};
  // The inward links stand between two outside ones, so the test also shows that skipping them
  // does not end the collection.
  Json links = Json::array({r(1)});
  for (const auto& u : inward) links.push_back(u);
  links.push_back(r(2));
  results("inward", links);
  page(r(1), "跳转页");
  // Must come after the `page` call above, which would otherwise overwrite the redirect.
  web.pages[r(1)].lands_at = "http://127.0.0.1:8080/internal";
  page(r(2), "外部正文");
  // The inward pages do have text, so if one were read its words would turn up in the output
  // checked below.
  for (const auto& u : inward) page(u, "内网机密");

  const auto lines = fx.run(Json::array({deep({{"query", "inward"}, {"max_links", 12}})}), Json::object(), "req-3");
  // The first result is navigated to, because its own address is an outside one; only where the
  // tab lands can give it away. The eight inward links never reach a tab.
  EXPECT_EQ(web.navigations, (std::vector<std::string>{results_address("inward"), r(1), r(2)})) << joined(lines);
  for (const auto& u : inward) EXPECT_TRUE(has_line(lines, "      ⚠️ 已跳过链接 " + u + ": 地址 ")) << u << "\n" << joined(lines);
  EXPECT_TRUE(has_line(lines, "      🔗 提取到 2 条链接")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ⚠️ 第1页失败: 页面跳转到了本机或内网地址，未读取")) << joined(lines);
  ASSERT_EQ(fx.sent.size(), 1u);
  const std::string out = fx.sent[0]["output"].get<std::string>();
  EXPECT_NE(out.find("外部正文"), std::string::npos) << out;
  EXPECT_EQ(out.find("内网机密"), std::string::npos) << out;
  EXPECT_EQ(out.find("跳转页"), std::string::npos) << out;

  // The setting lets them through (the browser tests' stand-ins live on 127.0.0.1).
  (setenv("ZELVO_ALLOW_PRIVATE_ADDRESSES", "1", 1), reload_settings());
  // Navigations and messages add up over runs, so both are emptied before the second run is
  // counted.
  web.navigations.clear();
  fx.sent.clear();
  fx.run(Json::array({deep({{"query", "inward"}, {"max_links", 12}})}));
  (unsetenv("ZELVO_ALLOW_PRIVATE_ADDRESSES"), reload_settings());
  // The results page, the two outside results and the eight inward links make 11. The redirect of
  // the first result adds none, as only calls to `navigate` are recorded.
  EXPECT_EQ(web.navigations.size(), 2 + inward.size() + 1);
}

TEST_F(ResultSteps, DeepSearchCollectsFiltersAndCapsTheLinks) {
  // Of these eight entries r(1), r(2) and r(3) remain, once each. The maps address shows that a
  // skipped domain covers its subdomains too.
  Json links = Json::array({"https://search.test/preferences", r(1), "", "https://www.youtube.com/watch?v=1", r(2),
                            r(1), "https://maps.search.test/x", r(3)});
  for (int i = 4; i <= 20; ++i) links.push_back(r(i));
  results("weather", links);
  for (int i = 1; i <= 20; ++i) page(r(i), "正文 " + std::to_string(i));

  const auto lines = fx.run(Json::array({deep({{"query", "  weather "}, {"max_links", 3}, {"bind_var", "found"}})}),
                            Json::object(), "req-1", "搜索网络");
  EXPECT_TRUE(has_line(lines, "    🔍 deep_search: 'weather', max_links=3")) << joined(lines);
  // Twenty different results are left after filtering, but collection stops at twelve; `max_links`
  // limits the pages opened, not this count.
  EXPECT_TRUE(has_line(lines, "      🔗 提取到 12 条链接")) << joined(lines);
  EXPECT_EQ(web.navigations, (std::vector<std::string>{results_address("weather"), r(1), r(2), r(3)}));
  // One tab for the results page and one for each of the three pages, all closed again.
  EXPECT_EQ(web.tabs_opened, 4);
  EXPECT_EQ(web.tabs_closed, 4);
  ASSERT_EQ(fx.sent.size(), 1u);
  const Json& m = fx.sent[0];
  EXPECT_EQ(m["status"], "ok");
  EXPECT_EQ(m["_req_id"], "req-1");
  EXPECT_EQ(m["task_name"], "搜索网络");
  const std::string expected = "=== 深度搜索: weather ===\n\n"
                               "【来源1】" + r(1) + "\n正文 1\n\n---\n\n"
                               "【来源2】" + r(2) + "\n正文 2\n\n---\n\n"
                               "【来源3】" + r(3) + "\n正文 3";
  // The exact comparison also fixes that the separator stands between sources and not after the
  // last one.
  EXPECT_EQ(m["output"], expected);
  // Characters, not bytes: 正, 文, the space and the digit make 4.
  EXPECT_TRUE(has_line(lines, "      ✅ 第1页: 4字符"));
  EXPECT_TRUE(has_line(lines, "      📤 深度搜索结果已回传 (" + std::to_string(text::length(expected)) + "字符)"));
  EXPECT_TRUE(has_line(lines, "[found] = True"));
}

TEST_F(ResultSteps, DeepSearchGoesOnAfterAFailingPageAndCutsLongPages) {
  results("x", Json::array({r(1), r(2), r(3)}));
  std::string long_text;
  // Mixes one-byte and three-byte characters, so a cut made by bytes would give a different text.
  for (int i = 0; i < 20000; ++i) long_text += (i % 2 ? "字" : "a");
  page(r(1), long_text);
  page(r(2), "", true);
  page(r(3), "  第一行  \t 有   空白\n\n\n   \n第二行\t\t尾  ");
  // max_links 0 means five pages; only three links exist.
  const auto lines = fx.run(Json::array({deep({{"query", "x"}, {"max_links", 0}})}));
  EXPECT_TRUE(has_line(lines, "max_links=5"));
  // 8000 characters of the page plus the ellipsis that marks the cut.
  EXPECT_TRUE(has_line(lines, "      ✅ 第1页: 8001字符")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ⚠️ 第2页失败: net::ERR_CONNECTION_REFUSED")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ✅ 第3页: "));
  // The second page's navigation throws after its tab was opened, so equal counts show that the
  // tab is closed on failure too.
  EXPECT_EQ(web.tabs_opened, web.tabs_closed);
  ASSERT_EQ(fx.sent.size(), 1u);
  const std::string out = fx.sent[0]["output"];
  // A source keeps the number of its link: with the second page failed, 3 follows 1 directly and
  // nothing is renumbered.
  EXPECT_NE(out.find("【来源1】" + r(1) + "\n" + text::prefix(long_text, 8000) + "…\n\n---\n\n【来源3】"),
            std::string::npos);
  EXPECT_EQ(out.find("【来源2】"), std::string::npos);
  EXPECT_NE(out.find("【来源3】" + r(3) + "\n第一行 有 空白\n第二行 尾"), std::string::npos) << out;
}

TEST_F(ResultSteps, DeepSearchWithoutResultsSendsAnError) {
  results("nothing", Json::array({"https://search.test/a", "https://youtube.com/b"}));
  auto lines = fx.run(Json::array({deep({{"query", "nothing"}, {"bind_var", "found"}})}), Json::object(), "req-2");
  EXPECT_TRUE(has_line(lines, "      🔗 提取到 0 条链接"));
  ASSERT_EQ(fx.sent.size(), 1u);
  // Finding nothing is still answered with a message, so the requester gets a reply; missing words
  // or a missing browser send none.
  EXPECT_EQ(fx.sent[0]["status"], "error");
  EXPECT_EQ(fx.sent[0]["output"], "搜索「nothing」未找到可打开的结果");
  EXPECT_EQ(fx.sent[0]["_req_id"], "req-2");
  EXPECT_TRUE(has_line(lines, "[found] = False"));

  // Every page failing ends the same way.
  fx.sent.clear();
  results("down", Json::array({r(1), r(2)}));
  page(r(1), "", true);
  page(r(2), "", true);
  lines = fx.run(Json::array({deep({{"query", "down"}})}));
  ASSERT_EQ(fx.sent.size(), 1u);
  EXPECT_EQ(fx.sent[0]["output"], "搜索「down」未找到可打开的结果");
}

TEST_F(ResultSteps, DeepSearchWordsArePercentEncodedAsUtf8) {
  const auto lines = fx.run(Json::array({deep({{"query", "C++ AT&T 北京?#"}})}));
  // The results address has no entry in the table, so the default page without links answers; only
  // the address asked for matters here.
  ASSERT_FALSE(web.navigations.empty()) << joined(lines);
  // Spaces become %20, not +, and a literal + becomes %2B. 北 is three UTF-8 bytes, hence
  // %E5%8C%97.
  EXPECT_EQ(web.navigations[0], results_address("C%2B%2B%20AT%26T%20%E5%8C%97%E4%BA%AC%3F%23"));
  EXPECT_EQ(search_address(DeepSearchSettings{}, "a b"), "https://www.google.com/search?q=a%20b");
}

TEST_F(ResultSteps, DeepSearchWordsFromTheRuntimeVariables) {
  // `vars` go in as remote parameters and become runtime variables; `encoded` is the expected
  // query after percent-encoding. The cases fix the precedence: the step's `query` beats the
  // variable, `keyword` beats `search`, and `query_var` beats `keyword_var`.
  struct Case {
    Json step;
    Json vars;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      // The remote parameters of the built-in search task.
      {deep({}), Json{{"query", "rain"}}, "rain"},
      {deep({}), Json{{"search", "snow"}, {"keyword", "hail"}}, "hail"},
      {deep({{"query", "given"}}), Json{{"query", "ignored"}}, "given"},
      // keyword_var holding the placeholder of a set variable.
      {deep({{"keyword_var", "{kw}"}}), Json{{"kw", "台风"}}, "%E5%8F%B0%E9%A3%8E"},
      {deep({{"query_var", "{a} {b}"}, {"keyword_var", "{kw}"}}), Json{{"a", "x"}, {"b", 2}, {"kw", "no"}}, "x%202"},
      // The query field itself is taken as written.
      {deep({{"query", "{kw}"}}), Json{{"kw", "no"}}, "%7Bkw%7D"},
  };
  for (const auto& c : cases) {
    // Without this, the first navigation would still be that of the previous case.
    web.navigations.clear();
    fx.run(Json::array({c.step}), c.vars);
    ASSERT_FALSE(web.navigations.empty()) << c.step.dump();
    EXPECT_EQ(web.navigations[0], results_address(c.encoded)) << c.step.dump();
  }
}

TEST_F(ResultSteps, DeepSearchNeedsWordsAndABrowser) {
  // Blanks in the step and an empty variable both count as no words.
  auto lines = fx.run(Json::array({deep({{"query", "  "}, {"bind_var", "found"}})}), Json{{"query", ""}});
  EXPECT_TRUE(has_line(lines, "      ❌ deep_search: 未指定搜索关键词")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "[found] = False"));
  web.browser_running = false;
  lines = fx.run(Json::array({deep({{"query", "x"}})}));
  EXPECT_TRUE(has_line(lines, "      ❌ deep_search: 浏览器未启动")) << joined(lines);
  EXPECT_TRUE(fx.sent.empty());
}

TEST_F(ResultSteps, DeepSearchFailingResultsPageIsReportedAndItsTabClosed) {
  // The results page opens but its link script fails, so the search ends with one tab, which must
  // still be closed.
  web.evaluate_fails = true;
  const auto lines = fx.run(Json::array({deep({{"query", "x"}, {"bind_var", "found"}})}));
  EXPECT_TRUE(has_line(lines, "      ❌ deep_search异常: script failed")) << joined(lines);
  EXPECT_EQ(web.tabs_opened, 1);
  EXPECT_EQ(web.tabs_closed, 1);
  EXPECT_TRUE(has_line(lines, "[found] = False"));
  EXPECT_TRUE(fx.sent.empty());
}

// Cleaning trims each line, joins runs of blanks into one space and drops empty lines; carriage
// returns and full-width spaces count as blanks.
TEST(DeepSearchText, CleaningAndCutting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a  b\t\tc", "a b c"},
      {"\n\n  x  \n\n\n y\r\n", "x\ny"},
      {"　全角空格　\n", "全角空格"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_page_text(in), out) << in;
  const std::string exact(8000, 'x');
  // The limit is inclusive: 8000 characters pass unchanged and without an ellipsis, 8001 are cut.
  EXPECT_EQ(cut_page_text(exact), exact);
  std::string cjk;
  for (int i = 0; i < 8001; ++i) cjk += "字";
  EXPECT_EQ(cut_page_text(cjk), text::prefix(cjk, 8000) + "…");
}

TEST(DeepSearchLinks, PickKeepsOrderAndStopsAtTwelve) {
  // Entries that are not strings are passed over, and the repeated address counts once.
  Json links = Json::array({1, "https://a.example", nullptr, "https://a.example"});
  for (int i = 0; i < 30; ++i) links.push_back("https://n" + std::to_string(i) + ".example");
  const auto picked = pick_result_links(links, {"n3."});
  ASSERT_EQ(picked.size(), 12u);
  EXPECT_EQ(picked[0], "https://a.example");
  EXPECT_EQ(picked[1], "https://n0.example");
  EXPECT_EQ(picked[3], "https://n2.example");
  // n3 is filtered out, so n4 follows n2. The filter "n3." does not match n13 or n23.
  EXPECT_EQ(picked[4], "https://n4.example");
}

TEST(DeepSearchSettingsEnv, EngineAndFiltersFromTheEnvironment) {
  // Runs in its own process (one ctest test per case).
  (::unsetenv("ZELVO_SEARCH_URL"), zelvo::reload_settings());
  (::unsetenv("ZELVO_SEARCH_FILTERS"), zelvo::reload_settings());
  DeepSearchSettings s = DeepSearchSettings::from_environment();
  EXPECT_EQ(s.engine_url, "https://www.google.com");
  EXPECT_EQ(s.skipped_domains, (std::vector<std::string>{"google.com", "youtube.com"}));
  (::setenv("ZELVO_SEARCH_URL", "https://www.bing.com/", 1), zelvo::reload_settings());
  (::setenv("ZELVO_SEARCH_FILTERS", " bing.com, ,youtube.com ", 1), zelvo::reload_settings());
  s = DeepSearchSettings::from_environment();
  // The slash at the end of the configured address is not doubled in the search address.
  EXPECT_EQ(search_address(s, "x"), "https://www.bing.com/search?q=x");
  // Entries are trimmed, and the blank one between the commas is dropped.
  EXPECT_EQ(s.skipped_domains, (std::vector<std::string>{"bing.com", "youtube.com"}));
  (::setenv("ZELVO_SEARCH_FILTERS", "", 1), zelvo::reload_settings());
  // A variable that is set but names no domain switches filtering off; the default domains apply
  // only when it is unset.
  EXPECT_TRUE(DeepSearchSettings::from_environment().skipped_domains.empty());
}
