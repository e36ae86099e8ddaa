// The module zelvo_accessibility_atspi: control lookup through AT-SPI.
#include "platform/linux/accessibility_backend.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace zelvo::platform {
namespace {

using clock = std::chrono::steady_clock;

// GObject references and GLib strings released on scope exit.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// Takes over a reference the caller already owns. A borrowed pointer needs g_object_ref() first,
// as in the search below.
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Takes ownership of a GLib string and frees it; null, which a failed call returns, becomes an
// empty string.
std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The reset to null matters: GLib expects an empty GError pointer at the start of a call, and the
// callers here use one variable for many calls.
void drop_error(GError*& e) {
  if (e) g_error_free(e);
  e = nullptr;
}

// Where an accessibility bus could be found without starting anything new.
std::string bus_missing_reason() {
  // An empty result means that a bus may be reachable. Only the environment and the socket file
  // are looked at; connect_locked() finds out whether anything answers.
  if (std::getenv("AT_SPI_BUS_ADDRESS")) return {};
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return {};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    if (std::filesystem::exists(std::string(runtime) + "/bus", ec)) return {};
  }
  return "no accessibility bus: no D-Bus session is reachable (DBUS_SESSION_BUS_ADDRESS is not set)";
}

// Looks at the accessible id first and then at the "id" attribute, since a control may carry its
// identifier in either. Failed calls count as no id. The matcher calls this only with a non-empty
// want, so a control without an id cannot match.
bool id_matches(AtspiAccessible* obj, const std::string& want) {
  GError* err = nullptr;
  std::string aid = take_string(atspi_accessible_get_accessible_id(obj, &err));
  drop_error(err);
  if (aid == want) return true;
  bool hit = false;
  if (GHashTable* attrs = atspi_accessible_get_attributes(obj, &err)) {
    auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, "id"));
    // Compared before the table is released, because v points into it.
    hit = v && want == v;
    g_hash_table_unref(attrs);
  }
  drop_error(err);
  return hit;
}

// The name must be equal in full, including case.
bool name_matches(AtspiAccessible* obj, const std::string& want) {
  GError* err = nullptr;
  std::string n = take_string(atspi_accessible_get_name(obj, &err));
  drop_error(err);
  return n == want;
}

// The AT-SPI roles that stand for a kind of control.
bool role_matches(AtspiRole role, ControlKind kind) {
  auto any_of = [role](std::initializer_list<AtspiRole> roles) {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
  };
  // One kind covers several roles, so a dialog and a frame both answer to window, and a password
  // field to edit. A kind without a case here matches nothing.
  switch (kind) {
    case ControlKind::any: return true;
    case ControlKind::button: return any_of({ATSPI_ROLE_PUSH_BUTTON, ATSPI_ROLE_TOGGLE_BUTTON});
    case ControlKind::edit:
      return any_of({ATSPI_ROLE_TEXT, ATSPI_ROLE_ENTRY, ATSPI_ROLE_PASSWORD_TEXT, ATSPI_ROLE_EDITBAR});
    case ControlKind::window: return any_of({ATSPI_ROLE_FRAME, ATSPI_ROLE_WINDOW, ATSPI_ROLE_DIALOG});
    case ControlKind::pane:
      return any_of({ATSPI_ROLE_PANEL, ATSPI_ROLE_FILLER, ATSPI_ROLE_SCROLL_PANE, ATSPI_ROLE_SPLIT_PANE});
    case ControlKind::menu: return any_of({ATSPI_ROLE_MENU, ATSPI_ROLE_MENU_BAR, ATSPI_ROLE_POPUP_MENU});
    case ControlKind::menu_item:
      return any_of({ATSPI_ROLE_MENU_ITEM, ATSPI_ROLE_CHECK_MENU_ITEM, ATSPI_ROLE_RADIO_MENU_ITEM});
    case ControlKind::text: return any_of({ATSPI_ROLE_LABEL, ATSPI_ROLE_STATIC, ATSPI_ROLE_STATUS_BAR});
    case ControlKind::document:
      return any_of({ATSPI_ROLE_DOCUMENT_TEXT, ATSPI_ROLE_DOCUMENT_FRAME, ATSPI_ROLE_DOCUMENT_WEB});
    case ControlKind::list: return any_of({ATSPI_ROLE_LIST, ATSPI_ROLE_LIST_BOX});
    case ControlKind::list_item: return any_of({ATSPI_ROLE_LIST_ITEM});
    case ControlKind::tab: return any_of({ATSPI_ROLE_PAGE_TAB_LIST});
    case ControlKind::tab_item: return any_of({ATSPI_ROLE_PAGE_TAB});
    case ControlKind::tree: return any_of({ATSPI_ROLE_TREE, ATSPI_ROLE_TREE_TABLE});
    case ControlKind::tree_item: return any_of({ATSPI_ROLE_TREE_ITEM});
  }
  return false;
}

