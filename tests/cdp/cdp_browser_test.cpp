// The DevTools client against a real headless Chromium and fixture pages served locally.
#include "cdp/browser.hpp"
#include "cdp/chromium_fixture.hpp"
#include "cdp/error.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace zelvo::cdp {
namespace {

using namespace std::chrono_literals;
using test::Chromium;
using test::FixtureServer;

std::string other_origin() { return "http://localhost:" + std::to_string(FixtureServer::shared().port()); }

// Gives each test its own connection to the shared browser plus one new tab. Tabs outlive a
// connection, so isolation between tests rests on TearDown and not on dropping browser_.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = std::make_unique<Browser>(Browser::connect(Chromium::shared().port()));
    page_ = std::make_unique<Page>(browser_->new_page());
  }
  void TearDown() override {
    // Each test leaves the shared browser with its first tab only.
    if (!browser_) return;
    auto pages = browser_->pages();
    // Counting starts at 1 to spare the tab the browser came up with. A close that fails, for
    // example because the tab has already gone, must not stop the loop from closing the rest.
    for (std::size_t i = 1; i < pages.size(); ++i) {
      try {
        pages[i].close();
      } catch (const Error&) {
      }
    }
  }
  // The tab stays open until TearDown, so returning the handle by value is enough. The path may
  // carry a query string, which the fixture pages use for their title and options.
  Page open(const std::string& path) {
    Page p = browser_->new_page();
    p.navigate(FixtureServer::shared().url(path));
    return p;
  }
  // A missing attribute comes back from the page as null and is turned into "", so a comparison
  // with "" cannot tell a missing attribute from an empty one.
  std::string attr(const Locator& l, const std::string& name) {
    Json v = l.evaluate("(e, n) => e.getAttribute(n)", name);
    return v.is_string() ? v.get<std::string>() : "";
  }
  // Declared before page_, so the tab handle is destroyed first and the connection after it.
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<Page> page_;
};

// A TCP listener that accepts connections but never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back the number chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel completes handshakes into the backlog without a call to accept, so a client
    // connects successfully and then waits for a reply. That reaches the reply time-out and not
    // the connection error.
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port. Tests rely on this to get a port number that refuses
  // connections: they note port() and let the listener go out of scope.
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Uses the steady clock, so a change of the system time cannot distort the result. An exception
// leaving f would lose the measurement, which is why callers put EXPECT_THROW inside the lambda.
template <typename F>
double seconds_of(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(BrowserTest, TabsKeepTheOrderTheyWereOpenedIn) {
  Page one = open("cdp/tab.html?name=One");
  Page two = open("cdp/tab.html?name=Two");
  Page three = open("cdp/tab.html?name=Three");
  auto tabs = browser_->contexts().front().pages();
  // The three tabs above plus the one from SetUp make at least four. The browser's first tab also
  // counts, so the exact number is left open and the titles are taken from the last three
  // positions.
  ASSERT_GE(tabs.size(), 4u);
  std::vector<std::string> titles;
  for (std::size_t i = tabs.size() - 3; i < tabs.size(); ++i) titles.push_back(tabs[i].title());
  EXPECT_EQ(titles, (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_EQ(tabs[tabs.size() - 2].url(), FixtureServer::shared().url("cdp/tab.html?name=Two"));

  // A second connection sees the same order for tabs left alone since they were opened
  // (Target.getTargets would give them in no useful order).
  Browser again = Browser::connect(Chromium::shared().port());
  auto seen = again.pages();
  ASSERT_EQ(seen.size(), tabs.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].target_id(), tabs[i].target_id());

  two.close();
  auto after = browser_->pages();
  EXPECT_EQ(after.size(), tabs.size() - 1);
  // The target id can still be read from a closed handle because the client keeps it, while url()
  // and count() below need the tab and throw.
  for (auto& p : after) EXPECT_NE(p.target_id(), two.target_id());
  EXPECT_TRUE(two.is_closed());
  EXPECT_THROW(two.url(), TargetClosedError);
  EXPECT_THROW(two.locator("h1").count(), TargetClosedError);
}

TEST_F(BrowserTest, ContextsListTheirOwnTabs) {
  Context extra = browser_->new_context();
  Page a = extra.new_page(FixtureServer::shared().url("cdp/tab.html?name=CtxA"));
  Page b = extra.new_page(FixtureServer::shared().url("cdp/tab.html?name=CtxB"));
  auto contexts = browser_->contexts();
  // The default context comes first and the new one second, so contexts[0] and contexts[1] are
  // fixed positions for the checks below.
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[1].id(), extra.id());
  auto tabs = contexts[1].pages();
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].target_id(), a.target_id());
  EXPECT_EQ(tabs[1].target_id(), b.target_id());
  EXPECT_EQ(b.context_id(), extra.id());
  for (auto& p : contexts[0].pages()) EXPECT_NE(p.context_id(), extra.id());
  // The default context belongs to the browser itself and refuses to be closed.
  EXPECT_THROW(contexts[0].close(), Error);
  extra.close();
  // The context may disappear a moment after close() returns: poll up to 100 times 20 ms, about 2
  // s, before the count is checked.
  for (int i = 0; i < 100 && browser_->contexts().size() > 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(browser_->contexts().size(), 1u);
  EXPECT_THROW(a.title(), TargetClosedError);
}

