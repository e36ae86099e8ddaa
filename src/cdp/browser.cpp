// Browser attachment, target bookkeeping (tab order, sessions) and event dispatch.
#include "cdp/browser.hpp"

#include "cdp/error.hpp"
#include "cdp/state.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace zelvo::cdp {

namespace {

// ws://127.0.0.1:9222/devtools/browser/<id> -> host, port, path
void split_ws_url(const std::string& url, std::string& host, int& port, std::string& path) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) throw Error("unexpected browser WebSocket address: " + url);
  auto rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  auto hostport = rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  // The last colon separates the port, so a bracketed IPv6 host such as [::1]:9222 keeps its own
  // colons.
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) throw Error("browser WebSocket address has no port: " + url);
  host = hostport.substr(0, colon);
  port = std::stoi(hostport.substr(colon + 1));
}

}  // namespace

int debug_port() {
  return zelvo::settings()->chrome_debug_port;
}

// --- BrowserState ----------------------------------------------------------------

std::shared_ptr<Connection> BrowserState::conn() {
  // The caller gets its own shared reference, so the connection object outlives a disconnect()
  // that drops the member while a call is in progress.
  std::lock_guard lock(mu);
  if (!connection) throw TargetClosedError("the connection to the browser was closed");
  return connection;
}

// Returns a point in time rather than a duration, so that several steps can share one time budget.
Clock::time_point BrowserState::deadline(std::optional<Ms> timeout) const {
  return Clock::now() + timeout.value_or(kDefaultTimeout);
}

// The caller must hold mu. One PageState exists per target id while it stays in the map, so
// handles to the same tab share their state. It is created on first request and refers back to the
// browser, a cycle that disconnect() breaks.
std::shared_ptr<PageState> BrowserState::page_locked(const std::string& target_id) {
  auto& p = pages[target_id];
  if (!p) {
    p = std::make_shared<PageState>();
    p->browser = shared_from_this();
    p->target_id = target_id;
  }
  return p;
}

