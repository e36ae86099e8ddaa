/*
 * Carries out the mouse, keyboard, clear and element-check steps on a web page, and holds the
 * waiting and tab helpers declared for the other web steps. These four executors begin with
 * web::prelude. The first three then look for their element through target_element, which searches
 * all tabs and may change the run's current tab, so the page has to be fetched after it. Points
 * are hit-tested when the element is found and again once the pointer has moved, because the page
 * can change in between. Registration at the end ties the executors to their type names.
 */
#include "rpa_engine/steps/web_steps.hpp"

#include "cdp/error.hpp"
#include "core/ignored.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "rpa_engine/browser/cdp_browser.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/steps/key_tokens.hpp"
#include "rpa_engine/steps/web_step_parts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace zelvo::rpa_engine {

namespace web {

// Throws instead of returning null, so callers need no check. The result belongs to the tab that
// is current at the call; after ctx.browser.page changes, ask again.
const cdp::Page& current_page(const StepContext& ctx) {
  if (!ctx.browser.page) throw std::runtime_error("no current tab");
  return cdp_page(*ctx.browser.page);
}

void pause(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Whole numbers print without a decimal part: 120.0 gives "120", while 12.5 goes to py_float. The
// finite check and the 1e15 bound keep the cast to long long in range.
std::string num_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return text::py_float(v);
}

void wait_on_tab(const StepContext& ctx, cdp::Ms duration) {
  const cdp::Page& page = current_page(ctx);
  // Null when the run has no session or cdp_browser gives none; the connection is then not
  // checked.
  const cdp::Browser* browser = ctx.browser.session ? cdp_browser(*ctx.browser.session) : nullptr;
  // In slices, so that a browser that went away ends the wait at once.
  const auto end = std::chrono::steady_clock::now() + duration;
  while (true) {
    // Checked before the time left, so a lost connection throws even when the duration is zero.
    if (browser && !browser->connected()) throw cdp::TargetClosedError("browser connection lost");
    const auto left = std::chrono::duration_cast<cdp::Ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A wait of 500 ms runs as slices of about 200, 200 and 100 ms, with the connection checked
    // before each.
    page.wait(std::min(left, cdp::Ms(200)));
  }
}

// The wait comes first, and its exception leaves the step. Errors around the overlay are
// swallowed, because a step can do its work without the dot. A document that is still loading gets
// up to 5 seconds to reach DOMContentLoaded, and then one more try.
void prelude(StepContext& ctx) {
  const cdp::Page& page = current_page(ctx);
  // ctx.wait is in seconds: 1.5 becomes 1500 ms.
  if (ctx.wait > 0) wait_on_tab(ctx, cdp::Ms(static_cast<long long>(ctx.wait * 1000)));
  // A document past DOMContentLoaded gets its overlay in the same call that tells so.
  try {
    if (install_pointer_overlay(page)) return;
  } catch (...) {
    ignore_exception("安装指针标记");
  }
  try {
    page.wait_for_load_state(cdp::LoadState::DomContentLoaded, cdp::Ms(5000));
  } catch (...) {
    ignore_exception("等待页面加载");
  }
  try {
    install_pointer_overlay(page);
  } catch (...) {
    ignore_exception("安装指针标记");
  }
}

}  // namespace web

using web::current_page;
using web::num_text;
using web::pause;

