// Tabs: navigation, load states, input and screenshots.
#include "cdp/page.hpp"

#include "cdp/error.hpp"
#include "cdp/keys.hpp"
#include "cdp/state.hpp"
#include "core/text.hpp"

#include <cmath>
#include <thread>

namespace zelvo::cdp {

// What is needed to collect the answers after the sending call has returned. Holding the
// connection here keeps it alive until then.
struct SentInput::State {
  std::shared_ptr<Connection> conn;
  Clock::time_point deadline;
  std::vector<Connection::PendingPtr> pending;
};

namespace {

// Returns a copy taken under the lock, so callers can read it without holding the lock. A tab
// marked closed and one missing from the target list give the same error.
Json target_info(const PageState& p) {
  std::lock_guard lock(p.browser->mu);
  if (p.closed) throw TargetClosedError("the tab was closed");
  auto it = p.browser->targets.find(p.target_id);
  if (it == p.browser->targets.end()) throw TargetClosedError("the tab was closed");
  return it->second;
}

constexpr const char* kReadyState = "() => document.readyState";

}  // namespace

const std::string& Page::target_id() const { return state_->target_id; }

std::string Page::context_id() const { return string_member(target_info(*state_), "browserContextId"); }

// Comes from the browser's target record, so no script runs in the page.
std::string Page::url() const { return string_member(target_info(*state_), "url"); }

std::string Page::title() const {
  Json t = evaluate("() => document.title");
  return t.is_string() ? t.get<std::string>() : std::string();
}

// A lost connection counts as closed too, even if the tab itself was never reported gone.
bool Page::is_closed() const {
  std::lock_guard lock(state_->browser->mu);
  return state_->closed || !state_->browser->connection || !state_->browser->connection->alive();
}

void Page::bring_to_front() const {
  auto deadline = state_->deadline({});
  state_->check_open();
  state_->call("Page.bringToFront", Json::object(), deadline);
}

void Page::close() const {
  auto deadline = state_->deadline({});
  state_->check_open();
  state_->conn()->call("Target.closeTarget", {{"targetId", state_->target_id}}, {}, deadline);
  // Wait for the browser to report the tab gone, so the tab list no longer holds it.
  std::unique_lock lock(state_->browser->mu);
  // The result is not checked: if the deadline passes first, the tab is still marked closed below.
  state_->browser->cv.wait_until(lock, deadline, [&] { return state_->closed; });
  state_->closed = true;
}

// Sends the navigation, then waits until the new document's loader has reported DOMContentLoaded.
// The later load event is not awaited; wait_for_load_state() does that.
void Page::navigate(const std::string& url, std::optional<Ms> timeout) const {
  auto deadline = state_->deadline(timeout);
  Json r;
  try {
    r = state_->call("Page.navigate", {{"url", url}}, deadline);
  } catch (const TimeoutError&) {
    throw TimeoutError("navigation to " + url + " timed out");
  }
  // A failed load can come back as a normal answer with an error text, so the call succeeding is
  // not enough.
  if (auto err = string_member(r, "errorText"); !err.empty()) throw Error("navigation to " + url + " failed: " + err);
  auto loader = string_member(r, "loaderId");
  if (loader.empty()) return;  // same-document navigation
  auto& b = *state_->browser;
  std::unique_lock lock(b.mu);
  // Events are recorded per loader, so one that arrived before this lock was taken is found on the
  // first check. Closing the tab also ends the wait.
  bool ok = b.cv.wait_until(lock, deadline, [&] {
    if (state_->closed) return true;
    auto it = state_->lifecycle.find(loader);
    return it != state_->lifecycle.end() && it->second.count("DOMContentLoaded") > 0;
  });
  // Must come before the test of ok, because the wait also returns true for a closed tab.
  if (state_->closed) throw TargetClosedError("the tab was closed while loading " + url);
  if (!ok) throw TimeoutError("navigation to " + url + " timed out waiting for DOMContentLoaded");
}

// Polls document.readyState until it reaches the wanted state. Polling also works for a page that
// finished loading before the call, when no further event would come.
void Page::wait_for_load_state(LoadState state, std::optional<Ms> timeout) const {
  auto deadline = state_->deadline(timeout);
  auto s = state_->session(deadline);
  for (;;) {
    // Reset on each round, so after a failed evaluation the state is unknown and no condition
    // below can hold.
    std::string ready;
    try {
      Json v = state_->run(s, state_->target_id, kReadyState, Json::array(), deadline);
      ready = v.is_string() ? v.get<std::string>() : "";
    } catch (const TimeoutError&) {
      throw TimeoutError("timed out waiting for the page to load");
    } catch (const TargetClosedError&) {
      throw;
    } catch (const Error&) {
      // A navigation in progress: ask again.
    }
    bool done = false;
    // "complete" counts as well, since a fast page may be past "interactive" by the time it is
    // asked.
    if (state == LoadState::DomContentLoaded) done = ready == "interactive" || ready == "complete";
    if (state == LoadState::Load) done = ready == "complete";
    if (state == LoadState::NetworkIdle && ready == "complete") {
      std::lock_guard lock(state_->browser->mu);
      // Looks under the current main loader, so an idle event of the previous document does not
      // count.
      auto it = state_->lifecycle.find(state_->main_loader);
      done = it != state_->lifecycle.end() && it->second.count("networkIdle") > 0;
    }
    if (done) return;
    std::unique_lock lock(state_->browser->mu);
    if (state_->closed) throw TargetClosedError("the tab was closed");
    if (Clock::now() >= deadline) throw TimeoutError("timed out waiting for the page to load");
    // Wakes on any browser event or after 50 ms, whichever is first, and never sleeps past the
    // deadline. The lock is let go at the end of the round, before the next evaluation.
    state_->browser->cv.wait_until(lock, std::min(deadline, Clock::now() + Ms(50)));
  }
}

// A pause that ends early with TargetClosedError if the tab closes. Waiting on the condition
// variable releases the lock, so events are still handled meanwhile.
void Page::wait(Ms duration) const {
  auto until = Clock::now() + duration;
  std::unique_lock lock(state_->browser->mu);
  state_->browser->cv.wait_until(lock, until, [&] { return state_->closed; });
  if (state_->closed) throw TargetClosedError("the tab was closed");
}

Frame Page::main_frame() const {
  auto s = state_->session(state_->deadline({}));
  // The target id doubles as the id of the tab's top frame.
  return Frame(state_, s, state_->target_id);
}

std::vector<Frame> Page::frames() const { return state_->frames(state_->deadline({})); }

Json Page::evaluate(const std::string& function, const Json& arg, std::optional<Ms> timeout) const {
  return main_frame().evaluate(function, arg, timeout);
}

// Calls the function by building an expression: "x => x + 1" with the argument 2 is sent as "(x =>
// x + 1)(2)". A returned promise is awaited before the answer comes back.
Json Page::evaluate_in_main_world(const std::string& function, const Json& arg, std::optional<Ms> timeout) const {
  auto deadline = state_->deadline(timeout);
  // Without a context id Runtime.evaluate runs in the top document's own world.
  Json r = state_->call("Runtime.evaluate",
                        {{"expression", "(" + function + ")(" + dump_compact(arg) + ")"},
                         {"returnByValue", true},
                         {"awaitPromise", true}},
                        deadline);
  if (r.contains("exceptionDetails")) throw Error("script failed: " + exception_text(r["exceptionDetails"]));
  auto it = r.find("result");
  if (it == r.end()) return Json();
  auto v = it->find("value");
  // A result without a value, such as undefined, becomes null.
  return v != it->end() ? std::move(*v) : Json();
}

Locator Page::locator(const std::string& selector) const { return main_frame().locator(selector); }
Locator Page::get_by_role(const std::string& role, const std::string& name) const {
  return main_frame().get_by_role(role, name);
}
Locator Page::get_by_text(const std::string& text) const { return main_frame().get_by_text(text); }

// --- input: key and mouse events ----------------------------------------------------

namespace {

// With Shift held the shifted form is taken, so "a" resolves to "A".
KeyDefinition resolve(const std::string& name, int modifiers) {
  auto def = find_key(name, (modifiers & kShift) != 0);
  if (!def) throw Error("Unknown key: \"" + name + "\"");
  return *def;
}

Json key_event(const char* type, const KeyDefinition& d, int modifiers) {
  Json e = {{"type", type},
            {"modifiers", modifiers},
            {"key", d.key},
            {"code", d.code},
            {"windowsVirtualKeyCode", d.key_code},
            {"nativeVirtualKeyCode", d.key_code},
            {"location", d.location}};
  if (d.location == 3) e["isKeypad"] = true;
  return e;
}

}  // namespace

namespace {

using Command = std::pair<std::string, Json>;

// The key event of pressing or releasing `key`, updating the held modifiers.
Command key_command(PageState& st, const std::string& key, bool down) {
  // Resolved with the modifiers held before this event, so a key's own bit does not affect its
  // lookup on press.
  KeyDefinition d = resolve(key, st.modifiers);
  if (!down) {
    // The bit is cleared before the event is built, so the release of Shift no longer reports
    // Shift as held.
    st.modifiers &= ~modifier_bit(d.key);
    return {"Input.dispatchKeyEvent", key_event("keyUp", d, st.modifiers)};
  }
  // The bit is set before the event is built. In "Control+a", Control goes down with modifiers 2,
  // and "a" follows with 2 as a rawKeyDown without text.
  st.modifiers |= modifier_bit(d.key);
  // With Control, Alt or Meta held a key is a shortcut and types nothing.
  bool types = !d.text.empty() && (st.modifiers & (kControl | kAlt | kMeta)) == 0;
  Json e = key_event(types ? "keyDown" : "rawKeyDown", d, st.modifiers);
  if (types) {
    e["text"] = d.text;
    e["unmodifiedText"] = d.text;
  }
  return {"Input.dispatchKeyEvent", std::move(e)};
}

// Checks the answers of events sent together; throws the first error.
void wait_for(SentInput::State& st) {
  // Every answer is awaited even after a failure, so none is left outstanding. The list is then
  // emptied, which makes a second wait return at once.
  std::exception_ptr first;
  for (auto& p : st.pending) {
    try {
      st.conn->wait(p, st.deadline);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  st.pending.clear();
  if (first) std::rethrow_exception(first);
}

// Input events go out together: the browser handles them in order, and the answers
// are collected at the end, so a sequence costs one round trip, not one per event.
std::shared_ptr<SentInput::State> send_only(PageState& st, std::vector<Command>& commands, Clock::time_point deadline) {
  // The session is obtained before anything is sent, so a failure here sends no part of the
  // sequence.
  auto s = st.session(deadline);
  st.check_open();
  auto sent = std::make_shared<SentInput::State>();
  sent->conn = st.conn();
  sent->deadline = deadline;
  sent->pending.reserve(commands.size());
  // The parameters are moved out, so the commands cannot be sent a second time.
  for (auto& [method, params] : commands) sent->pending.push_back(sent->conn->send(method, std::move(params), s->id));
  return sent;
}

void send_all(PageState& st, std::vector<Command>& commands, Clock::time_point deadline) {
  wait_for(*send_only(st, commands, deadline));
}

// The moves from the last position to (x, y) in `steps` even steps.
void add_moves(PageState& st, std::vector<Command>& cmds, double x, double y, int steps) {
  // Checked before any move is queued.
  if (!std::isfinite(x) || !std::isfinite(y)) throw Error("mouse position is not a number");
  steps = std::max(1, steps);
  // A copy, so all steps are measured from the same start even if the stored position changes
  // while events are built.
  Point from = st.mouse;
  for (int i = 1; i <= steps; ++i) {
    // From (0, 0) to (100, 40) in 4 steps, t runs 0.25, 0.5, 0.75, 1 and the moves go to (25, 10),
    // (50, 20), (75, 30), (100, 40).
    double t = static_cast<double>(i) / steps;
    cmds.push_back({"Input.dispatchMouseEvent",
                    st.mouse_event("mouseMoved", from.x + (x - from.x) * t, from.y + (y - from.y) * t,
                                   MouseButton::Left, 0)});
  }
}

}  // namespace

void SentInput::wait() const {
  // An object without state has nothing to wait for.
  if (state_) wait_for(*state_);
}

// --- mouse -----------------------------------------------------------------------

void Page::mouse_move(double x, double y, int steps) const { start_mouse_move(x, y, steps).wait(); }

// Returns as soon as the moves are sent. Errors in the browser's answers show only when the caller
// waits on the result.
SentInput Page::start_mouse_move(double x, double y, int steps) const {
  std::vector<Command> cmds;
  add_moves(*state_, cmds, x, y, steps);
  return SentInput(send_only(*state_, cmds, state_->deadline({})));
}

// Presses at the last known pointer position, so move the mouse there first.
void Page::mouse_down(MouseButton button, int click_count) const {
  std::vector<Command> cmds{
      {"Input.dispatchMouseEvent", state_->mouse_event("mousePressed", state_->mouse.x, state_->mouse.y, button, click_count)}};
  send_all(*state_, cmds, state_->deadline({}));
}

void Page::mouse_up(MouseButton button, int click_count) const {
  std::vector<Command> cmds{{"Input.dispatchMouseEvent",
                             state_->mouse_event("mouseReleased", state_->mouse.x, state_->mouse.y, button, click_count)}};
  send_all(*state_, cmds, state_->deadline({}));
}

void Page::click(double x, double y, MouseButton button, int click_count, int move_steps) const {
  // The moves are answered before the button goes down: a frame of another process is
  // found under the pointer only once the browser has routed a move there, and a press sent
  // with its moves can reach the page before that (the click is then lost).
  if (state_->mouse.x != x || state_->mouse.y != y) start_mouse_move(x, y, move_steps).wait();
  std::vector<Command> cmds;
  // Each press carries its place in the series: a double click is press 1, release 1, press 2,
  // release 2.
  for (int i = 1; i <= std::max(1, click_count); ++i) {
    cmds.push_back({"Input.dispatchMouseEvent", state_->mouse_event("mousePressed", x, y, button, i)});
    cmds.push_back({"Input.dispatchMouseEvent", state_->mouse_event("mouseReleased", x, y, button, i)});
  }
  send_all(*state_, cmds, state_->deadline({}));
}

Point Page::mouse_position() const { return state_->mouse; }

// Presses the keys from left to right and releases them in reverse, so modifiers stay held around
// the last key. "Control+a" gives Control down, a down, a up, Control up.
void Page::press(const std::string& combination) const {
  auto keys = split_combination(combination);
  if (keys.empty()) throw Error("no key to press");
  // Check every name before pressing anything, so a bad name leaves no key held.
  for (auto& k : keys)
    if (!find_key(k)) throw Error("Unknown key: \"" + k + "\"");
  std::vector<Command> cmds;
  // Building the commands already updates the held modifiers, so they must be built in the order
  // they are sent.
  for (auto& k : keys) cmds.push_back(key_command(*state_, k, true));
  // The test reads i before lowering it, so the unsigned index reaches 0 and stops without
  // wrapping.
  for (std::size_t i = keys.size(); i-- > 0;) cmds.push_back(key_command(*state_, keys[i], false));
  // Nothing counts as held afterwards, even if sending fails.
  state_->modifiers = 0;
  send_all(*state_, cmds, state_->deadline({}));
}

void Page::insert_text(const std::string& text) const {
  if (text.empty()) return;
  // The text travels in a JSON message, which has to be valid UTF-8.
  state_->call("Input.insertText", {{"text", zelvo::text::make_valid_utf8(text)}}, state_->deadline({}));
}

// Turns the text into key presses where the layout has a key and inserted text elsewhere, all sent
// as one batch. "a你b" becomes a down, a up, insert "你", b down, b up.
void Page::type(const std::string& text) const {
  std::vector<Command> cmds;
  std::string pending_text;
  // Runs of characters without a key are gathered into one insertion. It must be flushed before
  // each key and at the end, or the characters would arrive out of order or be lost.
  auto flush_text = [&] {
    if (!pending_text.empty()) cmds.push_back({"Input.insertText", {{"text", pending_text}}});
    pending_text.clear();
  };
  for (char32_t c : zelvo::text::to_u32(text)) {
    std::string ch = zelvo::text::to_utf8(c);
    std::string name = c == U'\n' || c == U'\r' ? "Enter" : ch;
    auto d = find_key(name);
    // find_key() also accepts names, so the key must produce exactly this character. Enter is let
    // through separately because its text is "\r", which differs from a typed newline.
    if (d && (name == "Enter" || d->text == ch)) {
      flush_text();
      cmds.push_back(key_command(*state_, name, true));
      cmds.push_back(key_command(*state_, name, false));
    } else {
      // Characters without a key on the layout (Chinese, emoji) go in as text.
      pending_text += ch;
    }
  }
  flush_text();
  if (!cmds.empty()) send_all(*state_, cmds, state_->deadline({}));
}

Bytes Page::screenshot(std::optional<Rect> clip) const { return state_->screenshot(clip, state_->deadline({})); }

Rect Page::viewport() const {
  auto deadline = state_->deadline({});
  Json m = state_->call("Page.getLayoutMetrics", Json::object(), deadline);
  // The CSS metrics are preferred because mouse positions and boxes are in CSS pixels; the other
  // member serves browsers that do not send them.
  const Json& v = m.contains("cssLayoutViewport") ? m["cssLayoutViewport"] : m["layoutViewport"];
  return {0, 0, v.value("clientWidth", 0.0), v.value("clientHeight", 0.0)};
}

std::vector<Dialog> Page::dialogs() const {
  // The list is copied under the lock, so the caller holds a snapshot that later dialogs do not
  // change.
  std::lock_guard lock(state_->browser->mu);
  return state_->dialogs;
}

}  // namespace zelvo::cdp
