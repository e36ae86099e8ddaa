// The deep_search step through the task runner on a real headless Chromium: the DevTools
// connector opens the search and result tabs, fixture pages on a local server stand in
// for the search engine's results page and the result sites (the engine address comes
// from ZELVO_SEARCH_URL), and the result message is captured by the application's
// result sender, as the agent channel would receive it.
#include "core/settings.hpp"
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "core/text.hpp"
#include "rpa_engine/browser/cdp_page_access.hpp"
#include "rpa_engine/steps/system_steps.hpp"
#include "system/run_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelvo::test {
namespace {

using namespace std::chrono_literals;
using rpa_engine::DeepSearchSettings;
using rpa_engine::register_system_executors;
using rpa_engine::SystemStepOptions;
using rpa_engine::make_cdp_page_connector;

class DeepSearchBrowser : public ::testing::Test {
 protected:
  RunFixture fx;

  // Registers deep_search with the settings the environment gives for `engine_dir` (a
  // folder of the fixtures holding search/index.html) and `filters` (null: unset).
  void use_engine(const std::string& engine_dir, const char* filters = nullptr) {
    const std::string url = FixtureServer::shared().url("glue/" + engine_dir);
    (setenv("ZELVO_SEARCH_URL", url.c_str(), 1), zelvo::reload_settings());
    // The result pages stand in on 127.0.0.1, where links are refused by default.
    (setenv("ZELVO_ALLOW_PRIVATE_ADDRESSES", "1", 1), zelvo::reload_settings());
    if (filters)
      (setenv("ZELVO_SEARCH_FILTERS", filters, 1), zelvo::reload_settings());
    else
      (unsetenv("ZELVO_SEARCH_FILTERS"), zelvo::reload_settings());
    SystemStepOptions options;
    options.search = DeepSearchSettings::from_environment();
    options.search.results_wait = 0ms;
    options.search.page_wait = 0ms;
    options.search.page_timeout = 10000ms;
    fx.engine.executors = {};
    register_system_executors(fx.engine.executors, std::move(options));
    fx.engine.browser = make_cdp_page_connector();
    fx.engine.debug_port = Chromium::shared().port();
  }

  void TearDown() override {
    (unsetenv("ZELVO_SEARCH_URL"), zelvo::reload_settings());
    (unsetenv("ZELVO_SEARCH_FILTERS"), zelvo::reload_settings());
    (unsetenv("ZELVO_ALLOW_PRIVATE_ADDRESSES"), zelvo::reload_settings());
  }

  static std::size_t open_tabs() {
    auto b = cdp::Browser::connect(Chromium::shared().port());
    const std::size_t n = b.pages().size();
    b.disconnect();
    return n;
  }

