/*
 * Runs an element picker as a polling loop over the frames of a tab. Each poll() asks the script
 * in every frame for its status, installs it where the answer is null, and stops at the first
 * frame that reports a pick or a cancel. That outcome is kept in picked_ and removed_, and the
 * script is told to leave all frames, so later polls answer from memory. The destructor removes
 * the overlay if no poll has done so.
 */
#include "cdp/pick_overlay.hpp"

#include "cdp/error.hpp"
#include "core/ignored.hpp"

namespace zelvo::cdp {

extern const std::string_view pick_overlay_js;

namespace {

// Limits each evaluate, not a whole poll: a frame that needs an install makes two calls and may
// take up to 4 seconds.
constexpr Ms kPickCall{2000};

// A missing or mistyped member reads as an empty string, so a malformed status counts as still
// picking.
std::string pick_text(const Json& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
}

double pick_number(const Json& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_number() ? v[key].get<double>() : 0.0;
}

}  // namespace

std::string_view pick_overlay_script() { return pick_overlay_js; }

PickOverlay::PickOverlay(Page page, bool table) : page_(std::move(page)), table_(table) {}

PickOverlay::~PickOverlay() {
  try {
    remove();
  } catch (...) {
    ignore_exception("移除拾取层");  // the tab went away with its overlay
  }
}

PickOverlay::State PickOverlay::poll() {
  // A removal without a pick, by the caller too, reads as Cancelled.
  if (removed_) return picked_ ? State::Picked : State::Cancelled;
  page_.main_frame();  // throws when the tab is gone
  const std::string script(pick_overlay_script());
  State out = State::Picking;
  for (const Frame& frame : page_.frames()) {
    if (frame.is_detached()) continue;
    Json st;
    try {
      st = frame.evaluate(script, Json{{"op", "poll"}}, kPickCall);
      if (st.is_null()) st = frame.evaluate(script, Json{{"op", "install"}, {"table", table_}}, kPickCall);
    } catch (const TargetClosedError&) {
      if (frame.is_main()) throw;
      continue;  // a frame that left meanwhile
    } catch (const Error&) {
      continue;  // a document between two pages: installed on the next round
    }
    const std::string status = pick_text(st, "status");
    if (status == "cancelled") {
      out = State::Cancelled;
      break;
    }
    if (status == "picked" && st.contains("pick") && st["pick"].is_object()) {
      const Json& p = st["pick"];
      PickedElement e;
      e.frame_id = frame.id();
      e.in_main_frame = frame.is_main();
      if (p.contains("candidates") && p["candidates"].is_array()) {
        for (const Json& c : p["candidates"]) {
          if (c.is_string()) e.candidates.push_back(c.get<std::string>());
        }
      }
      e.element = pick_text(p, "element");
      e.tag = pick_text(p, "tag");
      if (p.contains("rect")) {
        const Json& r = p["rect"];
        e.box = Rect{pick_number(r, "x"), pick_number(r, "y"), pick_number(r, "width"), pick_number(r, "height")};
      }
      // Stored before remove() sets removed_, so that the next poll() reports Picked.
      picked_ = std::move(e);
      out = State::Picked;
      break;
    }
  }
  if (out != State::Picking) remove();
  return out;
}

void PickOverlay::remove() {
  if (removed_) return;
  // Set before the frames are visited: if listing them throws, the destructor does not try again.
  removed_ = true;
  const std::string script(pick_overlay_script());
  for (const Frame& frame : page_.frames()) {
    if (frame.is_detached()) continue;
    try {
      frame.evaluate(script, Json{{"op", "remove"}}, kPickCall);
    } catch (const Error&) {
      // A frame that is gone has no overlay left.
    }
  }
}

bool PickOverlay::is_picked(const Locator& locator) {
  // deref() gives undefined once the picked element has been collected, so the comparison is then
  // false.
  const Json v = locator.evaluate(
      "(e) => !!globalThis.__zelvoPicked && globalThis.__zelvoPicked.deref() === e", nullptr, kPickCall);
  return v.is_boolean() && v.get<bool>();
}

Json propose_at(const Frame& frame, double x, double y, bool table) {
  return frame.evaluate(std::string(pick_overlay_script()), Json{{"op", "propose"}, {"x", x}, {"y", y}, {"table", table}},
                        kPickCall);
}

}  // namespace zelvo::cdp