namespace {

// Limit for a single element query, hit test or page script in this unit; loops that repeat a
// query spend it anew each time.
constexpr cdp::Ms kLookup{3000};

std::string step_number(const StepContext& ctx) { return std::to_string(ctx.n); }

// A value that is not a usable number becomes 0, so NaN or infinity does not reach the mouse
// calls.
double coord(const Json& step, const char* key) {
  const auto v = records::number_field(step, key, 0);
  return v && std::isfinite(*v) ? *v : 0;
}

using Logger = std::function<void(const std::string&)>;

// An empty element means nothing was found, and hit then says nothing. A filled hit is the state
// at the time of the search, so a click tests the point again after moving the pointer.
struct Target {
  std::optional<cdp::Locator> element;
  cdp::HitPoint hit;  // where a click reaches it (has_box false: it cannot be clicked)
};

// Global search, then the current tab's frames, then scroll and the hit-tested point.
Target target_element(StepContext& ctx, const std::string& selector, bool log_frame, const Logger& log) {
  Target t;
  FoundElement found;
  if (ctx.browser.session) found = find_element_globally(*ctx.browser.session, selector);
  if (found.tab) {
    // The run stays in this tab for its later steps as well. A page reference taken before this
    // call still means the previous tab.
    ctx.browser.page = found.tab;
    t.element = found.element;
    log("      🎯 成功定位元素并对焦标签页");
  } else {
    log("      ❌ 全域搜索失败，无法找到元素: " + selector);
    const cdp::Page& page = current_page(ctx);
    for (const cdp::Frame& frame : page.frames()) {
      if (frame.is_main() || frame.is_detached()) continue;
      try {
        cdp::Locator l = frame.locator(selector);
        if (l.count(kLookup) > 0) {
          t.element = l;
          if (log_frame) {
            const std::string name = frame.name();
            log("      🎯 穿透锁定 iframe: [" + (name.empty() ? std::string("匿名") : name) + "]");
          }
          break;
        }
      } catch (...) {
        ignore_exception("在框架中查找元素");
      }
    }
  }
  if (t.element) {
    try {
      // A failed scroll is not the end: the hit test below tells whether the element can be
      // reached where it is.
      t.element->scroll_into_view(cdp::Ms(3000));
    } catch (...) {
      ignore_exception("滚动到元素");
    }
    // Outside the try, so an error of the hit test reaches the calling step.
    t.hit = t.element->hit_point({}, kLookup);
  }
  return t;
}

// How long a click waits for a cover (a banner, a backdrop fading out) to go away.
constexpr cdp::Ms kCoverWait{1000};

// A point where a click reaches the element, asked again every 50 ms until one is free
// or `wait` has passed; `prefer` is kept while it still reaches the element.
cdp::HitPoint free_point(const cdp::Locator& element, std::optional<cdp::Point> prefer, cdp::Ms wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  cdp::HitPoint hp = element.hit_point(prefer, kLookup);
  // Only an element that has a box but no free point is worth waiting for. The first test is made
  // whatever `wait` is; with 1000 ms there are at most about 20 more. A slow hit test can carry
  // the call past `wait`, since the time is checked between tests.
  while (hp.has_box && !hp.point && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hp = element.hit_point(prefer, kLookup);
  }
  return hp;
}

bool same_point(const cdp::Point& a, const cdp::Point& b) { return a.x == b.x && a.y == b.y; }

std::string point_text(const cdp::Point& p) { return "(" + num_text(p.x) + ", " + num_text(p.y) + ")"; }

// Why a click found no point that reaches the element.
std::string why_not(const cdp::HitPoint& hp) {
  // Meant for a hit without a point. Hidden is asked first; with no cover named either, what
  // remains is an element outside the visible area.
  if (hp.hidden) return "元素不可见";
  if (hp.cover.empty()) return "元素不在可视区域内";
  return "元素被 " + hp.cover + " 遮挡";
}

// The failure line of a click that found no free point.
std::string not_clicked_line(const std::string& selector, const cdp::HitPoint& hp) {
  if (hp.hidden || hp.cover.empty()) return "      ❌ " + why_not(hp) + "，未点击: " + selector;
  return "      ❌ 元素被遮挡，未点击: " + selector + " 被 " + hp.cover + " 覆盖";
}

// The click that gives the keyboard and clear steps their target: at a point that
// reaches the element, else (covered) the element gets the focus without a click.
void pre_click(const StepContext& ctx, const Target& t, const std::string& selector, const Logger& log) {
  // t.element must be set; both callers check it. The page is fetched here, after target_element
  // may have switched tabs.
  const cdp::Page& page = current_page(ctx);
  if (t.hit.has_box && t.hit.point) {
    const cdp::Point c = *t.hit.point;
    const cdp::SentInput moves = page.start_mouse_move(c.x, c.y, 15);
    pause(0.3);
    moves.wait();
    // The moves can open or shift something on the page, so the point is tested again, with the
    // old one preferred. If none is free now, the element gets the focus below instead of a click
    // landing on the cover.
    const cdp::HitPoint now = t.element->hit_point(c, kLookup);
    if (now.point) {
      page.click(now.point->x, now.point->y);
      return;
    }
    log("      ⚠️ " + why_not(now) + "，改为直接聚焦: " + selector);
  } else if (t.hit.has_box) {
    log("      ⚠️ " + why_not(t.hit) + "，改为直接聚焦: " + selector);
  }
  // Reached when the element has no box, had no free point, or lost it during the moves. An error
  // here goes to the caller.
  t.element->focus(kLookup);
}

// --- mouse ----------------------------------------------------------------------------

StepResult mouse_step(StepContext& ctx) {
  web::prelude(ctx);
  const std::string action = text::trim(records::text_field(ctx.step, "action"));
  const std::string n = step_number(ctx);
  if (action != "click" && action != "dblclick") {
    ctx.log("    ❌ [步" + n + "] 不支持的鼠标动作: [" + action + "]，仅支持 click 和 dblclick");
    return {};
  }
  const std::string selector = ctx.process_selector(records::text_field(ctx.step, "selector"));
  ctx.log("    🖱️ [步" + n + "] 准备" + action + ": " + (selector.empty() ? std::string("坐标模式") : selector));
  const bool dbl = action == "dblclick";
  const Logger log = [&ctx](const std::string& l) { ctx.log(l); };
  StepResult r;
  // Coordinate mode stands outside the try below: an error of a mouse call leaves the step as an
  // exception, while element mode turns a std::exception into a failed result.
  if (selector.empty()) {
    const cdp::Page& page = current_page(ctx);
    const double x = coord(ctx.step, "x"), y = coord(ctx.step, "y");
    page.mouse_move(x, y, 15);
    pause(0.2);
    if (dbl)
      page.dblclick(x, y);
    else
      page.click(x, y);
    ctx.log("      ✅ 纯坐标模式执行完毕");
    r.success = true;
    return r;
  }
  try {
    Target t = target_element(ctx, selector, true, log);
    if (!t.element) {
      ctx.log("      ❌ 全域（含iframe）未找到: " + selector);
      return r;
    }
    // Taken only after target_element, so that the moves and the click go to the tab where the
    // element was found.
    const cdp::Page& page = current_page(ctx);
    if (t.hit.has_box) {
      // A point already found is used at once; otherwise the cover gets up to kCoverWait to go
      // away.
      cdp::HitPoint hp = t.hit.point ? t.hit : free_point(*t.element, std::nullopt, kCoverWait);
      if (!hp.point) {
        ctx.log(not_clicked_line(selector, hp));
        return r;
      }
      cdp::Point c = *hp.point;
      // Read before the pointer moves, since the two-part path starts from the old x. From (50,
      // 300) to a target at (400, 120) the pointer goes to (50, 120) first and then across. On a
      // page without a recorded position this gives (0, 0).
      const cdp::Point last = web::track_pointer(page);
      ctx.log("      📍 坐标反馈: " + point_text(c));
      const std::string lower = text::lower(selector);
      // The moves travel while the step pauses; their answers are checked after it.
      if (lower.find("menu") != std::string::npos || lower.find("li") != std::string::npos ||
          lower.find("ul") != std::string::npos) {
        // Down to the entry's height first, then across, so a hover menu stays open.
        const cdp::SentInput down = page.start_mouse_move(last.x, c.y, 10);
        pause(0.1);
        down.wait();
        const cdp::SentInput across = page.start_mouse_move(c.x, c.y, 10);
        pause(0.3);
        across.wait();
      } else {
        const cdp::SentInput moves = page.start_mouse_move(c.x, c.y, 15);
        pause(0.3);
        moves.wait();
      }
      // The page had a moment to change under the pointer: test the point again.
      hp = free_point(*t.element, c, kCoverWait);
      if (!hp.point) {
        ctx.log(not_clicked_line(selector, hp));
        return r;
      }
      // If c got covered during the moves, free_point may have found another place on the element;
      // the click goes there and the log shows the new position.
      if (!same_point(*hp.point, c)) {
        c = *hp.point;
        ctx.log("      📍 坐标反馈: " + point_text(c));
      }
      page.click(c.x, c.y, cdp::MouseButton::Left, dbl ? 2 : 1);
      ctx.log("      ✅ 物理坐标" + action + "已执行");
      r.success = true;
    } else {
      ctx.log("      ⚠️ DOM存在但无坐标，启用 JS 兜底...");
      bool clicked = false;
      try {
        // e.click() needs no coordinates, so it works for an element without a box. The returned
        // true shows that the script ran to its end.
        const Json v = t.element->evaluate("(e) => { e.click(); return true; }", nullptr, kLookup);
        clicked = v.is_boolean() && v.get<bool>();
      } catch (const cdp::TargetClosedError&) {
        // Passed on to the outer handler, so the log names the closed target rather than an
        // element that could not be clicked.
        throw;
      } catch (...) {
        clicked = false;  // the element went away before the script ran
      }
      if (clicked) {
        ctx.log("      ✅ JS " + action + "执行完毕");
        r.success = true;
      } else {
        ctx.log("      ❌ JS 兜底未能点击元素: " + selector);
      }
    }
  } catch (const std::exception& e) {
    ctx.log(std::string("      ❌ 动作执行失败: ") + e.what());
    r.success = false;
  }
  return r;
}

// --- keyboard -------------------------------------------------------------------------

bool element_is_password(const cdp::Locator& l) {
  try {
    const Json v = l.evaluate("(e) => e.tagName === 'INPUT' && (e.type || '').toLowerCase() === 'password'",
                              nullptr, kLookup);
    return v.is_boolean() && v.get<bool>();
  } catch (...) {
    // A failed query answers false here; keyboard_step then still asks focused_on_password_field,
    // which answers true when it fails.
    return false;
  }
}

// Splits the key text into key presses and plain texts, brings the focus to the target and sends
// the pieces in order. A target that is not found, or a std::exception while reaching it, only
// adds a log line; typing goes on with the current focus. Without a selector the current focus is
// used from the start.
StepResult keyboard_step(StepContext& ctx) {
  web::prelude(ctx);
  const std::string n = step_number(ctx);
  // Key tokens come only from the step's own text; substituted values are typed as text.
  const std::vector<InjectedPiece> injected = ctx.inject_vars_pieces(records::text_field(ctx.step, "key"));
  std::string keys;
  for (const auto& p : injected) keys += p.text;
  const std::vector<KeyPiece> pieces = parse_key_tokens(injected);
  const std::string selector = ctx.process_selector(records::text_field(ctx.step, "selector"));

  // The step's lines are written when it ends: only then is it known which texts went
  // into a password field, and those never reach the log.
  std::vector<std::string> later;
  const Logger log = [&later](const std::string& l) { later.push_back(l); };
  // One flag for each piece, at the same index, as mask_key_text needs them.
  std::vector<bool> secret(pieces.size(), false);
  // A failure hides every piece, because those not reached yet were never checked: if the second
  // of three fails, all three are masked. Otherwise only the flagged pieces are hidden, and with
  // no flag set the text is shown as it is.
  const auto flush = [&](bool failed) {
    bool any = failed;
    for (bool b : secret) any = any || b;
    std::vector<bool> hide = secret;
    if (failed) hide.assign(pieces.size(), true);
    const std::string shown = any ? mask_key_text(pieces, hide) : keys;
    ctx.log("    ⌨️ [步" + n + "] raw_key after inject: " + shown);
    ctx.log("    ⌨️ [步" + n + "] 准备输入: " + shown);
    for (const auto& l : later) ctx.log(l);
  };
  try {
    bool password = false;
    if (!selector.empty()) {
      try {
        Target t = target_element(ctx, selector, false, log);
        if (t.element) {
          // Asked before the click, while the element is known to be the step's target.
          password = element_is_password(*t.element);
          pre_click(ctx, t, selector, log);
        }
      } catch (const std::exception& e) {
        log(std::string("      ⚠️ 键盘前置寻址受阻: ") + e.what());
      }
    }
    const cdp::Page& page = current_page(ctx);
    bool first_text = true;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const KeyPiece& p = pieces[i];
      if (p.is_token) {
        page.press(p.combination);
        log("      ⌨️ 按键: " + p.combination);
      } else {
        // The focus may have moved (a Tab token): look again before each text.
        secret[i] = (first_text && password) || focused_on_password_field(page);
        first_text = false;
        page.insert_text(p.text);
        log("      ⌨️ 输入: " + (secret[i] ? std::string("******") : p.text));
      }
    }
    log("      ✅ 键盘操作完成");
  } catch (...) {
    // Writes the held lines before passing the exception on; otherwise they would be lost with
    // this call.
    flush(true);
    throw;
  }
  flush(false);
  StepResult r;
  r.success = true;
  return r;
}