  static std::string page(const std::string& name) { return FixtureServer::shared().url("glue/pages/" + name); }
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Json deep(Json fields) {
  fields["type"] = "deep_search";
  fields["wait"] = 0;
  return fields;
}


TEST_F(DeepSearchBrowser, ReadsResultPagesInOrderSkipsAFailingOneAndCutsLongTexts) {
  use_engine("order");
  const std::size_t tabs_before = open_tabs();
  const auto lines = fx.run(Json::array({deep({{"query", " 天气 预报 "}, {"max_links", 5}, {"bind_var", "found"}})}),
                            Json::object(), "req-9", "搜索网络");

  EXPECT_TRUE(has_line(lines, "    🔍 deep_search: '天气 预报', max_links=5")) << joined(lines);
  // p1, p2, the refused address, long, and eight of the ten fillers: the cap.
  EXPECT_TRUE(has_line(lines, "      🔗 提取到 12 条链接")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ⚠️ 第3页失败: ")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "      ✅ 第4页: 8001字符")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "[found] = True")) << joined(lines);

  ASSERT_EQ(fx.sent.size(), 1u) << joined(lines);
  const Json& m = fx.sent[0];
  EXPECT_EQ(m["type"], "task_result");
  EXPECT_EQ(m["status"], "ok");
  EXPECT_EQ(m["task_name"], "搜索网络");
  EXPECT_EQ(m["_req_id"], "req-9");
  const std::string expected = "=== 深度搜索: 天气 预报 ===\n\n"
                               "【来源1】" + page("p1.html") + "\n第一页\n甲 乙 丙\n最后一行"
                               "\n\n---\n\n"
                               "【来源2】" + page("p2.html") + "\n第二页 内容"
                               "\n\n---\n\n"
                               "【来源4】" + page("long.html") + "\n" + repeat("长", 7990) + "ABCDEFGHIJ…"
                               "\n\n---\n\n"
                               "【来源5】" + page("filler.html?n=1") + "\n填充页 ?n=1";
  EXPECT_EQ(m["output"].get<std::string>(), expected);
  EXPECT_TRUE(has_line(lines, "      📤 深度搜索结果已回传 (" + std::to_string(text::length(expected)) + "字符)"));
  // Every tab the step opened is closed again, the failed one too.
  EXPECT_EQ(open_tabs(), tabs_before);
}

TEST_F(DeepSearchBrowser, OpensAtMostTwelveLinks) {
  use_engine("order");
  const auto lines = fx.run(Json::array({deep({{"query", "cap"}, {"max_links", 50}})}));
  ASSERT_EQ(fx.sent.size(), 1u) << joined(lines);
  const std::string out = fx.sent[0]["output"].get<std::string>();
  EXPECT_NE(out.find("【来源12】" + page("filler.html?n=8") + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("filler.html?n=9"), std::string::npos);
  EXPECT_EQ(out.find("【来源13】"), std::string::npos);
  EXPECT_TRUE(has_line(lines, "      ✅ 第12页: ")) << joined(lines);
}

TEST_F(DeepSearchBrowser, FiltersComeFromTheEnvironment) {
  // p1 and the refused address are skipped as well: p2 and long are the first two.
  use_engine("order", "p1.html, 127.0.0.1:1,google.com,youtube.com");
  const auto lines = fx.run(Json::array({deep({{"query", "filters"}, {"max_links", 2}})}));
  EXPECT_TRUE(has_line(lines, "      🔗 提取到 12 条链接")) << joined(lines);
  ASSERT_EQ(fx.sent.size(), 1u) << joined(lines);
  const std::string out = fx.sent[0]["output"].get<std::string>();
  EXPECT_EQ(out.find("【来源1】" + page("p2.html") + "\n"), out.find("【来源1】")) << out;
  EXPECT_NE(out.find("【来源1】" + page("p2.html") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("【来源2】" + page("long.html") + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("p1.html"), std::string::npos) << out;
  EXPECT_FALSE(has_line(lines, "失败")) << joined(lines);
}

TEST_F(DeepSearchBrowser, LinksIntoThisMachineAreNeverOpened) {
  // Without the setting the tests otherwise use: a results page whose links all lead back
  // into this machine (written as localhost, 127.0.0.1, [::1], 0.0.0.0, 2130706433, 127.1).
  use_engine("inward");
  (unsetenv("ZELVO_ALLOW_PRIVATE_ADDRESSES"), zelvo::reload_settings());
  const auto lines = fx.run(Json::array({deep({{"query", "内部"}, {"bind_var", "found"}})}), Json::object(), "req-4");
  const std::string port = std::to_string(FixtureServer::shared().port());
  for (const std::string host : {"localhost", "127.0.0.1", "[::1]", "0.0.0.0"})
    EXPECT_TRUE(has_line(lines, "      ⚠️ 已跳过链接 http://" + host + ":" + port + "/glue/pages/secret.html: 地址 "))
        << host << "\n" << joined(lines);
  EXPECT_TRUE(has_line(lines, "      🔗 提取到 0 条链接")) << joined(lines);
  ASSERT_EQ(fx.sent.size(), 1u);
  EXPECT_EQ(fx.sent[0]["status"], "error");
  EXPECT_EQ(fx.sent[0]["output"].get<std::string>().find("本机内部页面"), std::string::npos);
  EXPECT_TRUE(has_line(lines, "[found] = False")) << joined(lines);
}

TEST_F(DeepSearchBrowser, NoUsableLinkSendsAnErrorResult) {
  use_engine("empty");
  const auto lines = fx.run(Json::array({deep({{"query", "无"}, {"bind_var", "found"}})}), Json::object(), "req-2");
  EXPECT_TRUE(has_line(lines, "      🔗 提取到 0 条链接")) << joined(lines);
  ASSERT_EQ(fx.sent.size(), 1u);
  EXPECT_EQ(fx.sent[0]["status"], "error");
  EXPECT_EQ(fx.sent[0]["output"], "搜索「无」未找到可打开的结果");
  EXPECT_TRUE(has_line(lines, "[found] = False")) << joined(lines);
}

}  // namespace
}  // namespace zelvo::test