TEST_F(BrowserTest, AnswersWithBrokenEmojiAreRepairedNotWaitedFor) {
  Page p = open("cdp/tab.html?name=Emoji");
  // The browser writes a lone surrogate as an escape that is not valid JSON text; without
  // the repair the answer is lost and the call runs into its time-out.
  EXPECT_EQ(p.evaluate("() => 'a' + String.fromCharCode(0xD83D) + 'b'", nullptr, Ms(5000)), "a\xEF\xBF\xBD" "b");
  // A lone low surrogate stands directly before a valid pair. The repair must replace the first
  // with U+FFFD (EF BF BD) and leave the pair intact as U+1F600 (F0 9F 98 80).
  EXPECT_EQ(p.evaluate("() => String.fromCharCode(0xDE00) + String.fromCodePoint(0x1F600)"), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
  EXPECT_EQ(p.evaluate("() => 1 + 1"), 2);  // the connection goes on
}

TEST_F(BrowserTest, ElementOnlyInABackgroundTabIsFoundAndClicked) {
  Page with = open("cdp/tab.html?name=With&extra=1");
  Page front = open("cdp/tab.html?name=Front");
  front.bring_to_front();
  EXPECT_EQ(front.locator("#only-here").count(), 0);
  EXPECT_EQ(with.locator("#only-here").count(), 1);
  EXPECT_EQ(front.evaluate("() => document.visibilityState"), "visible");
  // All tabs at once: counts in tab order; a closed tab counts -1.
  Page gone = open("cdp/tab.html?name=Gone&extra=1");
  // The locators are made while the third tab is still open, so the -1 below comes from a tab that
  // closed after its locator was created.
  std::vector<Locator> all = {front.locator("#only-here"), with.locator("#only-here"), gone.locator("#only-here"),
                              with.locator("h1")};
  gone.close();
  EXPECT_EQ(count_each(all), (std::vector<int>{0, 1, -1, 1}));
  // A malformed selector raises an error for the whole call; it is not reported as -1 like a
  // closed tab.
  EXPECT_THROW(count_each({with.locator("a[")}), Error);
  with.bring_to_front();
  EXPECT_EQ(with.evaluate("() => document.visibilityState"), "visible");
  with.locator("#only-here").click();
  EXPECT_EQ(attr(with.locator("#only-here"), "data-clicked"), "yes");
}

TEST_F(BrowserTest, FramesInDocumentOrderAndClicksLandInEachOfThem) {
  Page p = open("cdp/frames.html?other=" + other_origin());
  p.wait_for_load_state(LoadState::Load);
  // The out-of-process frames attach asynchronously: wait until all four are known.
  std::vector<Frame> frames;
  // Up to 100 rounds of 50 ms, about 5 s. Four known frames are not enough, as a frame can be
  // listed before its document is loaded, so the buttons are counted too: three, because the main
  // document has none.
  for (int i = 0; i < 100; ++i) {
    frames = p.frames();
    int ready = 0;
    for (auto& f : frames) ready += f.locator("#frame-button").count();
    if (frames.size() == 4 && ready == 3) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].is_main());
  EXPECT_EQ(frames[1].name(), "same-frame");
  EXPECT_FALSE(frames[1].is_out_of_process());
  EXPECT_EQ(frames[2].name(), "cross-frame");
  EXPECT_TRUE(frames[2].is_out_of_process());
  EXPECT_EQ(frames[3].name(), "nested-frame");
  EXPECT_EQ(frames[3].parent_id(), frames[2].id());
  EXPECT_EQ(frames[0].locator("#frame-button").count(), 0);
  // Counted all at once (frames of one process in one evaluation), in frame order.
  std::vector<Locator> buttons;
  for (auto& f : frames) buttons.push_back(f.locator("#frame-button"));
  buttons.push_back(frames[1].locator("#log"));
  buttons.push_back(frames[0].locator("iframe"));
  // The first four numbers are the buttons in frame order, then comes the log in the first child
  // frame. The main document holds 2 iframes, not 3, because the nested one belongs to the
  // cross-origin frame's document.
  EXPECT_EQ(count_each(buttons), (std::vector<int>{0, 1, 1, 1, 1, 2}));

  // A frame of another process handles its input in its own renderer, which may come a
  // moment after the browser acknowledged the event: read its log until it shows `want`.
  auto log_of = [](Frame& f, const std::string& want) {
    std::string text;
    // Waits at most 40 times 50 ms, about 2 s, and returns the last text read, so a failed
    // comparison shows what did arrive.
    for (int tries = 0; tries < 40; ++tries) {
      text = f.locator("#log").text();
      if (text == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  };
  const char* labels[] = {"same", "cross", "nested"};
  // Frame 0 is the main document without a button, hence the start at 1 and labels[i - 1]. For i =
  // 1 the log must read "same:inside;" after the first click and the same text twice after the
  // second.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(labels[i - 1]);
    const std::string once = std::string(labels[i - 1]) + ":inside;";
    Locator button = frames[i].locator("#frame-button");
    button.click();
    EXPECT_EQ(log_of(frames[i], once), once);
    // The box is in the tab's viewport: a plain mouse click at its centre lands too.
    auto box = button.bounding_box();
    ASSERT_TRUE(box);
    p.click(box->center().x, box->center().y);
    EXPECT_EQ(log_of(frames[i], once + once), once + once);
  }
  // The frame offset includes the iframe's margin, border and padding.
  Point off = frames[1].viewport_offset();
  EXPECT_DOUBLE_EQ(off.x, 53 + 7 + 5);  // iframe margin, border, padding
  EXPECT_DOUBLE_EQ(frames[0].viewport_offset().x, 0);
}

// An empty first_id skips the id check, for rows whose match has no id of interest or that match
// nothing. With several matches, the id compared is that of the first one.
struct CssCase {
  const char* selector;
  int count;
  const char* first_id;
};

TEST_F(BrowserTest, CssWithHasTextAndShadowPiercing) {
  Page p = open("cdp/elements.html");
  const CssCase cases[] = {
      {"a:has-text('Next')", 1, "next"},
      {"a:has-text(\"next page\")", 1, "next"},     // case-insensitive
      {"a:has-text('Page')", 1, "next"},
      {"a:has-text('nowhere')", 0, ""},
      {"li:has-text('保存')", 1, "m-save"},
      {"ul.menu > li:has-text('edit') span", 1, ""},  // the span inside the Edit entry
      {"li:has-text('Edit'), a:has-text('Help')", 2, "m-edit"},
      {"#host button", 1, "shadow-button"},           // across the shadow boundary
      {"button:has-text('Shadow action')", 1, "shadow-button"},
      {"div.inner > p", 1, ""},
      {"#hidden-button", 1, "hidden-button"},
      {"li:nth-child(2n+1)", 2, "m-file"},
      {"[aria-label=\"Remember me\"]", 1, "remember"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    Locator l = p.locator(c.selector);
    EXPECT_EQ(l.count(), c.count);
    // Tests the first character, so "" ends here. The row that expects 0 matches needs this, since
    // there is no element to read an attribute from.
    if (*c.first_id) {
      EXPECT_EQ(attr(l, "id"), c.first_id);
    }
  }
  EXPECT_EQ(p.locator("ul.menu > li:has-text('edit') span").text(), "Edit");
  // An unclosed parenthesis or bracket must raise an error. A count of 0 would look like an
  // element that is merely absent.
  EXPECT_THROW(p.locator("a:has-text('x'").count(), Error);
  EXPECT_THROW(p.locator("a[").count(), Error);

  // The click goes to a button inside the shadow root, while its effect is read from the host
  // element in the outer document.
  p.locator("#host button").click();
  EXPECT_EQ(attr(p.locator("#host"), "data-clicked"), "yes");
}

TEST_F(BrowserTest, RoleWithExactNameAndExactText) {
  Page p = open("cdp/elements.html");
  EXPECT_EQ(p.get_by_role("button", "Log In").count(), 1);
  EXPECT_EQ(attr(p.get_by_role("button", "Log In"), "id"), "login-btn");
  // "Log" is the start of "Log In" and still finds nothing, so a role's name is compared whole and
  // not as a substring. The "Exact" check below shows the same for text.
  EXPECT_EQ(p.get_by_role("button", "Log").count(), 0);
  EXPECT_EQ(p.get_by_role("link", "Help").count(), 1);
  EXPECT_EQ(p.get_by_role("button", "Shadow action").count(), 1);
  EXPECT_EQ(p.get_by_role("button", "Hidden").count(), 0);  // hidden elements have no role
  EXPECT_EQ(attr(p.get_by_role("checkbox", "Remember me"), "id"), "remember");
  EXPECT_EQ(attr(p.get_by_text("Exact words"), "id"), "exact-a");
  EXPECT_EQ(p.get_by_text("Exact words").count(), 1);
  EXPECT_EQ(p.get_by_text("Exact").count(), 0);

  p.get_by_role("textbox", "Username").fill("alice");
  p.get_by_role("textbox", "Password").fill("secret");
  EXPECT_EQ(p.locator("#pass").input_value(), "secret");
  p.get_by_role("button", "Log In").click();
  EXPECT_EQ(p.locator("#status").text(), "submitted:alice");
  p.get_by_role("textbox", "Username").clear();
  EXPECT_EQ(p.locator("#user").input_value(), "");
}

TEST_F(BrowserTest, HiddenElementHasNoBoxAndClickTimesOut) {
  Page p = open("cdp/elements.html");
  Locator hidden = p.locator("#hidden-button");
  EXPECT_EQ(hidden.count(), 1);
  EXPECT_FALSE(hidden.is_visible());
  EXPECT_FALSE(hidden.bounding_box().has_value());
  // The call has to give up near its own 400 ms; the 2 s bound leaves room for a slow machine and
  // still catches a fallback to a longer default.
  double took = seconds_of([&] { EXPECT_THROW(hidden.click({.timeout = 400ms}), TimeoutError); });
  EXPECT_LT(took, 2.0);
  // dispatch_click works on an element without a box, which the mouse-based click above cannot
  // reach.
  hidden.dispatch_click();
  EXPECT_EQ(attr(hidden, "data-clicked"), "yes");
  // A missing element ends in the same TimeoutError as a hidden one, while bounding_box() reports
  // it as an empty optional without throwing.
  EXPECT_THROW(p.locator("#missing").click({.timeout = 200ms}), TimeoutError);
  EXPECT_FALSE(p.locator("#missing").bounding_box().has_value());
  EXPECT_TRUE(p.locator("#next").is_visible());
}

TEST_F(BrowserTest, ClickScrollsAFarElementIntoView) {
  Page p = open("cdp/elements.html");
  Locator far = p.locator("#far");
  far.click();
  EXPECT_EQ(attr(far, "data-clicked"), "yes");
  // The box is measured in viewport coordinates after the click, so a top of at least 0 and a
  // bottom within the viewport height prove that the page was scrolled.
  auto box = far.bounding_box();
  ASSERT_TRUE(box);
  EXPECT_GE(box->y, 0);
  EXPECT_LE(box->y + box->height, p.viewport().height);
}

TEST_F(BrowserTest, KeyPressesWithModifiers) {
  Page p = open("cdp/elements.html");
  p.locator("#keys").click();
  // Selecting everything first makes the typed text replace the old value, so the result does not
  // depend on what the field held.
  p.press("Control+a");
  p.type("world");
  EXPECT_EQ(p.locator("#keys").input_value(), "world");
  p.press("Shift+a");
  p.press("Shift+Digit1");
  // Shift+a adds "A", and Shift+Digit1 adds "!", the shifted character of that key on the US
  // layout.
  EXPECT_EQ(p.locator("#keys").input_value(), "worldA!");
  p.press("Backspace");
  p.press("End");
  p.press("Enter");
  // The modifier's own key-down is logged before the key it modifies, and already with its flag
  // set: "C-Control" and then "C-a". With Shift held, the page sees the shifted values "A" and
  // "!".
  EXPECT_EQ(p.locator("#key-log").text(), "C-Control C-a w o r l d S-Shift S-A S-Shift S-! Backspace End Enter");
  // Shift+Tab moves the focus back from the next field.
  p.locator("#other").focus();
  p.press("Shift+Tab");
  EXPECT_EQ(p.evaluate("() => document.activeElement.id"), "keys");
  EXPECT_THROW(p.press("Control+NoSuchKey"), Error);
  // Nothing stays held after the failed combination: plain typing still types.
  p.press("Control+a");
  // If Control were still held, this would arrive as Control+x and insert nothing. A plain x
  // replaces the selected text, leaving exactly "x".
  p.press("x");
  EXPECT_EQ(p.locator("#keys").input_value(), "x");
}

TEST_F(BrowserTest, InsertTextWithChineseAndEmoji) {
  Page p = open("cdp/elements.html");
  // Mixes three-byte UTF-8 with emoji that need surrogate pairs in the browser's UTF-16. The
  // thumbs-up is two code points, a base and a skin tone, which must stay together.
  const std::string text = "你好，世界 😀👍🏽 ok";
  p.locator("#area").focus();
  p.insert_text(text);
  EXPECT_EQ(p.locator("#area").input_value(), text);
  p.locator("#editable").click();
  p.insert_text("编辑 ✅");
  EXPECT_EQ(p.locator("#editable").text(), "编辑 ✅");
  p.locator("#other").fill("填入 🎉");
  EXPECT_EQ(p.locator("#other").input_value(), "填入 🎉");
}

TEST_F(BrowserTest, ReadsAThousandRowTable) {
  Page p = open("cdp/table.html");
  // The whole table is collected in one evaluation, so the cost is one round trip and not one for
  // each of its cells.
  Json rows = p.evaluate(R"((sel) => Array.from(document.querySelector(sel).querySelectorAll('tr'),
      (tr) => Array.from(tr.querySelectorAll('td,th'), (c) => c.innerText.trim())))",
                         "#data");
  ASSERT_TRUE(rows.is_array());
  // One header row plus 1000 data rows, which is why the last data row has index 1000.
  ASSERT_EQ(rows.size(), 1001u);
  EXPECT_EQ(rows[0], Json::array({"No.", "名称", "Amount"}));
  EXPECT_EQ(rows[1000], Json::array({"1000", "项目 1000", "1500.00"}));
  EXPECT_EQ(p.locator("#data tr").count(), 1001);
  EXPECT_EQ(p.locator("td:has-text('项目 999')").count(), 1);
}