// --- clear ----------------------------------------------------------------------------

StepResult clear_step(StepContext& ctx) {
  web::prelude(ctx);
  const std::string n = step_number(ctx);
  const std::string selector = ctx.process_selector(records::text_field(ctx.step, "selector"));
  ctx.log("    🧹 [步" + n + "] 准备清空输入框: " + selector);
  StepResult r;
  if (selector.empty()) {
    ctx.log("      ❌ 未填写需清空的元素选择器");
    return r;
  }
  const Logger log = [&ctx](const std::string& l) { ctx.log(l); };
  try {
    Target t = target_element(ctx, selector, false, log);
    if (!t.element) {
      ctx.log("      ❌ 未找到需清空的元素: " + selector);
      return r;
    }
    const cdp::Page& page = current_page(ctx);
    // Has to come before the key presses below, which act on whatever has the focus.
    pre_click(ctx, t, selector, log);
    try {
      t.element->clear(cdp::Ms(2000));
    } catch (const cdp::TargetClosedError&) {
      // With the tab gone the key presses would be pointless, so this one ends the step; other
      // errors of clear are left to the select-and-delete that follows.
      throw;
    } catch (...) {
      ignore_exception("清空输入框");
    }
    // Runs whether or not clear worked: it selects what is still in the field and deletes it.
    page.press("Control+a");
    page.wait(cdp::Ms(100));
    page.press("Backspace");
    ctx.log("      ✅ 输入框已彻底清空");
    r.success = true;
  } catch (const std::exception& e) {
    ctx.log(std::string("      ❌ 清空操作受阻: ") + e.what());
    r.success = false;
  }
  return r;
}

