// Per-tab sessions, isolated worlds, frames, frame offsets and screenshots.
#include "cdp/error.hpp"
#include "cdp/page_script.hpp"
#include "cdp/state.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

namespace zelvo::cdp {

namespace {

// Tells a call that hit a replaced document from a real failure by the browser's wording, since
// run() has only the error text to go by. run() retries on a match; a message worded differently
// reaches its caller as an ordinary error.
bool stale_context(const std::string& message) {
  return message.find("Cannot find context with specified id") != std::string::npos ||
         message.find("Execution context was destroyed") != std::string::npos ||
         message.find("Cannot find default execution context") != std::string::npos ||
         message.find("Inspected target navigated or closed") != std::string::npos;
}

// Walks depth first and writes a parent before its children, which gives document order. The
// browser reports the fragment apart from the address, so "/p" and "#top" are joined to "/p#top".
// Leaf nodes have no childFrames.
void flatten_tree(const Json& node, std::vector<FrameInfo>& out) {
  const Json& f = node["frame"];
  out.push_back({string_member(f, "id"), string_member(f, "parentId"), string_member(f, "name"), string_member(f, "url") + string_member(f, "urlFragment")});
  if (auto it = node.find("childFrames"); it != node.end() && it->is_array())
    for (const Json& child : *it) flatten_tree(child, out);
}

}  // namespace

// Every four characters become three bytes, and the buffer has three more to spare. "TQ==" decodes
// to 3 bytes, loses one for each padding sign and comes out as 1 byte; empty text gives an empty
// result.
Bytes decode_base64(const std::string& text) {
  Bytes out(3 * (text.size() / 4) + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock answers -1 for characters outside the base64 alphabet and for a length that is
  // not a multiple of four.
  if (n < 0) throw Error("the browser sent invalid base64 data");
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Tries the thrown object's description first, then its raw value, then the general text. A thrown
// string has a value but no description, hence the second step. A description of "Error: no match"
// followed by stack lines comes back as "Error: no match".
std::string exception_text(const Json& details) {
  std::string text;
  if (details.contains("exception") && details["exception"].is_object())
    text = string_member(details["exception"], "description");
  if (text.empty() && details.contains("exception") && details["exception"].is_object() &&
      details["exception"].contains("value"))
    text = dump_compact(details["exception"]["value"]);
  if (text.empty()) text = string_member(details, "text");
  // The first line holds the message; the rest is the page-side stack.
  auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

Clock::time_point PageState::deadline(std::optional<Ms> timeout) const { return browser->deadline(timeout); }

std::shared_ptr<Connection> PageState::conn() const { return browser->conn(); }

void PageState::check_open() const {
  std::lock_guard lock(browser->mu);
  if (closed) throw TargetClosedError("the tab was closed");
}

// Attaches on first use and again once the main session has closed. The check runs twice: the
// first spares an attached tab the attach lock, the second, under attach_mu, finds a session that
// another thread made while this one waited. Without the second, both threads would attach.
std::shared_ptr<SessionState> PageState::session(Clock::time_point deadline) {
  {
    std::lock_guard lock(browser->mu);
    if (closed) throw TargetClosedError("the tab was closed");
    if (main && !main->closed) return main;
  }
  std::lock_guard attach(attach_mu);
  {
    std::lock_guard lock(browser->mu);
    if (closed) throw TargetClosedError("the tab was closed");
    if (main && !main->closed) return main;
  }
  // browser->mu is free during this round trip because the I/O thread needs it to apply events;
  // attach_mu alone keeps other attachers out.
  auto c = conn();
  Json r = c->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, {}, deadline);
  auto s = std::make_shared<SessionState>();
  s->id = string_member(r, "sessionId");
  s->target_id = target_id;
  s->page = weak_from_this();
  if (s->id.empty()) throw Error("Target.attachToTarget gave no session");
  {
    // Registered before the enabling commands go out, so the session can be found by its id when
    // their first events arrive.
    std::lock_guard lock(browser->mu);
    browser->sessions[s->id] = s;
    main = s;
  }
  // All three commands are sent before the first wait, so enabling costs about one round trip.
  // Auto-attach with flatten gives out-of-process iframes sessions of their own on this same
  // connection.
  auto p1 = c->send("Page.enable", Json::object(), s->id);
  auto p2 = c->send("Page.setLifecycleEventsEnabled", {{"enabled", true}}, s->id);
  auto p3 = c->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}},
                    s->id);
  c->wait(p1, deadline);
  c->wait(p2, deadline);
  c->wait(p3, deadline);
  return s;
}