TEST_F(BrowserTest, DialogsAreAnsweredAndNeverBlock) {
  Page p = open("cdp/elements.html");
  double took = seconds_of([&] {
    p.locator("#alert-button").click();
    // An open alert suspends the page's script. This attribute reads "ran" once the dialog has
    // been answered and the click handler could go on.
    EXPECT_EQ(attr(p.locator("#alert-button"), "data-after"), "ran");
    p.locator("#confirm-button").click();
    // The answer "true" means that confirm dialogs are accepted, not dismissed.
    EXPECT_EQ(attr(p.locator("#confirm-button"), "data-answer"), "true");
  });
  EXPECT_LT(took, 5.0);
  auto dialogs = p.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].type, "alert");
  EXPECT_EQ(dialogs[0].message, "Hello from the page");
  EXPECT_EQ(dialogs[1].type, "confirm");
  // Scripts run apart from the page's own (an isolated world) unless asked otherwise.
  p.evaluate_in_main_world("(v) => { window.pageVar = v; }", "set by page");
  EXPECT_EQ(p.evaluate_in_main_world("() => window.pageVar"), "set by page");
  // The variable set in the main world must be invisible here, because both worlds share the DOM
  // but not their JavaScript globals.
  EXPECT_EQ(p.evaluate("() => window.pageVar === undefined"), true);
  EXPECT_THROW(p.evaluate_in_main_world("() => { throw new Error('boom'); }"), Error);
  // An alert raised by a script the client runs does not hang that script.
  EXPECT_EQ(p.evaluate("() => { alert('from script'); return 7; }"), 7);
}

