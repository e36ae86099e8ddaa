/*
 * Lets the user point at a web element and finds a selector that leads a given kind of step back
 * to it. pick_web_element chooses the tab, polls the overlay until a click, a cancel or the
 * time-out, and passes the proposed selectors through check_pick, which repeats the search the
 * step would make for that PickPurpose. The first candidate that ends at the picked element wins;
 * failing that, the first one is returned unverified with an explanation. count_for_step runs the
 * same search for a typed selector, with no picked element to compare. Both report errors in their
 * result.
 */
#include "rpa_engine/steps/element_pick.hpp"

#include "cdp/error.hpp"
#include "cdp/pick_overlay.hpp"
#include "core/text.hpp"
#include "rpa_engine/steps/web_steps.hpp"

#include <cctype>
#include <thread>

namespace zelvo::rpa_engine {

namespace {

constexpr cdp::Ms kPickCall{3000};
constexpr cdp::Ms kPickPollEvery{40};

// Only the first context counts. The order of this list decides which tab is the last one and what
// a tab index means.
std::vector<cdp::Page> pick_pages(const cdp::Browser& browser) {
  const auto contexts = browser.contexts();
  if (contexts.empty()) return {};
  return contexts.front().pages();
}

// The scraper's table lookup of one document: the element with the id (a leading "#"
// dropped for a plain id), else the first CSS match. Whether that is the picked element;
// null when the document has neither.
const char* const kPickTableCheck = R"JS((sel) => {
  const m = /^#([A-Za-z0-9_-]+)$/.exec(sel);
  let e = document.getElementById(m ? m[1] : sel);
  if (!e) { try { e = document.querySelector(sel); } catch (err) { e = null; } }
  if (!e) return null;
  return { picked: !!globalThis.__zelvoPicked && globalThis.__zelvoPicked.deref() === e,
           count: (() => { try { return document.querySelectorAll(sel).length || 1; } catch (err) { return 1; } })() };
})JS";

// count and in_frame describe where the search ended. verified needs the frame id of a pick and
// stays false without one.
struct PickCheck {
  bool verified = false;
  int count = 0;
  bool in_frame = false;
};

bool same_pick_frame(const cdp::Locator& l, const std::string& frame_id) { return l.frame().id() == frame_id; }

// The search the step makes with `selector`, and whether it ends at the picked element
// (when a frame id is given).
PickCheck check_pick(const cdp::Browser& browser, const cdp::Page& tab, PickPurpose purpose, const std::string& selector,
            const std::string& picked_frame) {
  PickCheck out;
  switch (purpose) {
    case PickPurpose::Element: {
      // match->tab is an index into this very list, so the search and the comparison below must
      // use the same copy.
      const auto pages = pick_pages(browser);
      const auto match = locate_globally(pages, selector);
      if (!match) return out;
      out.count = match->count;
      out.in_frame = !match->element.frame().is_main();
      // The search may end in an earlier tab or frame that matches the same selector, so both are
      // compared before is_picked is asked.
      out.verified = !picked_frame.empty() && pages[match->tab] == tab && same_pick_frame(match->element, picked_frame) &&
                     cdp::PickOverlay::is_picked(match->element);
      return out;
    }
    case PickPurpose::MainFrame: {
      const cdp::Locator l = tab.locator(selector);
      out.count = l.count(kPickCall);
      // A selector with two matches is refused here, even if the picked element is one of them.
      out.verified = !picked_frame.empty() && out.count == 1 && same_pick_frame(l, picked_frame) && cdp::PickOverlay::is_picked(l);
      return out;
    }
    case PickPurpose::NextButton: {
      for (const cdp::Frame& f : tab.frames()) {
        if (f.is_detached()) continue;
        const cdp::Locator l = f.locator(selector);
        int n = 0;
        // A frame can go away between the is_detached test and the count. Only that error is
        // passed over; others, such as a time-out, reach the caller.
        try {
          n = l.count(kPickCall);
        } catch (const cdp::TargetClosedError&) {
          continue;
        }
        if (n <= 0) continue;
        // The first frame with a match ends the search even when the pick lies in a later one,
        // because the step would stop here as well.
        out.count = n;
        out.in_frame = !f.is_main();
        out.verified = !picked_frame.empty() && f.id() == picked_frame && cdp::PickOverlay::is_picked(l);
        return out;
      }
      return out;
    }
    case PickPurpose::Table: {
      for (const cdp::Frame& f : tab.frames()) {
        if (f.is_detached()) continue;
        Json r;
        try {
          r = f.evaluate(kPickTableCheck, selector, kPickCall);
        } catch (const cdp::Error&) {
          continue;
        }
        // The script returns null for a document without a match, and the search moves on.
        // Otherwise its count is at least 1: a bare id "prices" is found by id although no tag has
        // that name.
        if (!r.is_object()) continue;
        out.count = r.value("count", 1);
        out.in_frame = !f.is_main();
        out.verified = !picked_frame.empty() && f.id() == picked_frame && r.value("picked", false);
        return out;
      }
      return out;
    }
  }
  return out;
}