Json PageState::call(const std::string& method, Json params, Clock::time_point deadline) {
  return call_in(session(deadline), method, std::move(params), deadline);
}

Json PageState::call_in(const std::shared_ptr<SessionState>& s, const std::string& method, Json params,
                        Clock::time_point deadline) {
  {
    // The lock covers only the two checks. It is released before the call, so waiting for the
    // answer does not hold up the I/O thread's updates.
    std::lock_guard lock(browser->mu);
    if (closed) throw TargetClosedError(method + ": the tab was closed");
    if (s->closed) throw TargetClosedError(method + ": the frame or tab went away");
  }
  return conn()->call(method, std::move(params), s->id, deadline);
}

int PageState::world(const std::shared_ptr<SessionState>& s, const std::string& frame_id,
                     Clock::time_point deadline) {
  {
    std::lock_guard lock(browser->mu);
    auto it = s->worlds.find(frame_id);
    if (it != s->worlds.end()) return it->second;
  }
  Json r;
  try {
    r = call_in(s, "Page.createIsolatedWorld",
                {{"frameId", frame_id}, {"worldName", "__zelvo_cdp"}, {"grantUniveralAccess", true}}, deadline);
  } catch (const TargetClosedError&) {
    throw;
  } catch (const TimeoutError&) {
    throw;
  } catch (const Error& e) {
    std::string m = e.what();
    // The frame vanished between its listing and this call. TargetClosedError lets callers treat
    // it as gone rather than as a protocol failure.
    if (m.find("No frame for given id") != std::string::npos) throw TargetClosedError("the frame was detached");
    throw;
  }
  int ctx = r.value("executionContextId", 0);
  if (ctx == 0) throw Error("Page.createIsolatedWorld gave no context");
  // The contextId puts the engine into the isolated world instead of the page's own. The id is
  // cached only after this succeeds, so a failed install leaves no entry and the next call starts
  // over.
  Json ev = call_in(s, "Runtime.evaluate",
                    {{"expression", std::string(page_script())}, {"contextId", ctx}, {"returnByValue", true}}, deadline);
  if (ev.contains("exceptionDetails")) throw Error("cannot install the element engine: " + exception_text(ev["exceptionDetails"]));
  std::lock_guard lock(browser->mu);
  s->worlds[frame_id] = ctx;
  return ctx;
}

// Loops because a navigation can destroy the context between world() and the call. Each round asks
// world() again; errors that do not look like a replaced document leave the loop as exceptions.
Json PageState::run(const std::shared_ptr<SessionState>& s, const std::string& frame_id, const std::string& function,
                    const Json& args, Clock::time_point deadline, bool by_value) {
  for (;;) {
    int ctx = world(s, frame_id, deadline);
    Json r;
    try {
      r = call_in(s, "Runtime.callFunctionOn",
                  {{"functionDeclaration", function},
                   {"executionContextId", ctx},
                   {"arguments", args},
                   {"returnByValue", by_value},
                   {"awaitPromise", true},
                   {"objectGroup", "zelvo"}},
                  deadline);
    } catch (const TargetClosedError&) {
      throw;
    } catch (const TimeoutError&) {
      throw;
    } catch (const Error& e) {
      if (!stale_context(e.what())) throw;
      // The document changed under us: a new world for the new document.
      {
        std::lock_guard lock(browser->mu);
        // Erases only the id that just failed. Another thread may already have stored the new
        // document's world under the same frame id, and that entry must stay.
        if (auto it = s->worlds.find(frame_id); it != s->worlds.end() && it->second == ctx) s->worlds.erase(it);
      }
      if (Clock::now() >= deadline) throw TimeoutError("the frame kept navigating");
      std::this_thread::sleep_for(Ms(10));
      continue;
    }
    if (r.contains("exceptionDetails")) {
      auto text = exception_text(r["exceptionDetails"]);
      if (stale_context(text)) continue;
      throw Error("script failed: " + text);
    }
    auto it = r.find("result");
    if (it == r.end()) return by_value ? Json() : Json::object();
    if (!by_value) return std::move(*it);
    auto v = it->find("value");
    // A result of undefined carries no "value" member and becomes null.
    return v != it->end() ? std::move(*v) : Json();
  }
}