// --- set_variable ---------------------------------------------------------------------

StepResult set_variable_step(StepContext& ctx) {
  // The step's success is itself the answer: true when the selector matches at least one element.
  // Unlike the steps above, it asks only the current page and neither searches other tabs nor
  // changes the current one.
  web::prelude(ctx);
  const std::string selector = ctx.process_selector(records::text_field(ctx.step, "selector"));
  StepResult r;
  if (selector.empty()) {
    ctx.log("    ❌ [步" + step_number(ctx) + "] 未填写要检测的元素选择器");
    return r;
  }
  r.success = current_page(ctx).locator(selector).count(kLookup) > 0;
  ctx.log("    🟧 [步" + step_number(ctx) + "] 检测元素 '" + selector + "' -> 结果: " + text::py_bool(r.success));
  return r;
}

// Follows the focus down through shadow roots and readable frames, at most 32 levels. It returns
// true or false, or the string 'frame' when the focus lies in a frame whose document cannot be
// read. focused_on_password_field takes that string as the sign to run the same script in the
// other frames.
const char* const kFocusedPasswordScript = R"JS(() => {
  let d = document;
  let e = d.activeElement;
  for (let depth = 0; e && depth < 32; depth++) {
    if (e.shadowRoot && e.shadowRoot.activeElement) { e = e.shadowRoot.activeElement; continue; }
    if (e.tagName === 'IFRAME' || e.tagName === 'FRAME') {
      let inner = null;
      try { inner = e.contentDocument; } catch (err) { inner = null; }
      if (!inner) return 'frame';
      e = inner.activeElement;
      continue;
    }
    break;
  }
  return !!e && e.tagName === 'INPUT' && (e.type || '').toLowerCase() === 'password';
})JS";

}  // namespace