TEST_F(BrowserTest, MouseMovesInStepsAndDoubleClicks) {
  Page p = open("cdp/elements.html");
  auto pad = p.locator("#mouse-pad");
  // Mouse coordinates refer to the viewport, so the pad has to be scrolled in before its box is
  // measured; the reverse order would aim at a stale position.
  pad.scroll_into_view();
  auto box = pad.bounding_box();
  ASSERT_TRUE(box);
  p.mouse_move(box->x + 5, box->y + 5);
  p.mouse_move(box->x + 250, box->y + 80, 10);
  EXPECT_EQ(p.mouse_position().x, box->x + 250);
  // One event from the first move plus 10 steps from the second gives at least 11.
  EXPECT_GE(std::stoi(attr(p.locator("#mouse-log"), "data-moves")), 11);
  p.dblclick(box->x + 20, box->y + 20);
  EXPECT_EQ(attr(p.locator("#mouse-log"), "data-dbl"), "yes");
  EXPECT_EQ(attr(p.locator("#mouse-log"), "data-clicks"), "2");
}

TEST_F(BrowserTest, ScreenshotsAreVisiblePngsOfTheRightSize) {
  Page p = open("cdp/elements.html");
  // Reads the size from the PNG header: an 8-byte signature, then 4 bytes of length and 4 of chunk
  // type, so the big-endian width sits at 16 and the height at 20. Bytes 0, 0, 0, 120 give 120.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  auto png_size = [](const Bytes& b) {
    EXPECT_GE(b.size(), 24u);
    EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 4), "PNG");
    auto be = [&](int at) { return (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]; };
    return std::pair<int, int>(be(16), be(20));
  };
  auto clip = png_size(p.screenshot(Rect{10, 20, 120, 40}));
  EXPECT_EQ(clip, (std::pair<int, int>(120, 40)));
  auto el = png_size(p.locator("#mouse-pad").screenshot());
  EXPECT_EQ(el, (std::pair<int, int>(300, 100)));
  auto full = png_size(p.screenshot());
  EXPECT_EQ(full.first, p.evaluate("() => innerWidth").get<int>());
}