std::vector<Frame> PageState::frames(Clock::time_point deadline) {
  auto main_session = session(deadline);
  std::vector<std::shared_ptr<SessionState>> all;
  {
    // Copies the session list under the lock so that the requests below can run without it.
    std::lock_guard lock(browser->mu);
    all.push_back(main_session);
    for (auto& ch : children)
      if (!ch->closed) all.push_back(ch);
  }
  // Refresh the trees that changed, all requests in flight at once.
  auto c = conn();
  std::vector<std::pair<std::shared_ptr<SessionState>, Connection::PendingPtr>> asked;
  for (auto& s : all) {
    bool dirty;
    {
      std::lock_guard lock(browser->mu);
      dirty = s->frames_dirty;
      // Cleared before the request leaves: a change reported while the answer is under way sets
      // the flag again, and the next call reads the tree anew. Clearing it afterwards would lose
      // that change.
      s->frames_dirty = false;
    }
    if (dirty) asked.emplace_back(s, c->send("Page.getFrameTree", Json::object(), s->id));
  }
  for (auto& [s, pending] : asked) {
    try {
      Json r = c->wait(pending, deadline);
      std::vector<FrameInfo> list;
      if (r.contains("frameTree")) flatten_tree(r["frameTree"], list);
      std::lock_guard lock(browser->mu);
      s->frames = std::move(list);
    } catch (const TargetClosedError&) {
      // A child session that went away only empties its own tree; losing the main session ends the
      // whole call.
      if (s == main_session) throw;
      std::lock_guard lock(browser->mu);
      s->frames.clear();
    } catch (...) {
      std::lock_guard lock(browser->mu);
      s->frames_dirty = true;
      throw;
    }
  }
  // Merge: each out-of-process frame's subtree takes its place in its parent's tree.
  std::vector<Frame> out;
  // Held for the whole merge, since events may otherwise change the closed flags and trees while
  // they are read.
  std::lock_guard lock(browser->mu);
  // A frame that moves between processes can be listed in two trees for a while; this set keeps
  // its first place and drops the repeat.
  std::set<std::string> emitted;            // frame ids
  std::set<const SessionState*> done;       // sessions already merged
  auto self = shared_from_this();
  std::function<void(const std::shared_ptr<SessionState>&)> emit_session;
  // An iframe target's id equals the id its frame has in the parent's tree, which is what ties the
  // two trees together.
  auto owned_by_child = [&](const std::shared_ptr<SessionState>& parent, const std::string& frame_id) {
    for (auto& ch : all)
      if (ch != parent && !ch->closed && ch->parent_session == parent->id && ch->target_id == frame_id) return ch;
    return std::shared_ptr<SessionState>();
  };
  // Example: the main tree lists M, A, B, and a child session owns A with the tree A, C. M is
  // written, A switches to the child's tree, then B follows: M, A, C, B. Marking the session done
  // first keeps the recursion from entering it twice.
  emit_session = [&](const std::shared_ptr<SessionState>& s) {
    done.insert(s.get());
    for (auto& f : s->frames) {
      // A frame that another session owns is emitted with that session's tree, in place.
      if (auto ch = owned_by_child(s, f.id)) {
        if (!done.count(ch.get())) emit_session(ch);
        continue;
      }
      if (emitted.count(f.id)) continue;
      emitted.insert(f.id);
      out.push_back(Frame(self, s, f.id));
    }
    // Out-of-process children that the tree did not list yet go after it.
    for (auto& ch : all)
      if (ch != s && !ch->closed && ch->parent_session == s->id && !done.count(ch.get())) emit_session(ch);
  };
  emit_session(main_session);
  // Sessions whose place was not found (trees in flux) go last rather than missing.
  for (auto& ch : all)
    if (!done.count(ch.get()) && !ch->closed) emit_session(ch);
  return out;
}