// Applies one browser event to the shared maps under mu. Sessions that ended are only collected
// there; their pending calls are failed after the lock is released. An early return skips the
// wake-up as well, so it belongs only where nothing changed that a waiter needs to see.
void BrowserState::on_event(const std::string& method, const Json& params, const std::string& session) {
  std::vector<std::string> failed_sessions;
  std::string fail_reason;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu);
    // Null while connect has not stored the connection yet and after disconnect(), hence the
    // checks before each use.
    c = connection;
    if (method == "Connection.closed") {
      // Only marks the pages; the maps stay filled until disconnect().
      for (auto& [id, p] : pages) p->closed = true;
    } else if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
      const Json& info = params.contains("targetInfo") ? params["targetInfo"] : params;
      auto id = string_member(info, "targetId");
      if (id.empty()) return;
      targets[id] = info;
      // Changed events repeat for a known tab, so the search keeps ids unique and a tab in its
      // place. A target that turns into a page later is appended at that moment.
      if (string_member(info, "type") == "page" && std::find(order.begin(), order.end(), id) == order.end())
        order.push_back(id);
    } else if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
      auto id = string_member(params, "targetId");
      order.erase(std::remove(order.begin(), order.end(), id), order.end());
      // A crashed tab still exists as a target, so its record and PageState stay; only destruction
      // removes them. Both leave the tab order.
      if (method == "Target.targetDestroyed") targets.erase(id);
      // There is an entry only if somebody asked for a handle to this tab.
      if (auto it = pages.find(id); it != pages.end()) {
        auto& p = it->second;
        p->closed = true;
        fail_reason = method == "Target.targetCrashed" ? "the tab crashed" : "the tab was closed";
        if (p->main) {
          p->main->closed = true;
          failed_sessions.push_back(p->main->id);
        }
        for (auto& ch : p->children) {
          ch->closed = true;
          failed_sessions.push_back(ch->id);
        }
        // Must come last, because p refers into this entry. Handles that still hold the PageState
        // see closed set.
        if (method == "Target.targetDestroyed") pages.erase(it);
      }
    } else if (method == "Target.attachedToTarget") {
      if (session.empty()) return;  // our own attachToTarget: handled by its caller
      auto parent = sessions.find(session);
      const Json& info = params["targetInfo"];
      auto child_id = string_member(params, "sessionId");
      if (parent == sessions.end() || string_member(info, "type") != "iframe") {
        // Workers and the like: let them run, we do not drive them.
        if (c) {
          // Resume goes first: once detached, the child session can no longer be addressed. The
          // detach itself is sent on the parent session.
          c->post("Runtime.runIfWaitingForDebugger", Json::object(), child_id);
          c->post("Target.detachFromTarget", {{"sessionId", child_id}}, session);
        }
        return;
      }
      auto page = parent->second->page.lock();
      if (!page) return;
      auto s = std::make_shared<SessionState>();
      s->id = child_id;
      s->target_id = string_member(info, "targetId");
      s->parent_session = session;
      s->page = page;
      // The child is registered by id, so that its own events find it, and in the page's list, so
      // that closing the tab closes it too.
      sessions[child_id] = s;
      page->children.push_back(s);
      parent->second->frames_dirty = true;
      if (c) {
        // Auto-attach on the child makes iframes nested inside it arrive here with this session as
        // their parent. The resume is posted last, so that a frame held at its start does not run
        // before these settings are requested.
        c->post("Page.enable", Json::object(), child_id);
        c->post("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}},
                child_id);
        c->post("Runtime.runIfWaitingForDebugger", Json::object(), child_id);
      }
    } else if (method == "Target.detachedFromTarget") {
      auto id = string_member(params, "sessionId");
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      // Takes a reference of its own, since erasing the map entry could otherwise destroy the
      // session still used below.
      auto s = it->second;
      s->closed = true;
      sessions.erase(it);
      failed_sessions.push_back(id);
      fail_reason = "the frame or tab went away";
      if (auto page = s->page.lock()) {
        // A lost main session leaves the page without one; a lost child is removed from the list,
        // and its parent must read its frames again.
        if (page->main == s) {
          page->main.reset();
        } else {
          page->children.erase(std::remove(page->children.begin(), page->children.end(), s), page->children.end());
          if (auto ps = sessions.find(s->parent_session); ps != sessions.end()) ps->second->frames_dirty = true;
        }
      }
    } else if (!session.empty()) {
      auto it = sessions.find(session);
      if (it == sessions.end()) return;
      auto& s = it->second;
      auto page = s->page.lock();
      if (method == "Page.frameNavigated") {
        const Json& f = params["frame"];
        // A navigation replaces the frame's document, so what was kept for the old one under this
        // frame id is dropped.
        s->worlds.erase(string_member(f, "id"));
        s->frames_dirty = true;
        // Only the top frame of the main session has no parentId and sets the loader; navigations
        // inside iframes leave it alone.
        if (page && page->main == s && string_member(f, "parentId").empty()) page->main_loader = string_member(f, "loaderId");
      } else if (method == "Page.frameAttached" || method == "Page.frameDetached" ||
                 method == "Page.navigatedWithinDocument") {
        // A navigation within the document, such as a changed fragment, keeps the document, so
        // worlds stays valid and only the frame data is stale.
        s->frames_dirty = true;
        if (method == "Page.frameDetached") s->worlds.erase(string_member(params, "frameId"));
      } else if (method == "Page.lifecycleEvent") {
        // A tab's top frame has the same id as its target, so this drops the lifecycle events of
        // subframes.
        if (page && page->main == s && string_member(params, "frameId") == s->target_id) {
          auto loader = string_member(params, "loaderId");
          auto name = string_member(params, "name");
          if (name == "init") {
            page->main_loader = loader;
            // Bounds the map on long-lived tabs: with 17 loaders stored, the next init empties it.
            // Clearing before the insert below keeps the new load's own names.
            if (page->lifecycle.size() > 16) page->lifecycle.clear();
          }
          page->lifecycle[loader].insert(name);
          if (page->main_loader.empty()) page->main_loader = loader;
        }
      } else if (method == "Page.javascriptDialogOpening") {
        // A dialog blocks the page's scripts and input until answered: accept at once.
        if (page) page->dialogs.push_back({string_member(params, "type"), string_member(params, "message")});
        // Handing the default text back makes a prompt() return its default value instead of an
        // empty string.
        if (c)
          c->post("Page.handleJavaScriptDialog", {{"accept", true}, {"promptText", string_member(params, "defaultPrompt")}},
                  session);
      } else if (method == "Inspector.detached") {
        s->closed = true;
        failed_sessions.push_back(session);
        fail_reason = "the tab was detached: " + string_member(params, "reason");
      }
    }
  }
  // Runs after mu is released, so that woken threads can take it at once.
  cv.notify_all();
  if (c)
    for (auto& id : failed_sessions) c->fail_session(id, fail_reason);
}

