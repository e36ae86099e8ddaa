// Web steps on pages that trip up a naive robot: the engine's own pointer overlay, covers
// over the target, links broken over lines in a rotated block, frames of another origin,
// values with line breaks. Each case checks what the page saw, not only the log.
#include "cdp/error.hpp"
#include "core/text.hpp"
#include "web/web_test_support.hpp"

#include <chrono>
#include <thread>

namespace zelvo::test {
namespace {

using rpa_engine::run_process;
using namespace std::chrono_literals;

class WebTruthTest : public SharedBrowserTest {
 protected:
  Json run(AppFixture& f, const Json& steps, rpa_engine::WebStepOptions options = {}) {
    WebEngine web(Chromium::shared().port(), std::move(options));
    run_process(web.e, f.app, std::vector<Json>{task("truth", steps)});
    return *web.vars;
  }
  // The frame (other than the main one) that has a match of the selector; waits for it.
  static std::optional<cdp::Frame> frame_with(const cdp::Page& p, const std::string& selector) {
    for (int i = 0; i < 100; ++i) {
      for (const auto& fr : p.frames()) {
        try {
          if (!fr.is_main() && !fr.is_detached() && fr.locator(selector).count() > 0) return fr;
        } catch (const cdp::Error&) {
          // A frame replaced while we looked.
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  Json counts(const cdp::Page& p) { return Json::parse(eval_text(p, "() => document.body.dataset.counts")); }
};

// The overlay is appended by the step's prelude; the first step also installs it, so
// the search of the same step must already ignore it.
TEST_F(WebTruthTest, PointerOverlayIsNeverFoundByTheStepsSearches) {
  for (const char* query : {"", "?cross=1"}) {
    SCOPED_TRACE(query);
    cdp::Page p = open(std::string("divs_in_frame.html") + query);
    auto inner = frame_with(p, "#only");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->is_out_of_process(), std::string(query) == "?cross=1");
    AppFixture f;
    const Json vars = run(f, Json::array({
                                 {{"type", "set_variable"}, {"selector", "div"}, {"bind_var", "has_div"}, {"wait", 0}},
                                 {{"type", "set_variable"}, {"selector", "body > div"}, {"bind_var", "body_div"}, {"wait", 0}},
                                 {{"type", "mouse"}, {"action", "click"}, {"selector", "div"}, {"bind_var", "clicked"}, {"wait", 0}},
                                 {{"type", "mouse"}, {"action", "click"}, {"selector", "div:last-child"}, {"wait", 0}},
                             }));
    EXPECT_EQ(vars["has_div"], false);
    EXPECT_EQ(vars["body_div"], false);
    EXPECT_EQ(vars["clicked"], true);
    EXPECT_TRUE(f.has_line("    🟧 [步1] 检测元素 'div' -> 结果: False"));
    EXPECT_EQ(inner->locator("#only").evaluate("(e) => e.dataset.clicks || '0'"), Json("2")) << testing::PrintToString(f.lines());
    EXPECT_EQ(p.title(), "Divs in a frame");  // the top document got no click
    // The overlay is there all the same, for a person watching.
    EXPECT_EQ(eval_text(p, "() => String(document.querySelectorAll('#rpa-pointer').length)"), "1");
    p.close();
  }
}

TEST_F(WebTruthTest, OverlayIsLeftOutOfTablesAndNextPageLookups) {
  open("empty_table.html");
  AppFixture f;
  const Json vars = run(f, Json::array({
                               // The first step puts the overlay into the page.
                               {{"type", "set_variable"}, {"selector", "#empty"}, {"wait", 0}},
                               {{"type", "scraper"}, {"table_id", "div"}, {"bind_var", "table"}, {"wait", 0}},
                               {{"type", "scraper"}, {"table_id", "#empty"}, {"max_pages", 2}, {"next_btn", "div"}, {"bind_var", "paged"}, {"wait", 0}},
                           }));
  EXPECT_EQ(vars["table"], false);
  EXPECT_EQ(vars["paged"], false);
  EXPECT_TRUE(f.has_line("      ❌ 未找到表格或表格没有数据: div")) << testing::PrintToString(f.lines());
  EXPECT_TRUE(f.has_line("      ❌ 未找到表格或表格没有数据: #empty"));
}

TEST_F(WebTruthTest, CoveredElementIsNotClickedAndTheCoverIsNamed) {
  cdp::Page p = open("covered.html?under=banner");
  AppFixture f;
  const auto t0 = std::chrono::steady_clock::now();
  const Json vars = run(f, Json::array({{{"type", "mouse"}, {"action", "click"}, {"selector", "buy"}, {"bind_var", "ok"}, {"wait", 0}}}));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(vars["ok"], false);
  EXPECT_EQ(counts(p), (Json{{"buy", 0}, {"cover", 0}}));
  EXPECT_TRUE(f.has_line("      ❌ 元素被遮挡，未点击: #buy 被 div#banner.cookie-banner.modal 覆盖")) << testing::PrintToString(f.lines());
  EXPECT_FALSE(any_line_contains(f.lines(), "物理坐标click已执行"));
  // It waited for the cover to go, about a second, not a time-out's worth.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);

  // An element with a box that nobody can see is not clicked either.
  cdp::Page q = open("covered.html");
  AppFixture g;
  const Json v2 = run(g, Json::array({{{"type", "mouse"}, {"action", "click"}, {"selector", "#ghost"}, {"bind_var", "ok"}, {"wait", 0}}}));
  EXPECT_EQ(v2["ok"], false);
  EXPECT_TRUE(g.has_line("      ❌ 元素不可见，未点击: #ghost")) << testing::PrintToString(g.lines());
  EXPECT_EQ(q.title(), "Covered");
}

TEST_F(WebTruthTest, CoverInsideAFrameOfAnotherSiteIsSeenThere) {
  cdp::Page p = open("in_frame.html?src=" + text::percent_encode("/web/covered.html?under=banner"));
  auto framed = frame_with(p, "#buy");
  ASSERT_TRUE(framed);
  EXPECT_TRUE(framed->is_out_of_process());
  AppFixture f;
  const Json vars = run(f, Json::array({{{"type", "mouse"}, {"action", "click"}, {"selector", "#buy"}, {"bind_var", "ok"}, {"wait", 0}}}));
  EXPECT_EQ(vars["ok"], false);
  EXPECT_TRUE(f.has_line("      ❌ 元素被遮挡，未点击: #buy 被 div#banner.cookie-banner.modal 覆盖")) << testing::PrintToString(f.lines());
  EXPECT_EQ(framed->evaluate("() => document.body.dataset.counts"), Json(R"({"buy":0,"cover":0})"));
}

TEST_F(WebTruthTest, ClickWaitsForACoverThatGoes) {
  // Gone 0.7 s into the step: after a click that does not wait would have landed, well
  // inside the second the step waits.
  cdp::Page p = open("covered.html?under=banner&lift=700");
  AppFixture f;
  const Json vars = run(f, Json::array({{{"type", "mouse"}, {"action", "click"}, {"selector", "#buy"}, {"bind_var", "ok"}, {"wait", 0}}}));
  EXPECT_EQ(vars["ok"], true) << testing::PrintToString(f.lines());
  EXPECT_EQ(counts(p), (Json{{"buy", 1}, {"cover", 0}}));
}

TEST_F(WebTruthTest, PartlyCoveredElementIsClickedWhereItIsFree) {
  // The sticky header covers the button's upper part and its centre.
  cdp::Page p = open("covered.html?under=header");
  AppFixture f;
  const Json vars = run(f, Json::array({{{"type", "mouse"}, {"action", "click"}, {"selector", "#buy"}, {"bind_var", "ok"}, {"wait", 0}}}));
  EXPECT_EQ(vars["ok"], true) << testing::PrintToString(f.lines());
  EXPECT_EQ(counts(p), (Json{{"buy", 1}, {"cover", 0}}));
  // The button spans y 100..180 and the header ends at 150: the point is below it.
  bool below = false;
  for (const auto& l : f.lines()) {
    if (l.rfind("      📍 坐标反馈: (", 0) != 0) continue;
    const double y = std::stod(l.substr(l.find(", ") + 2));
    below = y > 150 && y < 180;
  }
  EXPECT_TRUE(below) << testing::PrintToString(f.lines());
}

TEST_F(WebTruthTest, KeyboardAndClearFocusACoveredFieldInsteadOfClickingTheCover) {
  cdp::Page p = open("covered.html?under=banner");
  AppFixture f;
  const Json vars = run(f, Json::array({
                               {{"type", "clear"}, {"selector", "#name"}, {"bind_var", "cleared"}, {"wait", 0}},
                               {{"type", "keyboard"}, {"selector", "#name"}, {"key", "new"}, {"bind_var", "typed"}, {"wait", 0}},
                           }));
  EXPECT_EQ(vars["cleared"], true);
  EXPECT_EQ(vars["typed"], true);
  EXPECT_EQ(eval_text(p, "() => document.getElementById('name').value"), "new");
  EXPECT_EQ(counts(p)["cover"], 0) << testing::PrintToString(f.lines());
}

TEST_F(WebTruthTest, LinkWrappedOverTwoLinesInARotatedBlockIsClickedOnItself) {
  cdp::Page p = open("wrapped_link.html");
  // The fixture is what it claims: the middle of the link's box is not the link.
  ASSERT_EQ(eval_text(p, "() => { const r = document.getElementById('wrap').getBoundingClientRect();"
                         " const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
                         " return String(e && e.id); }"),
            "block");
  AppFixture f;
  const Json vars = run(f, Json::array({{{"type", "mouse"}, {"action", "click"}, {"selector", "#wrap"}, {"bind_var", "ok"}, {"wait", 0}}}));
  EXPECT_EQ(vars["ok"], true);
  EXPECT_EQ(p.title(), "clicked:wrap") << testing::PrintToString(f.lines());
}

// Steps that fail say so in a line of their own.
TEST_F(WebTruthTest, FailingStepsSaySo) {
  open("empty_table.html");
  struct Case {
    Json step;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"type", "mouse"}, {"action", "hover"}, {"selector", "#empty"}}, "    ❌ [步1] 不支持的鼠标动作: [hover]，仅支持 click 和 dblclick"},
      {{{"type", "clear"}, {"selector", "  "}}, "      ❌ 未填写需清空的元素选择器"},
      {{{"type", "scraper"}, {"table_id", "#nowhere"}}, "      ❌ 未找到表格或表格没有数据: #nowhere"},
      {{{"type", "set_variable"}, {"selector", ""}}, "    ❌ [步1] 未填写要检测的元素选择器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.dump());
    AppFixture f;
    Json step = c.step;
    step["wait"] = 0;
    step["bind_var"] = "ok";
    const Json vars = run(f, Json::array({step}));
    EXPECT_EQ(vars["ok"], false);
    EXPECT_TRUE(f.has_line(c.line)) << testing::PrintToString(f.lines());
  }
}

TEST_F(WebTruthTest, ValueWithLineBreaksIsLoggedAsOneLine) {
  cdp::Page p = open("keys.html");
  p.evaluate("() => { const t = document.createElement('textarea'); t.id = 'notes'; document.body.appendChild(t); }");
  AppFixture f;
  run(f, Json::array({{{"type", "keyboard"}, {"selector", "#notes"}, {"key", "first\nsecond\r\nthird"}, {"wait", 0}}}));
  EXPECT_EQ(eval_text(p, "() => document.getElementById('notes').value"), "first\nsecond\nthird");
  EXPECT_TRUE(f.has_line("      ⌨️ 输入: first⏎second⏎third")) << testing::PrintToString(f.lines());
  for (const auto& l : f.lines()) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
}

}  // namespace
}  // namespace zelvo::test