// --- search ---------------------------------------------------------------------------

std::optional<GlobalMatch> locate_globally(const std::vector<cdp::Page>& pages, const std::string& selector) {
  // Every tab's main frame and other frames, in order; all counts asked at once.
  std::vector<cdp::Locator> candidates;
  // Runs parallel to candidates and holds the index of each one's page: two frames in page 0 and
  // one in page 1 give {0, 0, 1}.
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    try {
      // Collected apart first, so a page that throws halfway adds nothing and candidates and owner
      // stay the same length.
      std::vector<cdp::Locator> mine = {pages[i].locator(selector)};
      for (const cdp::Frame& frame : pages[i].frames()) {
        if (frame.is_main() || frame.is_detached()) continue;
        mine.push_back(frame.locator(selector));
      }
      for (auto& l : mine) {
        candidates.push_back(std::move(l));
        owner.push_back(i);
      }
    } catch (...) {
      // A tab that cannot be examined is passed over.
      ignore_exception("检查标签页");
    }
  }
  if (candidates.empty()) return std::nullopt;
  std::vector<int> counts;
  try {
    counts = cdp::count_each(candidates, kLookup);
  } catch (...) {
    // A failed count is reported as no match, the same as when nothing was found.
    return std::nullopt;
  }
  // The first match in page and frame order wins, however many elements a later one has. The
  // second bound covers a result shorter than the list asked for.
  for (std::size_t k = 0; k < candidates.size() && k < counts.size(); ++k) {
    if (counts[k] > 0) return GlobalMatch{owner[k], candidates[k], counts[k]};
  }
  return std::nullopt;
}