void BrowserState::disconnect() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu);
    // Moving the pointer out under the lock makes a second call find nothing to close, and conn()
    // throws from here on. close() runs after the lock is released, because on_event needs the
    // same lock.
    c = std::move(connection);
    connection.reset();
    // Page handles can outlive the map, so the flag is set before the entries go.
    for (auto& [id, p] : pages) p->closed = true;
    // Break the page <-> browser cycles.
    pages.clear();
    sessions.clear();
  }
  cv.notify_all();
  if (c) c->close();
}

// --- Browser ---------------------------------------------------------------------

namespace {

// Ends the connection when the last Browser handle goes.
struct BrowserOwner {
  std::shared_ptr<BrowserState> state;
  ~BrowserOwner() { state->disconnect(); }
};

}  // namespace

Browser Browser::connect(int port, Ms timeout) {
  if (port <= 0 || port > 65535) throw Error("invalid debug port " + std::to_string(port));
  auto deadline = Clock::now() + timeout;
  // What remains of the single budget for all steps: with 5000 ms, a first request taking 1200 ms
  // leaves 3800 ms for the next. It never drops below 1 ms, so the timeout passed on stays
  // positive.
  auto left = [&] { return std::max(Ms(1), std::chrono::duration_cast<Ms>(deadline - Clock::now())); };
  Json version = parse_json(http_get(port, "/json/version", left()));
  auto ws_url = string_member(version, "webSocketDebuggerUrl");
  if (ws_url.empty()) throw Error("the debug port " + std::to_string(port) + " gave no browser WebSocket");
  // The protocol tells no tab order (Target.getTargets is in no useful order). /json/list
  // names the tabs by last activity, most recent first: reversed, tabs left alone since
  // they were opened come in the order they were opened, and the most recently used tab
  // last. Tabs opened while connected are appended as they appear.
  Json list = parse_json(http_get(port, "/json/list", left()));

  auto state = std::make_shared<BrowserState>();
  state->port = port;
  state->version = string_member(version, "Browser");
  std::string host, path;
  int ws_port = 0;
  split_ws_url(ws_url, host, ws_port, path);
  // The callback holds a plain pointer; a shared one would let state and connection keep each
  // other alive.
  BrowserState* raw = state.get();
  auto conn = Connection::open(host, ws_port, path, left(),
                               [raw](const std::string& m, const Json& p, const std::string& s) { raw->on_event(m, p, s); });
  {
    std::lock_guard lock(state->mu);
    state->connection = std::shared_ptr<Connection>(std::move(conn));
    if (list.is_array()) {
      // Filled before target discovery starts, so that the creation events find these ids and keep
      // their places. A list of C, B, A becomes the order A, B, C.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (string_member(*it, "type") == "page" && !string_member(*it, "id").empty()) state->order.push_back(string_member(*it, "id"));
      }
    }
  }
  try {
    auto c = state->conn();
    // Sent without waiting; its reply is collected after the discovery call, under the same
    // deadline.
    auto contexts = c->send("Target.getBrowserContexts", Json::object());
    // Discovery also reports the tabs that already exist, which fills targets. The pruning below
    // depends on that, as it drops every listed id without a target record.
    c->call("Target.setDiscoverTargets", {{"discover", true}}, {}, deadline);
    Json ctx = c->wait(contexts, deadline);
    std::lock_guard lock(state->mu);
    state->default_context = string_member(ctx, "defaultBrowserContextId");
    // Tabs the list missed (opened meanwhile) were appended by targetCreated; drop
    // listed ones that are gone or are not pages.
    state->order.erase(std::remove_if(state->order.begin(), state->order.end(),
                                      [&](const std::string& id) {
                                        auto t = state->targets.find(id);
                                        return t == state->targets.end() || string_member(t->second, "type") != "page";
                                      }),
                       state->order.end());
    // Without a default context in the reply, the context of the first tab stands in.
    if (state->default_context.empty() && !state->order.empty())
      state->default_context = string_member(state->targets[state->order.front()], "browserContextId");
  } catch (...) {
    // No owner exists yet at this point, so nothing else would end the connection. Unwinding has
    // already released the lock taken in the try block.
    state->disconnect();
    throw;
  }
  // The returned pointer counts references to the owner, not to the state, so dropping the last
  // copy disconnects. Pages refer to the browser through shared_from_this, which uses the state's
  // own count, so they alone do not keep the connection open.
  auto owner = std::make_shared<BrowserOwner>();
  owner->state = state;
  // The handle shares ownership of the owner through an aliasing pointer.
  return Browser(std::shared_ptr<BrowserState>(owner, state.get()));
}