// A table's "#id" goes into the field as the bare id, the form the field has always held.
std::string pick_field_form(PickPurpose purpose, const std::string& selector) {
  // "#prices" becomes "prices", while "#a.b" and "#list td" stay whole because "." and the blank
  // are not plain id characters.
  if (purpose != PickPurpose::Table || selector.size() < 2 || selector[0] != '#') return selector;
  for (std::size_t i = 1; i < selector.size(); ++i) {
    const char c = selector[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return selector;
  }
  return selector.substr(1);
}

std::string pick_where_text(PickPurpose purpose) {
  switch (purpose) {
    case PickPurpose::MainFrame: return "该步骤只在当前网页的主文档里查找，不进入框架";
    case PickPurpose::NextButton: return "该步骤在当前网页的各框架里依次查找";
    case PickPurpose::Table: return "该步骤按表格 ID 或普通 CSS 查找（不进入 shadow root）";
    case PickPurpose::Element: break;
  }
  return "该步骤按标签页顺序先查主文档、再查框架";
}

}  // namespace

std::optional<cdp::Page> tab_for_address(const cdp::Browser& browser, const std::string& address) {
  const auto pages = pick_pages(browser);
  if (pages.empty()) return std::nullopt;
  const std::string needle = text::lower(text::trim(address));
  // An empty needle is found in every address, so without this test a blank address would give the
  // first readable tab instead of the last.
  if (!needle.empty()) {
    for (const cdp::Page& p : pages) {
      try {
        if (text::lower(p.url()).find(needle) != std::string::npos ||
            text::lower(p.title()).find(needle) != std::string::npos)
          return p;
      } catch (const cdp::Error&) {
        // A tab that cannot be read is passed over.
      }
    }
  }
  return pages.back();
}

WebPick pick_web_element(const cdp::Browser& browser, PickPurpose purpose, const std::string& address,
                         const std::function<bool()>& cancelled, std::chrono::milliseconds timeout) {
  WebPick out;
  try {
    const auto tab = tab_for_address(browser, address);
    if (!tab) {
      out.error = "浏览器里没有打开的网页";
      return out;
    }
    tab->bring_to_front();
    cdp::PickOverlay overlay(*tab, purpose == PickPurpose::Table);
    const auto end = std::chrono::steady_clock::now() + timeout;
    cdp::PickOverlay::State state = cdp::PickOverlay::State::Picking;
    // Cancelling is tested before the time limit, so it wins when both apply. Both exits take the
    // overlay off the page; the time-out keeps the default status Failed.
    while ((state = overlay.poll()) == cdp::PickOverlay::State::Picking) {
      if (cancelled && cancelled()) {
        overlay.remove();
        out.status = WebPick::Status::Cancelled;
        return out;
      }
      if (std::chrono::steady_clock::now() > end) {
        overlay.remove();
        out.error = "拾取超时";
        return out;
      }
      std::this_thread::sleep_for(kPickPollEvery);
    }
    if (state == cdp::PickOverlay::State::Cancelled) {
      out.status = WebPick::Status::Cancelled;
      return out;
    }
    const cdp::PickedElement& picked = *overlay.picked();
    // From here the status is Picked even if no usable selector follows; error then says what is
    // lacking.
    out.status = WebPick::Status::Picked;
    out.element = picked.element;
    out.in_frame = !picked.in_main_frame;
    out.url = tab->url();
    if (picked.candidates.empty()) {
      out.error = "没有能唯一找到该元素的选择器";
      return out;
    }
    // Candidates are tried in the order the overlay gives them, and an error in one check drops
    // only that candidate.
    for (const std::string& candidate : picked.candidates) {
      PickCheck c;
      try {
        c = check_pick(browser, *tab, purpose, candidate, picked.frame_id);
      } catch (const cdp::Error&) {
        continue;
      }
      if (c.verified) {
        out.selector = pick_field_form(purpose, candidate);
        out.count = c.count;
        out.verified = true;
        return out;
      }
    }
    // No candidate leads the step to this element: offer the best one and say why.
    out.selector = pick_field_form(purpose, picked.candidates.front());
    // The empty frame id makes check_pick count without comparing. in_frame still describes the
    // picked element, not these matches.
    try {
      out.count = check_pick(browser, *tab, purpose, picked.candidates.front(), {}).count;
    } catch (const cdp::Error&) {
      out.count = 0;
    }
    out.error = "步骤用这个选择器找不到所拾取的元素（" + pick_where_text(purpose) + "）";
  } catch (const cdp::TargetClosedError& e) {
    // The status may already be Picked when a later call throws, so it has to be set back.
    out.status = WebPick::Status::Failed;
    out.error = std::string("网页或浏览器已关闭: ") + e.what();
  } catch (const std::exception& e) {
    out.status = WebPick::Status::Failed;
    out.error = e.what();
  }
  return out;
}

// A blank selector gives a count of 0 and no error.
SelectorCount count_for_step(const cdp::Browser& browser, PickPurpose purpose, const std::string& selector,
                             const std::string& address) {
  SelectorCount out;
  const std::string sel = text::trim(selector);
  if (sel.empty()) return out;
  try {
    const auto tab = tab_for_address(browser, address);
    if (!tab) return out;
    // The search itself passes over what it cannot read; an unreadable selector shows here.
    if (purpose != PickPurpose::Table) tab->locator(sel).count(kPickCall);
    const PickCheck c = check_pick(browser, *tab, purpose, sel, {});
    out.count = c.count;
    out.in_frame = c.in_frame;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace zelvo::rpa_engine