// Finds the first tab with a match that can be brought to the front. An empty out.tab means none
// was found, and callers test that before using the element.
FoundElement find_element_globally(BrowserSession& session, const std::string& selector) {
  FoundElement out;
  const std::vector<std::shared_ptr<BrowserTab>> tabs = session.tabs();
  std::vector<cdp::Page> pages;
  // Maps an index in pages back to one in tabs, since skipped tabs shift them: if tabs[1] of three
  // is passed over, this is {0, 2}.
  std::vector<std::size_t> tab_of;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    try {
      pages.push_back(cdp_page(*tabs[i]));
      tab_of.push_back(i);
    } catch (...) {
      ignore_exception("跳过另一种标签页");  // a tab of another kind is passed over
    }
  }
  // A match in a tab that cannot be brought to the front is passed over for the next one.
  for (std::size_t from = 0; from < pages.size();) {
    // Only pages from `from` on are searched again, so match->tab counts from there and needs
    // `from` added.
    const std::vector<cdp::Page> rest(pages.begin() + static_cast<std::ptrdiff_t>(from), pages.end());
    const auto match = locate_globally(rest, selector);
    if (!match) return out;
    const auto& tab = tabs[tab_of[from + match->tab]];
    try {
      tab->bring_to_front();
    } catch (...) {
      // Continues right after the tab that failed: with from 0 and a match in page 1, the next
      // search starts at page 2. Since `from` grows each time, the loop ends.
      from += match->tab + 1;
      continue;
    }
    out.tab = tab;
    out.element = match->element;
    return out;
  }
  return out;
}

bool focused_on_password_field(const cdp::Page& page) {
  try {
    const Json v = page.evaluate(kFocusedPasswordScript, nullptr, kLookup);
    // A boolean settles the question; only the string answer leads on to the frames.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
      // The focus is inside a frame of another process: ask the frames themselves.
      for (const cdp::Frame& f : page.frames()) {
        if (f.is_main() || f.is_detached()) continue;
        // An exception from any frame ends in the handler below, so an incomplete check also
        // counts as a password field.
        const Json w = f.evaluate(kFocusedPasswordScript, nullptr, kLookup);
        if (w.is_boolean() && w.get<bool>()) return true;
      }
    }
    return false;
  } catch (...) {
    // Unknown focus: treat it as secret rather than risk writing a password out.
    return true;
  }
}

// Gives the engine its browser connector, debug port and web executors in one call.
void install_web_browser(Engine& engine, WebStepOptions options) {
  engine.browser = make_cdp_browser_connector();
  engine.debug_port = cdp::debug_port();
  register_web_executors(engine.executors, std::move(options));
}

void register_web_executors(ExecutorRegistry& registry, WebStepOptions options) {
  // One options object shared by the scraper, clipboard and ocr lambdas, which keep it alive; the
  // other four steps take no options.
  auto opts = std::make_shared<WebStepOptions>(std::move(options));
  registry.add("mouse", [](StepContext& ctx) { return mouse_step(ctx); });
  registry.add("keyboard", [](StepContext& ctx) { return keyboard_step(ctx); });
  registry.add("clear", [](StepContext& ctx) { return clear_step(ctx); });
  registry.add("set_variable", [](StepContext& ctx) { return set_variable_step(ctx); });
  registry.add("scraper", [opts](StepContext& ctx) { return web::scraper_step(ctx, *opts); });
  registry.add("clipboard", [opts](StepContext& ctx) { return web::clipboard_step(ctx, *opts); });
  registry.add("ocr", [opts](StepContext& ctx) { return web::ocr_step(ctx, *opts); });
}