TEST_F(BrowserTest, NavigationErrorsAndTimeOuts) {
  Page p = *page_;
  EXPECT_NO_THROW(p.navigate(FixtureServer::shared().url("cdp/tab.html?name=Nav")));
  EXPECT_EQ(p.title(), "Nav");
  EXPECT_NO_THROW(p.wait_for_load_state(LoadState::Load, 5000ms));
  SilentListener closed_port_holder;
  int dead_port = closed_port_holder.port();
  {
    // A port where nothing listens at all: the browser reports the error at once.
    SilentListener tmp;
    dead_port = tmp.port();
  }
  EXPECT_THROW(p.navigate("http://127.0.0.1:" + std::to_string(dead_port) + "/"), Error);
  SilentListener silent;
  double took = seconds_of([&] {
    // The connection succeeds but no response follows, so navigation has to end by its own 700 ms
    // limit.
    EXPECT_THROW(p.navigate("http://127.0.0.1:" + std::to_string(silent.port()) + "/", 700ms), TimeoutError);
  });
  EXPECT_LT(took, 3.0);
}

TEST(BrowserConnect, FailsWithinItsTimeOut) {
  SilentListener silent;
  // The port accepts the connection and stays mute, so connect() has to apply its limit to waiting
  // for the answer as well.
  double took = seconds_of([&] { EXPECT_THROW(Browser::connect(silent.port(), 500ms), TimeoutError); });
  EXPECT_LT(took, 2.0);
  int dead_port;
  {
    SilentListener tmp;
    dead_port = tmp.port();
  }
  // Here the connection is refused, so the general Error is enough; it need not be a time-out.
  EXPECT_THROW(Browser::connect(dead_port, 500ms), Error);
}