// The query is captured by value, so the matcher does not depend on the caller's object. The
// conditions that are set must all hold, and empty ones are skipped; a query with none set accepts
// the first top-level window the search reaches.
std::function<bool(AtspiAccessible*)> query_matcher(const ControlQuery& q) {
  return [q](AtspiAccessible* obj) {
    if (q.kind != ControlKind::any) {
      GError* err = nullptr;
      AtspiRole role = atspi_accessible_get_role(obj, &err);
      drop_error(err);
      if (!role_matches(role, q.kind)) return false;
    }
    if (!q.name.empty() && !name_matches(obj, q.name)) return false;
    if (!q.automation_id.empty() && !id_matches(obj, q.automation_id)) return false;
    return true;
  };
}

}  // namespace

// The connection state and the tree search behind AtspiAccessibility. find() locks the mutex
// itself and must not be called with it held, because std::mutex is not recursive. The other
// methods expect the caller to hold it.
struct AtspiImpl {
  std::mutex mutex;
  // The connection is tried once. A failure is kept together with its reason, and later calls
  // return it without a new attempt.
  bool tried = false;
  bool ok = false;
  std::string reason;
  // Limits a single D-Bus call, and is also the time a first search gets at the least.
  int timeout_ms = 3000;
  // libatspi's D-Bus traffic is dispatched on a main context of ours, under our lock, and
  // never by a GLib loop of the application (Qt's GUI thread runs the default context).
  GMainContext* context = nullptr;

  bool connect_locked() {
    if (tried) return ok;
    tried = true;
    reason = bus_missing_reason();
    if (!reason.empty()) return false;
    int rc = atspi_init();
    // atspi_init() returns 0 on success and 1 when it was initialised already; both can be used.
    if (rc != 0 && rc != 1) {
      reason = "no accessibility bus: the AT-SPI connection failed";
      return false;
    }
    context = g_main_context_new();
    atspi_set_main_context(context);
    // Set before the first question to the registry, so that the probe below is limited too.
    atspi_set_timeout(timeout_ms, timeout_ms);
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    GError* err = nullptr;
    if (!desktop) {
      reason = "no accessibility bus: the AT-SPI registry has no desktop";
      return false;
    }
    // The count is not used. The call is a probe, and its error tells that the registry does not
    // answer.
    atspi_accessible_get_child_count(desktop.get(), &err);
    if (err) {
      reason = std::string("no accessibility bus: ") + err->message;
      drop_error(err);
      return false;
    }
    ok = true;
    return true;
  }