// Built once on the first call and kept until the program ends, which the step catalogue relies on
// because it stores pointers to the elements. The named initialisers must follow the order in
// which StepKind declares its members; those left out keep their defaults.
const std::vector<StepKind>& web_step_kinds() {
  using Input = StepFieldSpec::Input;
  using Value = StepFieldSpec::Value;
  static const std::vector<StepKind> kinds = {
      {.type = "mouse",
       .group = StepGroup::web,
       .title = "网页鼠标 {action}",
       .fields = {{"url", "网址(可选):", 0},
                  {"selector", "元素ID/控件名:"},
                  {"x", "坐标 X:", 1, Input::Entry, Value::Pair},
                  {"y", "Y:", 1, Input::Entry, Value::Pair}},
       .action = "click",
       .wait = 1.0,
       .new_fields = {{"url", ""}, {"selector", ""}, {"x", 0}, {"y", 0}}},
      {.type = "keyboard",
       .group = StepGroup::web,
       .title = "网页按键 {action}",
       .fields = {{"url", "网址(可选):", 0}, {"selector", "目标ID/控件名:"}, {"key", "按键/字符:"}},
       .action = "keypress",
       .new_fields = {{"url", ""}, {"selector", ""}, {"key", ""}}},
      {.type = "clear",
       .group = StepGroup::web,
       .title = "Web清空输入框",
       .fields = {{"url", "网址(可选):", 0}, {"selector", "目标ID/控件名:"}},
       .action = "clear_input",
       .new_fields = {{"url", ""}, {"selector", ""}}},
      {.type = "scraper",
       .group = StepGroup::web,
       .title = "抓表格入库",
       .runs_sql = true,
       .fields = {{"sql", "逐行入库SQL:", 0, Input::Sql, Value::Sql},
                  {"table_id", "表格元素ID:"},
                  {"next_btn", "下一页选择器:"},
                  {"max_pages", "最多翻页数:", 1, Input::Entry, Value::Whole, "1"}},
       .action = "extract_db",
       .wait = 2.0,
       .new_fields = {{"sql", ""}, {"table_id", "tdSearchResults"}, {"next_btn", "a:has-text('Next')"}, {"max_pages", 1}}},
      {.type = "ocr",
       .group = StepGroup::web,
       .title = "网页截图识别提取",
       .fields = {{"selector", "元素ID:"},
                  {"x1", "截取范围(X1,Y1 到 X2,Y2):", 1, Input::Entry, Value::Pair},
                  {"y1", "", 1, Input::Entry, Value::Pair},
                  {"x2", "", 1, Input::Entry, Value::Pair},
                  {"y2", "", 1, Input::Entry, Value::Pair},
                  {"topic", "保存标题:", 1, Input::Entry, Value::Text, "识别数据"}},
       .action = "ocr_image",
       .wait = 2.0,
       .new_fields = {{"selector", ""}, {"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 0}, {"topic", "网页框选数据"}}},
      {.type = "set_variable",
       .group = StepGroup::web,
       .title = "仅检测元素",
       .fields = {{"selector", "检测元素(存在=True):"}},
       .action = "check_exist",
       .new_fields = {{"selector", ""}}},
      // Reads what a drag over the screen selected; it runs with the web steps.
      {.type = "clipboard",
       .group = StepGroup::web,
       .title = "拖拽复制提取",
       .fields = {{"x1", "拖拽起点(X1,Y1):", 1, Input::Entry, Value::Pair},
                  {"y1", "", 1, Input::Entry, Value::Pair},
                  {"x2", "终点(X2,Y2):", 1, Input::Entry, Value::Pair},
                  {"y2", "", 1, Input::Entry, Value::Pair},
                  {"topic", "保存标题:", 1, Input::Entry, Value::Text, "识别数据"}},
       .action = "read_clipboard",
       .wait = 1.0,
       .new_fields = {{"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 0}, {"topic", "手动复制提取"}}},
  };
  return kinds;
}

}  // namespace zelvo::rpa_engine