std::vector<Context> Browser::contexts() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state_->mu);
    // The default context comes first, which new_page relies on; then those of the tabs in tab
    // order, then created ones that have no tab yet.
    if (!state_->default_context.empty()) ids.push_back(state_->default_context);
    for (auto& id : state_->order) {
      auto ctx = string_member(state_->targets[id], "browserContextId");
      if (!ctx.empty() && std::find(ids.begin(), ids.end(), ctx) == ids.end()) ids.push_back(ctx);
    }
    for (auto& ctx : state_->made_contexts)
      if (std::find(ids.begin(), ids.end(), ctx) == ids.end()) ids.push_back(ctx);
  }
  std::vector<Context> out;
  for (auto& id : ids) out.push_back(Context(state_, id));
  return out;
}

std::vector<Page> Browser::pages() const {
  std::vector<Page> out;
  std::lock_guard lock(state_->mu);
  // page_locked needs the lock held here, and creates the records of tabs not asked for before.
  for (auto& id : state_->order) out.push_back(Page(state_->page_locked(id)));
  return out;
}

Page Browser::new_page(const std::string& url) const {
  auto ctx = contexts();
  return ctx.empty() ? Context(state_, "").new_page(url) : ctx.front().new_page(url);
}

Context Browser::new_context() const {
  // With disposeOnDetach the browser removes the context when this connection ends, even if
  // close() was never called. The call is made without mu, which on_event needs while the reply is
  // awaited.
  Json r = state_->conn()->call("Target.createBrowserContext", {{"disposeOnDetach", true}}, {}, state_->deadline({}));
  auto id = string_member(r, "browserContextId");
  if (id.empty()) throw Error("Target.createBrowserContext gave no context id");
  std::lock_guard lock(state_->mu);
  // Remembered so that contexts() can list it before it has a tab.
  state_->made_contexts.push_back(id);
  return Context(state_, id);
}

std::string Browser::version() const { return state_->version; }

bool Browser::connected() const {
  std::lock_guard lock(state_->mu);
  // A connection that has died can still be stored here, so the pointer alone does not answer the
  // question.
  return state_->connection && state_->connection->alive();
}

void Browser::disconnect() { state_->disconnect(); }

// --- Context ---------------------------------------------------------------------

void Context::close() const {
  // An empty id stands for the default context, as in new_page.
  if (id_.empty() || id_ == state_->default_context) throw Error("the default browser context cannot be closed");
  state_->conn()->call("Target.disposeBrowserContext", {{"browserContextId", id_}}, {}, state_->deadline({}));
  // Reached only if the browser accepted the disposal; after a failed call the context stays
  // listed.
  std::lock_guard lock(state_->mu);
  auto& made = state_->made_contexts;
  made.erase(std::remove(made.begin(), made.end(), id_), made.end());
}

std::vector<Page> Context::pages() const {
  std::vector<Page> out;
  std::lock_guard lock(state_->mu);
  for (auto& id : state_->order) {
    if (string_member(state_->targets[id], "browserContextId") == id_) out.push_back(Page(state_->page_locked(id)));
  }
  return out;
}

Page Context::new_page(const std::string& url) const {
  auto deadline = state_->deadline({});
  Json params = {{"url", url}};
  // For the default context the id is left out, and the browser then uses its own default.
  if (!id_.empty() && id_ != state_->default_context) params["browserContextId"] = id_;
  Json r = state_->conn()->call("Target.createTarget", params, {}, deadline);
  auto id = string_member(r, "targetId");
  if (id.empty()) throw Error("Target.createTarget gave no target id");
  std::lock_guard lock(state_->mu);
  // The creation event may have added the tab before this reply was handled; the search prevents a
  // second entry.
  if (std::find(state_->order.begin(), state_->order.end(), id) == state_->order.end()) state_->order.push_back(id);
  // The creation event normally came first; if not, know the tab already.
  if (!state_->targets.count(id))
    state_->targets[id] = {{"targetId", id}, {"type", "page"}, {"url", url},
                           {"browserContextId", id_.empty() ? state_->default_context : id_}};
  return Page(state_->page_locked(id));
}

}  // namespace zelvo::cdp