  // Lets libatspi handle the signals that queued up since the last call.
  void pump() {
    // There is no context until connect_locked() has got far enough to create one.
    if (!context) return;
    // FALSE keeps an iteration from blocking when nothing is queued. The limit of 1000 keeps a
    // steady stream of signals from holding the caller here.
    for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
    }
  }

  // Reads each property with its own call and drops its error before the next, so a property that
  // fails does not cost the others.
  Control describe(AtspiAccessible* obj) {
    Control c;
    GError* err = nullptr;
    c.name = take_string(atspi_accessible_get_name(obj, &err));
    drop_error(err);
    c.automation_id = take_string(atspi_accessible_get_accessible_id(obj, &err));
    drop_error(err);
    // The same fallback as in id_matches(), so an id reported here finds the control again in a
    // query.
    if (c.automation_id.empty()) {
      if (GHashTable* attrs = atspi_accessible_get_attributes(obj, &err)) {
        if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, "id"))) c.automation_id = v;
        g_hash_table_unref(attrs);
      }
      drop_error(err);
    }
    c.role = take_string(atspi_accessible_get_role_name(obj, &err));
    drop_error(err);
    c.pid = static_cast<int>(atspi_accessible_get_process_id(obj, &err));
    drop_error(err);
    // A control without the component interface has no position, and its bounds keep their
    // default.
    if (Ref<AtspiComponent> comp{atspi_accessible_get_component_iface(obj)}) {
      if (AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, &err)) {
        c.bounds = {r->x, r->y, r->width, r->height};
        g_free(r);
      }
      drop_error(err);
    }
    return c;
  }

  // The first control that matches the query, searched for once within one call time-out.
  // Called with the lock held.
  Ref<AtspiAccessible> search_now(const ControlQuery& query);

  // Depth-first search from the desktop root, down to max_depth levels below the
  // applications; stops at the deadline. The match, or null.
  Ref<AtspiAccessible> search(const std::function<bool(AtspiAccessible*)>& match, clock::time_point deadline,
                              int max_depth) {
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    // libatspi caches what it has read of the tree; without this a repeated search could miss
    // controls that appeared since.
    atspi_accessible_clear_cache(desktop.get());
    Ref<AtspiAccessible> found;
    // Depth 0 is the desktop, 1 an application, 2 its top-level windows.
    const int last = 1 + std::clamp(max_depth, 1, 40);
    // A max_depth of 1 gives last = 2, so only top-level windows are tested. True means found and
    // ends the walk on every level; false lets the caller go on with the next sibling.
    std::function<bool(AtspiAccessible*, int)> walk = [&](AtspiAccessible* node, int depth) {
      if (clock::now() > deadline) return false;
      // The desktop and the applications are walked through but not offered to the matcher.
      if (depth > 1 && match(node)) {
        // The extra reference keeps the match alive after the loop's own Ref to it goes out of
        // scope.
        found.reset(static_cast<AtspiAccessible*>(g_object_ref(node)));
        return true;
      }
      if (depth >= last) return false;
      GError* err = nullptr;
      int n = atspi_accessible_get_child_count(node, &err);
      // An application that does not answer costs only its own branch; the search goes on beside
      // it.
      if (err) {
        drop_error(err);
        return false;
      }
      // Limits the time spent on very long lists; children from index 5000 on are not visited.
      for (int i = 0; i < n && i < 5000; ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, &err));
        drop_error(err);
        // A child may have vanished since the count was read, so null is skipped.
        if (child && walk(child.get(), depth + 1)) return true;
      }
      return false;
    };
    walk(desktop.get(), 0);
    return found;
  }

  // Repeats the search until there is a match or the wait is over. A failure means that there is
  // no connection; not finding the control is a success with an empty optional. The mutex is held
  // throughout, pauses included, so other calls on this object wait until it ends.
  Result<std::optional<Control>> find(const std::function<bool(AtspiAccessible*)>& match,
                                      double wait_seconds, int max_depth = 40) {
    using R = Result<std::optional<Control>>;
    std::lock_guard lock(mutex);
    if (!connect_locked()) return R::failure(reason);
    // Negative values and NaN both become 0, which means one search without repeats.
    if (!(wait_seconds >= 0)) wait_seconds = 0;
    // The wait is capped at 600 seconds, which also keeps the conversion to milliseconds in range.
    auto deadline = clock::now() + std::chrono::milliseconds(
                                       static_cast<long long>(std::min(wait_seconds, 600.0) * 1000));
    // One search always runs, with at least the call time-out as its budget.
    auto search_deadline = std::max(deadline, clock::now() + std::chrono::milliseconds(timeout_ms));
    for (;;) {
      pump();
      if (auto c = search(match, search_deadline, max_depth)) return std::optional<Control>(describe(c.get()));
      // Tested after the search, so a wait of 0 still gets one full pass, by default with up to 3
      // seconds.
      if (clock::now() >= deadline) return std::optional<Control>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The pause may run past the deadline: with 50 ms left it ends 50 ms late. The last search
      // then still gets 200 ms instead of stopping at once.
      search_deadline = std::max(deadline, clock::now() + std::chrono::milliseconds(200));
    }
  }
};

