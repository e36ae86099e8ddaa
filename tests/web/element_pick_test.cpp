// Picking an element with the pick overlay, the pointer driven through DevTools input
// events as a user's mouse would be, on a page with a cookie banner, generated ids, an
// open shadow root, a same-origin and a cross-origin frame, and a table.
#include "cdp/error.hpp"
#include "cdp/pick_overlay.hpp"
#include "rpa_engine/steps/element_pick.hpp"
#include "web/web_test_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace zelvo::test {
namespace {

using rpa_engine::PickPurpose;
using rpa_engine::WebPick;
using namespace std::chrono_literals;

// Where the pointer goes: an element (by its data-name) in the main document or a frame.
struct Target {
  std::string frame;  // "" main, else a part of the frame's address
  std::string name;
  std::string point_at = {};  // the pointer goes to this part of it (CSS), else its centre
};

class ElementPickTest : public SharedBrowserTest {
 protected:
  void SetUp() override {
    SharedBrowserTest::SetUp();
    page_ = std::make_unique<cdp::Page>(open("pick.html"));
    // Both frames loaded, the cross-origin one in its own process.
    for (int i = 0; i < 100 && !(frame_of("pick_inner") && frame_of("pick_cross")); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(frame_of("pick_inner") && frame_of("pick_cross"));
    ASSERT_TRUE(frame_of("pick_cross")->is_out_of_process());
  }

  std::optional<cdp::Frame> frame_of(const std::string& part) {
    for (const cdp::Frame& f : page_->frames()) {
      try {
        if (!f.is_detached() && f.url().find(part) != std::string::npos && f.locator("[data-name]").count() > 0) return f;
      } catch (const cdp::Error&) {
      }
    }
    return std::nullopt;
  }
  cdp::Frame frame_for(const Target& t) { return t.frame.empty() ? page_->main_frame() : *frame_of(t.frame); }
  cdp::Locator locator_for(const Target& t) { return frame_for(t).locator("[data-name=\"" + t.name + "\"]"); }

  std::string attr(const cdp::Frame& f, const std::string& name) {
    const Json v = f.evaluate("(n) => document.documentElement.getAttribute(n) || ''", name);
    return v.is_string() ? v.get<std::string>() : "";
  }
  // What the page's own handlers saw, in every document.
  std::string events_everywhere() {
    std::string all;
    for (const cdp::Frame& f : page_->frames()) {
      if (!f.is_detached()) all += attr(f, "data-events");
    }
    return all;
  }

  bool overlay_everywhere() {
    for (const cdp::Frame& f : page_->frames()) {
      if (f.is_detached()) continue;
      try {
        if (f.evaluate("() => !!globalThis.__zelvoPick") != true) return false;
      } catch (const cdp::Error&) {
        return false;
      }
    }
    return true;
  }
  bool overlay_anywhere() {
    for (const cdp::Frame& f : page_->frames()) {
      if (!f.is_detached() && f.evaluate("() => !!globalThis.__zelvoPick") == true) return true;
    }
    return false;
  }

  std::future<WebPick> start(PickPurpose purpose, std::function<bool()> cancelled = {}) {
    auto fut = std::async(std::launch::async, [this, purpose, cancelled] {
      return rpa_engine::pick_web_element(*browser_, purpose, "", cancelled, 20s);
    });
    for (int i = 0; i < 200 && !overlay_everywhere(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(overlay_everywhere());
    return fut;
  }

  // Moves the pointer over the target in steps, as a hand would, and clicks it.
  WebPick pick(const Target& t, PickPurpose purpose) {
    const auto box = t.point_at.empty() ? locator_for(t).bounding_box() : frame_for(t).locator(t.point_at).bounding_box();
    EXPECT_TRUE(box) << t.name;
    if (!box) return {};
    auto fut = start(purpose);
    page_->mouse_move(5, 5);
    page_->mouse_move(box->center().x, box->center().y, 8);
    page_->click(box->center().x, box->center().y);
    EXPECT_EQ(fut.wait_for(15s), std::future_status::ready);
    return fut.get();
  }

  std::unique_ptr<cdp::Page> page_;
};

struct Case {
  const char* what;
  Target target;
  PickPurpose purpose;
  std::string selector;
};

TEST_F(ElementPickTest, ProposesStableSelectorsThatTheStepFindsAndClicks) {
  const std::vector<Case> cases = {
      {"button by id", {"", "save"}, PickPurpose::Element, "#save-order"},
      {"icon inside the button picks the button", {"", "save", "#save-order .icon"}, PickPurpose::Element, "#save-order"},
      {"generated id skipped for data-testid", {"", "submit"}, PickPurpose::Element, "[data-testid=\"submit-order\"]"},
      {"link with a generated id by its text", {"", "home"}, PickPurpose::Element, "a:has-text(\"首页\")"},
      {"input by name", {"", "customer"}, PickPurpose::Element, "[name=\"customer\"]"},
      {"same text twice: the shortest unique path", {"", "cancel-2"}, PickPurpose::Element,
       "button.btn:nth-of-type(4)"},
      {"plain div among equals", {"", "card-3"}, PickPurpose::Element, "div.card:nth-of-type(3)"},
      {"inside an open shadow root", {"", "follow"}, PickPurpose::Element, "button:has-text(\"关注\")"},
      {"same-origin frame", {"pick_inner", "inner-save"}, PickPurpose::Element, "#inner-save"},
      {"cross-origin frame", {"pick_cross", "cross-next"}, PickPurpose::Element, "a:has-text(\"下一页\")"},
      {"banner over the page", {"", "accept"}, PickPurpose::Element, "button:has-text(\"接受\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WebPick p = pick(c.target, c.purpose);
    ASSERT_EQ(p.status, WebPick::Status::Picked) << p.error;
    EXPECT_EQ(p.selector, c.selector) << p.element;
    EXPECT_TRUE(p.verified) << p.error;
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.in_frame, !c.target.frame.empty());
    EXPECT_EQ(p.url, page_->url());
    EXPECT_FALSE(overlay_anywhere());
    // The page saw nothing of the pointer while it picked.
    EXPECT_EQ(events_everywhere(), "");
    const cdp::Frame where = frame_for(c.target);
    EXPECT_EQ(attr(where, "data-clicked"), "");

    // A real run of the step with the picked selector clicks the same element (after the
    // half second in which the overlay still takes a double click's second half).
    std::this_thread::sleep_for(600ms);
    AppFixture f;
    WebEngine web(Chromium::shared().port());
    Json step = {{"type", "mouse"}, {"action", "click"}, {"selector", p.selector}, {"wait", 0}};
    if (p.in_frame) step["url"] = p.url;
    rpa_engine::run_process(web.e, f.app, std::vector<Json>{task("picked", Json::array({step}))});
    EXPECT_TRUE(f.has_line("      ✅ 物理坐标click已执行"));
    EXPECT_EQ(attr(where, "data-clicked"), c.target.name);
    // Clean for the next case.
    where.evaluate("() => { document.documentElement.removeAttribute('data-clicked'); document.documentElement.removeAttribute('data-events'); }");
    for (const cdp::Frame& fr : page_->frames()) {
      if (!fr.is_detached()) fr.evaluate("() => document.documentElement.removeAttribute('data-events')");
    }
  }
}

TEST_F(ElementPickTest, TableCellSnapsToItsTable) {
  // Outside any table nothing is outlined and a click picks nothing.
  auto fut = start(PickPurpose::Table);
  const auto card = locator_for({"", "card-1"}).bounding_box();
  const auto cell = locator_for({"", "cell-1002"}).bounding_box();
  ASSERT_TRUE(card && cell);
  page_->click(card->center().x, card->center().y);
  EXPECT_EQ(fut.wait_for(400ms), std::future_status::timeout);
  page_->mouse_move(cell->center().x, cell->center().y, 4);
  page_->click(cell->center().x, cell->center().y);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const WebPick p = fut.get();
  ASSERT_EQ(p.status, WebPick::Status::Picked) << p.error;
  EXPECT_EQ(p.selector, "orders");  // the field's own form: the bare id
  EXPECT_TRUE(p.verified) << p.error;
  EXPECT_EQ(events_everywhere(), "");
  // The scraper reads the table with it.
  const auto rows = rpa_engine::get_table_data(*page_, p.selector);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2][0], "1002");
}

TEST_F(ElementPickTest, EscapeCancelsAndKeysAndMovesNeverReachThePage) {
  auto fut = start(PickPurpose::Element);
  const auto box = locator_for({"", "save"}).bounding_box();
  ASSERT_TRUE(box);
  page_->mouse_move(box->center().x, box->center().y, 5);
  page_->press("a");
  page_->press("Escape");
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const WebPick p = fut.get();
  EXPECT_EQ(p.status, WebPick::Status::Cancelled);
  EXPECT_EQ(p.selector, "");
  EXPECT_FALSE(overlay_anywhere());
  EXPECT_EQ(events_everywhere(), "");
  // Once the overlay is gone (and its short tail for a double click has passed), the page
  // has its pointer back.
  std::this_thread::sleep_for(700ms);
  page_->click(box->center().x, box->center().y);
  EXPECT_EQ(attr(page_->main_frame(), "data-clicked"), "save");
}

TEST_F(ElementPickTest, CancelFromTheEditorEndsThePick) {
  std::atomic<bool> stop{false};
  auto fut = start(PickPurpose::Element, [&stop] { return stop.load(); });
  stop = true;
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get().status, WebPick::Status::Cancelled);
  EXPECT_FALSE(overlay_anywhere());
}

TEST_F(ElementPickTest, ClosedTabEndsThePickWithAReason) {
  auto fut = start(PickPurpose::Element);
  page_->close();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const WebPick p = fut.get();
  EXPECT_EQ(p.status, WebPick::Status::Failed);
  EXPECT_NE(p.error.find("网页或浏览器已关闭"), std::string::npos) << p.error;
}

TEST_F(ElementPickTest, OverlayShowsTheProposalAndCount) {
  auto fut = start(PickPurpose::Element);
  const auto box = locator_for({"", "submit"}).bounding_box();
  ASSERT_TRUE(box);
  page_->mouse_move(box->center().x, box->center().y, 5);
  // The label follows the outline once the pointer rests.
  Json hover;
  for (int i = 0; i < 50 && !hover.is_object(); ++i) {
    hover = page_->main_frame().evaluate("() => globalThis.__zelvoPick.poll().hover");
    if (!hover.is_object()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(hover.value("selector", ""), "[data-testid=\"submit-order\"]");
  EXPECT_EQ(hover.value("count", 0), 1);
  // The picture a user sees, for a look by eye: with ZELVO_TEST_SHOTS naming a folder.
  if (const char* shots = std::getenv("ZELVO_TEST_SHOTS"); shots && *shots) {
    const cdp::Bytes png = page_->screenshot();
    std::FILE* out = std::fopen((std::string(shots) + "/pick_overlay.png").c_str(), "wb");
    if (out) {
      std::fwrite(png.data(), 1, png.size(), out);
      std::fclose(out);
    }
  }
  page_->press("Escape");
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
}

TEST_F(ElementPickTest, TypedSelectorCountsWhereTheStepLooks) {
  struct CountCase {
    std::string selector;
    PickPurpose purpose;
    int count;
    bool in_frame;
    bool error;
  };
  const std::vector<CountCase> cases = {
      {"#save-order", PickPurpose::Element, 1, false, false},
      {"button:has-text('取消')", PickPurpose::Element, 2, false, false},
      {"#inner-save", PickPurpose::Element, 1, true, false},
      {"a:has-text('下一页')", PickPurpose::NextButton, 1, true, false},
      // set_variable does not look into frames.
      {"#inner-save", PickPurpose::MainFrame, 0, false, false},
      {"orders", PickPurpose::Table, 1, false, false},
      {"#nothing-here", PickPurpose::Element, 0, false, false},
      {"button[", PickPurpose::Element, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    const auto n = rpa_engine::count_for_step(*browser_, c.purpose, c.selector, "");
    EXPECT_EQ(n.count, c.count);
    EXPECT_EQ(n.in_frame, c.in_frame);
    EXPECT_EQ(!n.error.empty(), c.error) << n.error;
  }
}

}  // namespace
}  // namespace zelvo::test
