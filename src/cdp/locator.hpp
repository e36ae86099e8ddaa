#pragma once
// Elements of a frame, found afresh on every call (nothing goes stale).
//
// Kinds of query, all piercing open shadow roots:
//  - CSS with :has-text("…") / :has-text('…') (case-insensitive substring of the
//    element's text), e.g. "a:has-text('Next')", "#list li:has-text(\"保存\") > span";
//  - role + exact accessible name ("button", "Log In");
//  - exact text (whitespace-normalised, case-sensitive).
// Calls act on the first match in document order. count() and exists() never wait;
// click() waits until the element can be clicked, up to its time-out.
#include "cdp/types.hpp"
#include "core/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::cdp {

struct PageState;
struct SessionState;
class Frame;

struct ClickOptions {
  std::optional<Ms> timeout;  // default: the browser's default time-out
  MouseButton button = MouseButton::Left;
  int click_count = 1;  // 2 = double click
  // Skip the visible / stable / enabled / not-covered checks (the element must still
  // have a box).
  bool force = false;
  int move_steps = 1;  // intermediate mouse moves on the way to the element
};

class Locator;

// Where a click would reach an element (see Locator::hit_point).
struct HitPoint {
  bool has_box = false;        // the element has a box at all (else it cannot be clicked)
  bool hidden = false;         // it has a box but is not visible (visibility: hidden)
  std::optional<Point> point;  // in the tab's viewport; none when every point is covered
  std::string cover;           // what covers it, as tag#id.class ("" when hidden or out of view)
};

// Match counts of several locators (any tabs and frames) without waiting, with all
// queries in flight at once: the cost of the slowest, not the sum. counts[i] belongs
// to locators[i]; a locator whose tab or frame is gone counts -1.
std::vector<int> count_each(const std::vector<Locator>& locators, std::optional<Ms> timeout = {});

class Locator {
 public:
  enum class Kind { Css, Role, Text };

  Kind kind() const { return kind_; }
  const std::string& query() const { return query_; }  // selector, role or text
  const std::string& name() const { return name_; }    // accessible name (Role)
  Frame frame() const;
  std::string description() const;  // for messages: the selector, role "name", text "…"

  // Without waiting.
  int count(std::optional<Ms> timeout = {}) const;
  bool exists(std::optional<Ms> timeout = {}) const { return count(timeout) > 0; }
  bool is_visible(std::optional<Ms> timeout = {}) const;
  // Box in the tab's viewport (frame offsets added); nullopt when the element is
  // missing or has no box (display:none, zero size).
  std::optional<Rect> bounding_box(std::optional<Ms> timeout = {}) const;
  // A point where a click reaches the first match (the hit element is the match or
  // inside it, shadow roots included), tested in its own frame: `prefer` when it does,
  // else the centre of the largest of its boxes (client rects) that does, else another
  // point of its boxes. Throws Error when no element matches.
  HitPoint hit_point(std::optional<Point> prefer = {}, std::optional<Ms> timeout = {}) const;
  std::string text(std::optional<Ms> timeout = {}) const;          // innerText of the first match
  std::string input_value(std::optional<Ms> timeout = {}) const;  // value of an input/textarea/select

  // These throw Error when no element matches.
  void scroll_into_view(std::optional<Ms> timeout = {}) const;
  void focus(std::optional<Ms> timeout = {}) const;
  // Replaces the value of an input, textarea, select or contenteditable element and fires
  // input/change events.
  void fill(const std::string& value, std::optional<Ms> timeout = {}) const;
  void clear(std::optional<Ms> timeout = {}) const { fill("", timeout); }
  void click(const ClickOptions& options = {}) const;
  void dblclick(ClickOptions options = {}) const {
    options.click_count = 2;
    click(options);
  }
  // The element's DOM click() without mouse events.
  void dispatch_click(std::optional<Ms> timeout = {}) const;
  // PNG of the element's box (scrolled into view first).
  Bytes screenshot(std::optional<Ms> timeout = {}) const;
  // Runs "(element, arg) => …" in the frame's isolated world on the first match.
  Json evaluate(const std::string& function, const Json& arg = nullptr, std::optional<Ms> timeout = {}) const;

 private:
  friend class Frame;
  friend class Page;
  friend std::vector<int> count_each(const std::vector<Locator>&, std::optional<Ms>);
  Locator(std::shared_ptr<PageState> page, std::shared_ptr<SessionState> session, std::string frame_id,
          Kind kind, std::string query, std::string name)
      : page_(std::move(page)),
        session_(std::move(session)),
        frame_id_(std::move(frame_id)),
        kind_(kind),
        query_(std::move(query)),
        name_(std::move(name)) {}
  Json query_json() const;
  Json run(const std::string& op, Json extra, std::optional<Ms> timeout) const;
  std::shared_ptr<PageState> page_;
  std::shared_ptr<SessionState> session_;
  std::string frame_id_;
  Kind kind_;
  std::string query_;
  std::string name_;
};

}  // namespace zelvo::cdp