// The AT-SPI backend, built on one AtspiImpl. set_text() and focus() look the control up again
// from the query instead of keeping a handle from find(), so they act on whatever matches at that
// moment.
class AtspiAccessibility : public AccessibilityBackend {
 public:
  bool available() override;
  std::string reason() override;
  void set_call_timeout(double seconds) override;
  Result<std::optional<Control>> find(const ControlQuery& query, double wait_seconds) override;
  Outcome set_text(const ControlQuery& query, std::string_view text) override;
  Outcome focus(const ControlQuery& query) override;
  Result<std::optional<Control>> control_at(Point p) override;

 private:
  AtspiImpl impl_object_;
  AtspiImpl* const impl_ = &impl_object_;
};

bool AtspiAccessibility::available() {
  std::lock_guard lock(impl_->mutex);
  return impl_->connect_locked();
}

std::string AtspiAccessibility::reason() {
  std::lock_guard lock(impl_->mutex);
  // Connects first if that has not been tried, since the reason is only filled in then. It stays
  // empty after a success.
  impl_->connect_locked();
  return impl_->reason;
}

void AtspiAccessibility::set_call_timeout(double seconds) {
  std::lock_guard lock(impl_->mutex);
  // Zero, negative values and NaN become a tenth of a second; the next line caps the top at 60
  // seconds. 2.5 gives 2500 ms.
  if (!(seconds > 0)) seconds = 0.1;
  impl_->timeout_ms = static_cast<int>(std::min(seconds, 60.0) * 1000);
  // Before the connection exists the value is only stored, and connect_locked() hands it to
  // libatspi later.
  if (impl_->ok) atspi_set_timeout(impl_->timeout_ms, impl_->timeout_ms);
}

Result<std::optional<Control>> AtspiAccessibility::find(const ControlQuery& query, double wait_seconds) {
  // No lock is taken here, because AtspiImpl::find() locks the same mutex.
  return impl_->find(query_matcher(query), wait_seconds, query.max_depth);
}

// A single pass without waiting: set_text() and focus() report a missing control instead of
// waiting for it to appear.
Ref<AtspiAccessible> AtspiImpl::search_now(const ControlQuery& query) {
  pump();
  return search(query_matcher(query), clock::now() + std::chrono::milliseconds(timeout_ms), query.max_depth);
}

Outcome AtspiAccessibility::set_text(const ControlQuery& query, std::string_view text) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connect_locked()) return Outcome::failure(impl_->reason);
  auto control = impl_->search_now(query);
  if (!control) return Outcome::failure("the control is gone");
  Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(control.get()));
  bool editable_state = false;
  if (Ref<AtspiStateSet> states{atspi_accessible_get_state_set(control.get())})
    editable_state = atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE);
  // Both are required, because a read-only field may offer the editing interface without having
  // the editable state.
  if (!editable || !editable_state) return Outcome::failure("the control is not editable");
  // A string_view need not end in a zero byte, which the C call requires.
  const std::string value(text);
  GError* err = nullptr;
  gboolean done = atspi_editable_text_set_text_contents(editable.get(), value.c_str(), &err);
  if (err) {
    std::string msg = err->message;
    drop_error(err);
    return Outcome::failure("the control refused the text: " + msg);
  }
  // A refusal can also come as a plain false without an error.
  if (!done) return Outcome::failure("the control refused the text");
  // Read it back where the control shows its text: a toolkit may accept the call and ignore it.
  if (Ref<AtspiText> shown{atspi_accessible_get_text_iface(control.get())}) {
    // Handles the signals queued by the change before the text is read back.
    impl_->pump();
    std::string now = take_string(atspi_text_get_text(shown.get(), 0, -1, &err));
    // Text that cannot be read is not held against the call; only text that differs makes it fail.
    if (err) {
      drop_error(err);
    } else if (now != value) {
      return Outcome::failure("the control did not take the text");
    }
  }
  return {};
}