// Sums the content corners of the owner elements up to the tab's main frame, with one step per
// session boundary. A frame at (10, 20) in its session, whose root iframe starts at (100, 50) in
// the tab, gives (110, 70).
Point PageState::frame_offset(const std::shared_ptr<SessionState>& s, const std::string& frame_id,
                              Clock::time_point deadline) {
  if (frame_id == target_id) return {0, 0};
  std::shared_ptr<SessionState> owner_session = s;
  std::shared_ptr<SessionState> root_session = s;
  if (frame_id == s->target_id) {
    // Root frame of an out-of-process iframe: its element lives in the parent session.
    std::lock_guard lock(browser->mu);
    auto it = browser->sessions.find(s->parent_session);
    if (it == browser->sessions.end()) throw TargetClosedError("the frame's parent went away");
    owner_session = it->second;
    root_session = it->second;
  }
  Json owner = call_in(owner_session, "DOM.getFrameOwner", {{"frameId", frame_id}}, deadline);
  Json box = call_in(owner_session, "DOM.getBoxModel", {{"backendNodeId", owner.value("backendNodeId", 0)}}, deadline);
  const Json& content = box["model"]["content"];
  if (!content.is_array() || content.size() < 2) throw Error("the frame has no box");
  // The content quad lists four corners as x, y pairs. The first is the top left inside border and
  // padding, where the frame's viewport begins.
  Point p{content[0].get<double>(), content[1].get<double>()};
  Point up = frame_offset(root_session, root_session->target_id, deadline);
  return {p.x + up.x, p.y + up.y};
}

// Finds the owner element as frame_offset() does: in the parent session for a session's root
// frame, otherwise in the frame's own session. The recursion ends at the tab's main frame.
void PageState::scroll_frame_into_view(const std::shared_ptr<SessionState>& s, const std::string& frame_id,
                                       Clock::time_point deadline) {
  if (frame_id == target_id) return;
  std::shared_ptr<SessionState> owner_session = s;
  if (frame_id == s->target_id) {
    std::lock_guard lock(browser->mu);
    auto it = browser->sessions.find(s->parent_session);
    if (it == browser->sessions.end()) throw TargetClosedError("the frame's parent went away");
    owner_session = it->second;
  }
  // Outer frames first, so the inner one can come into view.
  scroll_frame_into_view(owner_session, owner_session->target_id, deadline);
  Json owner = call_in(owner_session, "DOM.getFrameOwner", {{"frameId", frame_id}}, deadline);
  call_in(owner_session, "DOM.scrollIntoViewIfNeeded", {{"backendNodeId", owner.value("backendNodeId", 0)}}, deadline);
}

Bytes PageState::screenshot(std::optional<Rect> clip, Clock::time_point deadline) {
  auto s = session(deadline);
  Json params = {{"format", "png"}};
  if (clip) {
    // Written as a negated test so that NaN sizes are refused along with zero and negative ones.
    if (!(clip->width > 0 && clip->height > 0)) throw Error("screenshot region has no size");
    Json m = call_in(s, "Page.getLayoutMetrics", Json::object(), deadline);
    const Json& vv = m.contains("cssVisualViewport") ? m["cssVisualViewport"] : m["visualViewport"];
    // The clip is given in viewport coordinates but the capture takes document coordinates, so the
    // scroll position is added. With the page scrolled to pageY 300, a region at y 20 is captured
    // at y 320.
    double px = vv.value("pageX", 0.0), py = vv.value("pageY", 0.0);
    params["clip"] = {{"x", clip->x + px}, {"y", clip->y + py}, {"width", clip->width}, {"height", clip->height},
                      {"scale", 1}};
  }
  Json r = call_in(s, "Page.captureScreenshot", params, deadline);
  return decode_base64(string_member(r, "data"));
}

Json PageState::mouse_event(const std::string& type, double x, double y, MouseButton button, int click_count) {
  static const char* names[] = {"left", "middle", "right"};
  // The protocol's bit mask counts left as 1, right as 2 and middle as 4, hence the order here.
  // Both tables are indexed by the numeric value of MouseButton.
  static const int bits[] = {1, 4, 2};
  int b = static_cast<int>(button);
  // Set before the parameters are built, so the press itself reports its button as held: with
  // nothing else down, a left press sends buttons 1, and moves keep sending 1 until the release.
  if (type == "mousePressed") buttons |= bits[b];
  Json params = {{"type", type},
                 {"x", x},
                 {"y", y},
                 {"modifiers", modifiers},
                 {"buttons", buttons},
                 {"button", type == "mouseMoved" && buttons == 0 ? "none" : names[b]},
                 {"clickCount", click_count}};
  if (type == "mouseReleased") buttons &= ~bits[b];
  mouse = {x, y};
  return params;
}

}  // namespace zelvo::cdp