// A private browser, killed while a call waits on it.
TEST(BrowserKilled, PendingAndLaterCallsFailWithoutHanging) {
  Chromium chrome;
  Browser browser = Browser::connect(chrome.port());
  Page p = browser.new_page(FixtureServer::shared().url("cdp/tab.html?name=Doomed"));
  p.wait_for_load_state();
  // The call runs on its own thread so that this one can kill the browser meanwhile. The promise
  // would take 60 s and the call allows 30 s, so finishing in under 5 s with TargetClosedError can
  // come only from the lost browser.
  auto pending = std::async(std::launch::async, [&] {
    return seconds_of([&] {
      EXPECT_THROW(p.evaluate("() => new Promise((r) => setTimeout(r, 60000))", nullptr, 30000ms), TargetClosedError);
    });
  });
  // Gives the evaluation time to reach the browser, so that the kill hits a waiting call and not
  // one yet to be sent.
  std::this_thread::sleep_for(300ms);
  chrome.kill();
  // If this fails, leaving the test still blocks until the call ends, because the future from
  // std::async waits in its destructor.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(pending.get(), 5.0);
  // Three calls after the death share one limit of 1 s, so none of them may wait for a time-out of
  // its own.
  double took = seconds_of([&] {
    EXPECT_THROW(p.locator("h1").count(), TargetClosedError);
    EXPECT_THROW(p.click(1, 1), TargetClosedError);
    EXPECT_THROW(browser.new_page(), TargetClosedError);
  });
  EXPECT_LT(took, 1.0);
  EXPECT_FALSE(browser.connected());
}

// A navigation that waits for a page is ended by the browser's death, not by its time-out.
TEST(BrowserKilled, WhileNavigating) {
  Chromium chrome;
  Browser browser = Browser::connect(chrome.port());
  // Uses the tab the browser started with, so no new tab is needed before the navigation.
  Page p = browser.pages().front();
  SilentListener silent;
  auto pending = std::async(std::launch::async, [&] {
    return seconds_of([&] {
      EXPECT_THROW(p.navigate("http://127.0.0.1:" + std::to_string(silent.port()) + "/", 30000ms), TargetClosedError);
    });
  });
  std::this_thread::sleep_for(300ms);
  chrome.kill();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(pending.get(), 5.0);
  EXPECT_TRUE(p.is_closed());
}

}  // namespace
}  // namespace zelvo::cdp
