// The deep_search skill on a real headless Chromium through the DevTools connector; the
// local fixture server stands in for the search engine (ZELVO_SEARCH_URL) and the result
// sites. The results page holds 17 links: the engine's own and the video site's (skipped),
// a repeat, one that refuses connections, and more than the 12 collected.
#include "core/settings.hpp"
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "rpa_engine/browser/cdp_page_access.hpp"
#include "skills/builtin_skills.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelvo::test {
namespace {

class DeepSearchSkillBrowser : public ::testing::Test {
 protected:
  void SetUp() override { use_engine("order"); }
  void TearDown() override {
    (unsetenv("ZELVO_SEARCH_URL"), zelvo::reload_settings());
    (unsetenv("ZELVO_ALLOW_PRIVATE_ADDRESSES"), zelvo::reload_settings());
  }

  static void use_engine(const std::string& dir) {
    const std::string url = FixtureServer::shared().url("glue/" + dir);
    (setenv("ZELVO_SEARCH_URL", url.c_str(), 1), zelvo::reload_settings());
    // The result pages stand in on 127.0.0.1, where links are refused by default.
    (setenv("ZELVO_ALLOW_PRIVATE_ADDRESSES", "1", 1), zelvo::reload_settings());
  }
  std::string run(const Json& data, int port = Chromium::shared().port()) {
    skills::SkillEnv env;
    env.browser = rpa_engine::make_cdp_page_connector();
    env.debug_port = port;
    return registry_->run("deep_search", data, env);
  }
  static std::size_t open_tabs() {
    auto b = cdp::Browser::connect(Chromium::shared().port());
    const std::size_t n = b.pages().size();
    b.disconnect();
    return n;
  }
  static std::string page(const std::string& name) { return FixtureServer::shared().url("glue/pages/" + name); }

  std::shared_ptr<const skills::SkillRegistry> registry_ = skills::make_builtin_skill_registry();
};

TEST_F(DeepSearchSkillBrowser, ReadsFiveResultPagesSkippingTheDeadOneAndCutsAt3000) {
  const std::size_t tabs_before = open_tabs();
  const std::string out = run({{"keyword", " 天气 预报 "}});
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "长";
  const std::string expected = "深度搜索结果 —— 搜索关键词：天气 预报\n\n"
                               "【来源 1】" + page("p1.html") + "\n第一页\n甲 乙 丙\n最后一行"
                               "\n\n---\n\n"
                               "【来源 2】" + page("p2.html") + "\n第二页 内容"
                               "\n\n---\n\n"
                               "【来源 4】" + page("long.html") + "\n" + long_text + "…"
                               "\n\n---\n\n"
                               "【来源 5】" + page("filler.html?n=1") + "\n填充页 ?n=1";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(open_tabs(), tabs_before);
}

TEST_F(DeepSearchSkillBrowser, PageCountsAndTheirFailures) {
  EXPECT_NE(run({{"query", "q"}, {"maxLinks", "2"}}).find("【来源 2】"), std::string::npos);
  EXPECT_EQ(run({{"query", "q"}, {"maxLinks", "2"}}).find("【来源 3】"), std::string::npos);
  // The text 0 opens none (only the number 0 means the default).
  EXPECT_EQ(run({{"query", "零"}, {"maxLinks", "0"}}), "深度搜索「零」未能成功打开任何结果页面。");
  EXPECT_THROW(run({{"query", "q"}, {"maxLinks", "many"}}), std::exception);
  EXPECT_EQ(run({{"instruction", " "}}), "深度搜索失败：未指定搜索关键词。");
}

TEST_F(DeepSearchSkillBrowser, NoLinksAndNoBrowserAreStatusTexts) {
  use_engine("empty");
  EXPECT_EQ(run({{"query", "无"}}), "深度搜索「无」未找到结果。");
  const std::string down = run({{"query", "q"}}, 1);  // nothing listens on port 1
  EXPECT_EQ(down.rfind("深度搜索失败：浏览器未启动或连接异常（", 0), 0u) << down;
  EXPECT_NE(down.find("）。请先在客户端手动启动浏览器。"), std::string::npos) << down;
}

}  // namespace
}  // namespace zelvo::test
