// The evidence of a failed web step against headless Chromium: the run and its steps are
// recorded, and the picture is the tab the step worked on (a PNG of the viewport's size
// showing the page's background), with its address and title.
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "engine_test_support.hpp"
#include "platform/image.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/task_runner.hpp"
#include "rpa_engine/history/run_history.hpp"
#include "rpa_engine/steps/web_steps.hpp"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(HistoryEvidence, AFailedWebStepKeepsAPictureOfItsTab) {
  auto& chrome = test::Chromium::shared();
  const std::string url = test::FixtureServer::shared().url("history/checkout.html");
  auto browser = cdp::Browser::connect(chrome.port());
  cdp::Page page = browser.new_page();
  page.navigate(url);
  const Json size = page.evaluate("() => [window.innerWidth, window.innerHeight]");

  test::AppFixture fx;
  rpa_engine::Engine e;
  rpa_engine::install_web_browser(e);
  e.debug_port = chrome.port();
  rpa_engine::HistoryOptions o;
  o.dir = fx.dir.path();
  e.history = rpa_engine::RunHistory::open(o);
  const Json task = {{"name", "下单"},
                     {"steps", Json::array({Json{{"type", "mouse"}, {"action", "click"}, {"url", "checkout"}, {"selector", "#accept"}, {"wait", 0}},
                                            Json{{"type", "mouse"}, {"action", "click"}, {"url", "checkout"}, {"selector", "#place-order"},
                                                 {"wait", 0}}})}};
  rpa_engine::run_process(e, fx.app, std::vector<Json>{task});
  e.history->flush();
  browser.disconnect();

  const auto runs = e.history->list({});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, rpa_engine::Outcome::failed);
  EXPECT_EQ(runs[0].steps_total, 2);
  EXPECT_EQ(runs[0].steps_failed, 1);
  const auto d = e.history->detail(runs[0].id).value();
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_TRUE(d.steps[0].success);
  EXPECT_FALSE(d.steps[0].evidence);
  const auto& failed = d.steps[1];
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "❌ 全域（含iframe）未找到: #place-order");
  EXPECT_FALSE(failed.log.empty());
  ASSERT_TRUE(failed.evidence);
  EXPECT_EQ(failed.evidence->url, url);
  EXPECT_EQ(failed.evidence->title, "订单结算 - 采购平台");
  ASSERT_FALSE(failed.evidence->picture.empty());
  EXPECT_EQ(std::filesystem::path(failed.evidence->picture).parent_path(), e.history->picture_dir());

  const auto picture = platform::load_png(failed.evidence->picture);
  ASSERT_TRUE(picture.ok()) << picture.error();
  EXPECT_EQ(picture.value().width, size[0].get<int>());
  EXPECT_EQ(picture.value().height, size[1].get<int>());
  // Left of the content, below the header: the page's background #1e5aa0.
  const platform::Rgb px = picture.value().at(8, picture.value().height - 8);
  EXPECT_EQ(px, (platform::Rgb{0x1e, 0x5a, 0xa0})) << int(px.r) << "," << int(px.g) << "," << int(px.b);
}

}  // namespace
}  // namespace zelvo
