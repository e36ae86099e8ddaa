// Element queries and actions, run by the engine in the frame's isolated world.
#include "cdp/locator.hpp"

#include "cdp/error.hpp"
#include "cdp/frame.hpp"
#include "cdp/page.hpp"
#include "cdp/page_script.hpp"
#include "cdp/state.hpp"

#include <map>
#include <thread>

namespace zelvo::cdp {

Frame Locator::frame() const { return Frame(page_, session_, frame_id_); }

// Builds the wording that error messages use. A role query for "button" named "Log In" reads: role
// button "Log In".
std::string Locator::description() const {
  switch (kind_) {
    case Kind::Css:
      return query_;
    case Kind::Role:
      return "role " + query_ + " \"" + name_ + "\"";
    case Kind::Text:
      return "text \"" + query_ + "\"";
  }
  // Reached only by a value outside the enum; it keeps a return on every path.
  return query_;
}

// Builds the "q" value that run(), count_each() and evaluate() send to the page script. It carries
// the query itself and not an element, so the page searches again on each call.
Json Locator::query_json() const {
  switch (kind_) {
    case Kind::Css:
      return {{"kind", "css"}, {"sel", query_}};
    case Kind::Role:
      return {{"kind", "role"}, {"role", query_}, {"name", name_}};
    case Kind::Text:
      return {{"kind", "text"}, {"text", query_}};
  }
  return {};
}

// Shared path of the single-locator operations apart from evaluate(). A null extra becomes an
// empty object, and op and q are written last, so they win over members of the same name in extra.
// The time-out is turned into a deadline here, counted from this call.
Json Locator::run(const std::string& op, Json extra, std::optional<Ms> timeout) const {
  Json a = extra.is_object() ? std::move(extra) : Json::object();
  a["op"] = op;
  a["q"] = query_json();
  return page_->run(session_, frame_id_, std::string(page_script_call()), Json::array({{{"value", a}}}),
                    page_->deadline(timeout));
}

namespace {

// Passes the answer through when it reports a match, so callers can read further members from it.
// An answer that is not an object counts as no match.
Json need_found(const Json& r, const Locator& l) {
  if (!r.is_object() || !r.value("found", false)) throw Error("no element matches " + l.description());
  return r;
}

// Members the answer lacks read as zero.
Rect rect_of(const Json& r) {
  return {r.value("x", 0.0), r.value("y", 0.0), r.value("width", 0.0), r.value("height", 0.0)};
}

Point point_of(const Json& p) { return {p.value("x", 0.0), p.value("y", 0.0)}; }

}  // namespace

namespace {

// Object id of the frame element of `frame_id` in the root world `ctx` of session s.
std::string owner_object(PageState& page, const std::shared_ptr<SessionState>& s, const std::string& frame_id, int ctx,
                         Clock::time_point deadline) {
  {
    // The lock covers just the cache lookup and is released before the two browser calls below, so
    // other threads are not held up by a round trip.
    std::lock_guard lock(page.browser->mu);
    auto it = s->owners.find(frame_id);
    // An object id is valid only in the world it was resolved in, so an entry made for another
    // context is ignored and later overwritten.
    if (it != s->owners.end() && it->second.first == ctx) return it->second.second;
  }
  Json owner = page.call_in(s, "DOM.getFrameOwner", {{"frameId", frame_id}}, deadline);
  Json node = page.call_in(s, "DOM.resolveNode",
                           {{"backendNodeId", owner.value("backendNodeId", 0)}, {"executionContextId", ctx}}, deadline);
  std::string id = node.contains("object") ? node["object"].value("objectId", std::string()) : std::string();
  if (id.empty()) throw Error("the frame element cannot be resolved");
  std::lock_guard lock(page.browser->mu);
  s->owners[frame_id] = {ctx, id};
  return id;
}

}  // namespace

// Sorts the locators into one group per session plus a list to ask singly, sends the group calls,
// collects their answers, then works through the list. Counts start at -1, and a locator whose
// target closes along the way simply keeps that value.
std::vector<int> count_each(const std::vector<Locator>& locators, std::optional<Ms> timeout) {
  std::vector<int> counts(locators.size(), -1);
  if (locators.empty()) return counts;
  // The first locator's page sets one deadline for the whole batch, whichever pages the others
  // belong to.
  auto deadline = locators.front().page_->deadline(timeout);
  auto left = [&] { return std::max(Ms(1), std::chrono::duration_cast<Ms>(deadline - Clock::now())); };

  // One evaluation per flat session, in its root frame's world: the root document and
  // the documents of its direct child frames in the same process. Other frames (nested
  // deeper, or not reachable) are asked on their own.
  struct Group {
    // The locator through which the group reaches its page, connection and session; null marks a
    // group not yet set up. It points into the caller's vector, which outlives the group.
    const Locator* any = nullptr;
    int ctx = 0;
    Json items = Json::array();
    Json args = Json::array();
    // index[k] is the position in locators of the query in items[k]; both lists must grow
    // together.
    std::vector<std::size_t> index;
    Connection::PendingPtr pending;
  };
  // Raw pointers are enough as keys because the locators hold the sessions alive throughout.
  std::map<SessionState*, Group> groups;
  std::vector<std::size_t> alone;
  for (std::size_t i = 0; i < locators.size(); ++i) {
    const Locator& l = locators[i];
    PageState& page = *l.page_;
    auto& s = l.session_;
    try {
      std::string root = s->target_id;
      bool direct_child = false;
      {
        std::lock_guard lock(page.browser->mu);
        // A closed tab or session is skipped and keeps its -1.
        if (page.closed || s->closed) continue;
        for (auto& f : s->frames)
          if (f.id == l.frame_id_ && f.parent_id == root) direct_child = true;
      }
      if (l.frame_id_ != root && !direct_child) {
        alone.push_back(i);
        continue;
      }
      Group& g = groups[s.get()];
      if (!g.any) {
        g.any = &l;
        g.ctx = page.world(s, root, deadline);
        g.args.push_back(Json::object());  // the items, filled in below
      }
      // The slot is the place of the frame element among the owners passed to the script, and -1
      // means the root document. Argument 0 holds the items, so with one argument present the next
      // owner gets slot 0, with two it gets slot 1.
      int slot = -1;
      if (l.frame_id_ != root) {
        slot = static_cast<int>(g.args.size()) - 1;
        g.args.push_back({{"objectId", owner_object(page, s, l.frame_id_, g.ctx, deadline)}});
      }
      g.items.push_back({{"slot", slot}, {"q", l.query_json()}});
      g.index.push_back(i);
    } catch (const TargetClosedError&) {
    } catch (const TimeoutError&) {
      // A time-out ends the whole call, since the deadline is shared by all locators.
      throw;
    } catch (const Error&) {
      alone.push_back(i);
    }
  }
  // The rest parameter gathers every argument after the items into owners, which is what the slots
  // index.
  const char* fn = "function(a, ...owners) { return globalThis.__zelvoCdp.countMany(a, owners); }";
  // All groups are sent before the first wait below, so their evaluations overlap.
  for (auto& [s, g] : groups) {
    g.args[0] = {{"value", {{"items", g.items}}}};
    g.pending = g.any->page_->conn()->send("Runtime.callFunctionOn",
                                           {{"functionDeclaration", fn},
                                            {"executionContextId", g.ctx},
                                            {"arguments", g.args},
                                            {"returnByValue", true}},
                                           g.any->session_->id);
  }
  for (auto& [s, g] : groups) {
    Json r;
    try {
      r = g.any->page_->conn()->wait(g.pending, deadline);
    } catch (const TargetClosedError&) {
      continue;
    } catch (const TimeoutError&) {
      throw;
    } catch (const Error&) {
      // A world or frame element that went stale: ask each on its own.
      std::lock_guard lock(g.any->page_->browser->mu);
      // Cached frame elements may be what went stale, so they are dropped and resolved afresh next
      // time. r stays null here, which sends every item of the group to the single queries.
      s->owners.clear();
    }
    if (r.contains("exceptionDetails")) {
      auto text = exception_text(r["exceptionDetails"]);
      // A bad selector would fail again when asked alone, so it is reported at once. Other script
      // errors fall through to the single queries.
      if (text.find("SyntaxError") != std::string::npos || text.find("selector") != std::string::npos)
        throw Error("script failed: " + text);
    }
    const Json& v = r.is_object() && r.contains("result") ? r["result"].value("value", Json()) : Json();
    for (std::size_t k = 0; k < g.index.size(); ++k) {
      // Only a non-negative integer is taken as a count. A missing entry or a negative one sends
      // that locator to the single queries.
      if (v.is_array() && k < v.size() && v[k].is_number_integer() && v[k].get<int>() >= 0)
        counts[g.index[k]] = v[k].get<int>();
      else
        alone.push_back(g.index[k]);
    }
  }
  for (std::size_t i : alone) {
    try {
      // These run one after another, each with what remains of the shared deadline, but at least 1
      // ms.
      counts[i] = locators[i].count(left());
    } catch (const TargetClosedError&) {
    }
  }
  return counts;
}

int Locator::count(std::optional<Ms> timeout) const {
  Json r = run("count", {}, timeout);
  return r.is_number() ? r.get<int>() : 0;
}

bool Locator::is_visible(std::optional<Ms> timeout) const {
  Json r = run("visible", {}, timeout);
  return r.is_boolean() && r.get<bool>();
}

std::optional<Rect> Locator::bounding_box(std::optional<Ms> timeout) const {
  auto deadline = page_->deadline(timeout);
  Json r = run("box", {}, timeout);
  if (!r.is_object() || !r.value("found", false) || !r.value("hasBox", false)) return std::nullopt;
  Rect box = rect_of(r["rect"]);
  Point off = page_->frame_offset(session_, frame_id_, deadline);
  // The script measures inside its own frame. A box at x 10 in a frame offset by 200 is reported
  // at x 210.
  box.x += off.x;
  box.y += off.y;
  return box;
}

HitPoint Locator::hit_point(std::optional<Point> prefer, std::optional<Ms> timeout) const {
  auto deadline = page_->deadline(timeout);
  Point off = page_->frame_offset(session_, frame_id_, deadline);
  Json extra = Json::object();
  // The preferred point comes in tab coordinates and is tested in frame coordinates, so the offset
  // is subtracted here and added back to the result: 210 becomes 10 in a frame at 200.
  if (prefer) extra["prefer"] = {{"x", prefer->x - off.x}, {"y", prefer->y - off.y}};
  Json r = need_found(run("point", std::move(extra), timeout), *this);
  HitPoint out;
  out.has_box = r.value("hasBox", false);
  out.hidden = r.value("hidden", false);
  if (r.contains("point") && r["point"].is_object()) {
    Point p = point_of(r["point"]);
    out.point = Point{p.x + off.x, p.y + off.y};
  }
  out.cover = r.value("cover", std::string());
  return out;
}

std::string Locator::text(std::optional<Ms> timeout) const {
  Json r = need_found(run("text", {}, timeout), *this);
  return r["value"].is_string() ? r["value"].get<std::string>() : std::string();
}

std::string Locator::input_value(std::optional<Ms> timeout) const {
  Json r = need_found(run("value", {}, timeout), *this);
  return r["value"].is_string() ? r["value"].get<std::string>() : std::string();
}

void Locator::scroll_into_view(std::optional<Ms> timeout) const {
  auto deadline = page_->deadline(timeout);
  // The frame comes first: scrolling the element inside a frame that is itself out of view would
  // not show it.
  page_->scroll_frame_into_view(session_, frame_id_, deadline);
  need_found(run("scroll", {}, timeout), *this);
}

void Locator::focus(std::optional<Ms> timeout) const { need_found(run("focus", {}, timeout), *this); }

void Locator::fill(const std::string& value, std::optional<Ms> timeout) const {
  need_found(run("fill", {{"value", value}}, timeout), *this);
}

void Locator::dispatch_click(std::optional<Ms> timeout) const { need_found(run("domclick", {}, timeout), *this); }

// Tries until the page script reports the element ready, then clicks with real mouse events. Only
// time-outs are turned into the final message; other errors leave the loop at once.
void Locator::click(const ClickOptions& options) const {
  auto deadline = page_->deadline(options.timeout);
  auto left = [&] { return std::max(Ms(1), std::chrono::duration_cast<Ms>(deadline - Clock::now())); };
  std::string reason = "no element matches " + description();
  bool frame_scrolled = false;
  for (int attempt = 0;; ++attempt) {
    try {
      // The top document needs no frame scrolling. The flag is set after success, so the frame is
      // scrolled once and not on every retry.
      if (!frame_scrolled && frame_id_ != page_->target_id) {
        page_->scroll_frame_into_view(session_, frame_id_, deadline);
        frame_scrolled = true;
      }
      Json r = run("actionable", {{"force", options.force}}, left());
      if (r.is_object() && r.value("found", false)) {
        if (r.value("ok", false)) {
          // Read after the check, so scrolling done up to then is already in the offset.
          Point off = page_->frame_offset(session_, frame_id_, deadline);
          Point c = point_of(r["point"]);
          Page(page_).click(c.x + off.x, c.y + off.y, options.button, std::max(1, options.click_count),
                            options.move_steps);
          return;
        }
        // The latest reason is kept for the time-out message.
        reason = r.value("reason", std::string("element is not ready"));
      }
    } catch (const TimeoutError&) {
      break;
    }
    if (Clock::now() + Ms(20) >= deadline) break;
    // Back off a little: 0, 20, 50, 100, 100 … ms between tries.
    static const int waits[] = {0, 20, 50, 100};
    std::this_thread::sleep_for(Ms(waits[std::min(attempt, 3)]));
    page_->check_open();
  }
  throw TimeoutError("click on " + description() + " timed out: " + reason);
}

Bytes Locator::screenshot(std::optional<Ms> timeout) const {
  auto deadline = page_->deadline(timeout);
  scroll_into_view(timeout);
  // Passes on only the time that scrolling left over.
  auto box = bounding_box(std::chrono::duration_cast<Ms>(deadline - Clock::now()));
  if (!box) throw Error("element has no box to photograph: " + description());
  return page_->screenshot(*box, deadline);
}

Json Locator::evaluate(const std::string& function, const Json& arg, std::optional<Ms> timeout) const {
  // The parentheses let an arrow function stand as an argument. The function is spliced in as
  // source, while arg travels as JSON data.
  std::string decl = "function(a) { return globalThis.__zelvoCdp.withFirst(a, (" + function + ")); }";
  Json a = {{"q", query_json()}, {"arg", arg}};
  Json r = page_->run(session_, frame_id_, decl, Json::array({{{"value", a}}}), page_->deadline(timeout));
  return need_found(r, *this)["value"];
}

}  // namespace zelvo::cdp