Outcome AtspiAccessibility::focus(const ControlQuery& query) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connect_locked()) return Outcome::failure(impl_->reason);
  auto control = impl_->search_now(query);
  if (!control) return Outcome::failure("the control is gone");
  Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(control.get()));
  // Focus is requested through the component interface, so a control without it cannot be focused
  // this way.
  if (!comp) return Outcome::failure("the control cannot take the focus");
  GError* err = nullptr;
  const gboolean done = atspi_component_grab_focus(comp.get(), &err);
  if (err) {
    std::string msg = err->message;
    drop_error(err);
    return Outcome::failure("the control refused the focus: " + msg);
  }
  if (!done) return Outcome::failure("the control refused the focus");
  return {};
}

// Works in two stages: it picks a top-level window containing the point, then descends inside it.
// An empty optional means that no window contains the point.
Result<std::optional<Control>> AtspiAccessibility::control_at(Point p) {
  using R = Result<std::optional<Control>>;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connect_locked()) return R::failure(impl_->reason);
  impl_->pump();
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return R::failure("the accessibility registry has no desktop");
  atspi_accessible_clear_cache(desktop.get());
  GError* err = nullptr;
  int apps = atspi_accessible_get_child_count(desktop.get(), &err);
  if (err) {
    std::string msg = err->message;
    drop_error(err);
    return R::failure(msg);
  }
  // Top-level windows that contain the point; an active one wins over the others.
  Ref<AtspiAccessible> best;
  bool best_active = false;
  for (int a = 0; a < apps; ++a) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, &err));
    // Errors of single applications and windows are dropped, so that one of them failing does not
    // end the lookup.
    drop_error(err);
    if (!app) continue;
    int wins = atspi_accessible_get_child_count(app.get(), &err);
    drop_error(err);
    for (int w = 0; w < wins; ++w) {
      Ref<AtspiAccessible> win(atspi_accessible_get_child_at_index(app.get(), w, &err));
      drop_error(err);
      if (!win) continue;
      Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(win.get()));
      if (!comp) continue;
      gboolean inside =
          atspi_component_contains(comp.get(), p.x, p.y, ATSPI_COORD_TYPE_SCREEN, &err);
      drop_error(err);
      if (!inside) continue;
      bool active = false;
      if (Ref<AtspiStateSet> states{atspi_accessible_get_state_set(win.get())})
        active = atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE);
      // The first window found stays until an active one replaces it, and nothing replaces that.
      // With A inactive, B active and C active, the result is B.
      if (!best || (active && !best_active)) {
        best = std::move(win);
        best_active = active;
      }
    }
  }
  if (!best) return std::optional<Control>();
  // Descend to the deepest child at the point.
  Ref<AtspiAccessible> current = std::move(best);
  // The limit ends the descent even if the objects keep leading to one another.
  for (int depth = 0; depth < 40; ++depth) {
    Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(current.get()));
    if (!comp) break;
    Ref<AtspiAccessible> child(
        atspi_component_get_accessible_at_point(comp.get(), p.x, p.y, ATSPI_COORD_TYPE_SCREEN, &err));
    drop_error(err);
    // An object may name itself as the one at the point; going on would then repeat the same step.
    if (!child || child.get() == current.get()) break;
    current = std::move(child);
  }
  return std::optional<Control>(impl_->describe(current.get()));
}

}  // namespace zelvo::platform

// C linkage gives the symbol a plain, unmangled name that a loader can look up, and the visibility
// attribute exports it even from a build that hides symbols by default. The object comes from new
// and no pointer to it is kept here, so it belongs to the caller.
extern "C" __attribute__((visibility("default"))) zelvo::platform::AccessibilityBackend* zelvo_accessibility_create() {
  return new zelvo::platform::AtspiAccessibility();
}
