// Control lookup through Windows UI Automation. Every call runs on one worker thread that
// owns the COM apartment (multi-threaded) and the automation object, so callers may come
// from any thread, with or without COM of their own; one lock serves all calls.
#include "platform/accessibility.hpp"

#include "platform/windows/com_ptr.hpp"
#include "platform/windows/uia_client.hpp"
#include "platform/windows/win_text.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo::platform {
namespace {

using clock = std::chrono::steady_clock;
using Element = win::ComPtr<win::uia::IUIAutomationElement>;

// Takes ownership of the string and frees it after conversion; null gives an empty text. The
// length comes from the BSTR itself, not from a search for a terminator.
std::string take(BSTR s) {
  std::string out = s ? win::utf8(std::wstring_view(s, ::SysStringLen(s))) : std::string();
  if (s) ::SysFreeString(s);
  return out;
}

// Some kinds cover two UI Automation types: a query for a button also accepts a split button, and
// one for a pane also accepts a group. A kind without a case matches nothing.
bool kind_matches(int type, ControlKind kind) {
  using namespace win::uia;
  auto any_of = [type](std::initializer_list<int> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  switch (kind) {
    case ControlKind::any: return true;
    case ControlKind::button: return any_of({Button, SplitButton});
    case ControlKind::edit: return any_of({Edit});
    case ControlKind::window: return any_of({Window});
    case ControlKind::pane: return any_of({Pane, Group});
    case ControlKind::menu: return any_of({Menu, MenuBar});
    case ControlKind::menu_item: return any_of({MenuItem});
    case ControlKind::text: return any_of({Text, StatusBar});
    case ControlKind::document: return any_of({Document});
    case ControlKind::list: return any_of({List});
    case ControlKind::list_item: return any_of({ListItem});
    case ControlKind::tab: return any_of({Tab});
    case ControlKind::tab_item: return any_of({TabItem});
    case ControlKind::tree: return any_of({Tree});
    case ControlKind::tree_item: return any_of({TreeItem});
  }
  return false;
}

// The listed types get fixed English names. Other types keep the text UI Automation supplied,
// which may depend on the system's language, so callers cannot compare those roles across
// machines.
std::string role_name(int type, const std::string& localized) {
  using namespace win::uia;
  switch (type) {
    case Button: return "button";
    case Edit: return "edit";
    case Window: return "window";
    case Pane: return "pane";
    case Text: return "text";
    case Document: return "document";
    case MenuItem: return "menu item";
    case ListItem: return "list item";
    default: return localized;
  }
}

// Reads each property on its own, so one that fails leaves its field at the default instead of
// losing the whole description.
Control describe(win::uia::IUIAutomationElement* e) {
  Control c;
  BSTR s = nullptr;
  if (SUCCEEDED(e->get_CurrentName(&s))) c.name = take(s);
  s = nullptr;
  if (SUCCEEDED(e->get_CurrentAutomationId(&s))) c.automation_id = take(s);
  s = nullptr;
  std::string localized;
  if (SUCCEEDED(e->get_CurrentLocalizedControlType(&s))) localized = take(s);
  int type = 0;
  e->get_CurrentControlType(&type);
  c.role = role_name(type, localized);
  RECT r{};
  // An empty or inverted rectangle is not taken over. For example, left 100 and right 300 give
  // width 200, while 100 and 100 leave the bounds unset.
  if (SUCCEEDED(e->get_CurrentBoundingRectangle(&r)) && r.right > r.left && r.bottom > r.top)
    c.bounds = {r.left, r.top, r.right - r.left, r.bottom - r.top};
  int pid = 0;
  if (SUCCEEDED(e->get_CurrentProcessId(&pid))) c.pid = pid;
  return c;
}

// Every criterion that is set must hold, and a property that cannot be read counts as no match.
// Name and automation id are compared whole and with case. With kind any and both texts empty, the
// first element tested matches.
bool matches(win::uia::IUIAutomationElement* e, const ControlQuery& q) {
  if (q.kind != ControlKind::any) {
    int type = 0;
    if (FAILED(e->get_CurrentControlType(&type)) || !kind_matches(type, q.kind)) return false;
  }
  BSTR s = nullptr;
  // The order matters: take() runs only after a successful read, and it frees the string whether
  // or not the text is equal.
  if (!q.name.empty() && (FAILED(e->get_CurrentName(&s)) || take(s) != q.name)) return false;
  s = nullptr;
  if (!q.automation_id.empty() && (FAILED(e->get_CurrentAutomationId(&s)) || take(s) != q.automation_id)) return false;
  return true;
}

}  // namespace

struct Accessibility::Impl {
  // Held by the public calls around run(), because there is only one task slot and a second caller
  // would overwrite a waiting task. Taken before mutex, not after it.
  std::mutex call_mutex;  // one call at a time

  // The worker thread and its single task slot.
  std::mutex mutex;
  // Shared by both directions: it wakes the worker for a new task or quit, and the caller when its
  // task is done.
  std::condition_variable cv;
  std::function<void()> task;
  bool quit = false;
  std::thread worker;

  // Worker thread only.
  win::ComPtr<win::uia::IUIAutomation> automation;
  win::ComPtr<win::uia::IUIAutomationTreeWalker> walker;
  // The worker sets ok and reason before it takes its first task. The constructor waits for that
  // task, so other threads can read both afterwards without a lock.
  bool ok = false;
  std::string reason;
  DWORD timeout_ms = 20000;

  // Hands fn to the worker and blocks until it has run, so fn may capture the caller's locals by
  // reference. Must not be called from inside a task: the worker would wait for itself.
  void run(const std::function<void()>& fn) {
    std::unique_lock lock(mutex);
    bool done = false;
    task = [&] {
      fn();
      // The worker runs tasks with mutex released, so it can be taken here. Setting done under the
      // lock keeps the caller from missing the wake-up between its check and its wait.
      std::lock_guard inner(mutex);
      done = true;
      cv.notify_all();
    };
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  }

  // After a failed start-up the loop still serves tasks; otherwise the constructor's first run()
  // would not return and reason could not be reported.
  void loop() {
    win::ComScope com(COINIT_MULTITHREADED);
    if (!com.ok()) {
      reason = "COM cannot be initialised for UI Automation";
    } else {
      const HRESULT hr = ::CoCreateInstance(win::uia::kClsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                            win::uia::kIidIUIAutomation, automation.put_void());
      if (FAILED(hr) || !automation)
        reason = "UI Automation is not available on this system: " + win::error_text(static_cast<DWORD>(hr));
      else if (FAILED(automation->get_ControlViewWalker(walker.put())) || !walker)
        reason = "UI Automation offers no tree walker on this system";
      else
        ok = true;
    }
    std::unique_lock lock(mutex);
    for (;;) {
      // The predicate also covers a task posted before the worker got here, whose notification
      // nobody was waiting for.
      cv.wait(lock, [&] { return quit || task; });
      if (quit) break;
      auto t = std::move(task);
      // A moved-from std::function may still hold something, so the slot is cleared explicitly;
      // otherwise the wait could end again for the same task.
      task = nullptr;
      lock.unlock();
      t();
      lock.lock();
    }
    // The interfaces are released here, on the worker, because com closes the apartment when this
    // function returns and they must be gone by then.
    lock.unlock();
    walker.reset();
    automation.reset();
  }

  // On the automation thread: the first control that matches the query handed to act,
  // which says what went wrong; "control not found" when none matches.
  Outcome with_control(const ControlQuery& q, const std::function<Outcome(win::uia::IUIAutomationElement*)>& act) {
    Outcome result;
    run([&] {
      Element e = search(q);
      result = e ? act(e.get()) : Outcome::failure("control not found");
    });
    return result;
  }

  // Depth first below the desktop root; depth 1 is the top-level windows.
  Element search(const ControlQuery& q) {
    // Without a desktop root the result is empty, which callers see as "not found" and not as an
    // error.
    Element root;
    if (FAILED(automation->GetRootElement(root.put())) || !root) return {};
    return search_below(root.get(), q, 1);
  }

  // Tests a control before its children and its children before its next sibling, so a match deep
  // in the first window wins over the second window itself. With max_depth 1 only top-level
  // windows are tested; with 0 nothing is.
  Element search_below(win::uia::IUIAutomationElement* parent, const ControlQuery& q, int depth) {
    if (depth > q.max_depth) return {};
    Element child;
    if (FAILED(walker->GetFirstChildElement(parent, child.put()))) return {};
    while (child) {
      if (matches(child.get(), q)) return child;
      if (Element found = search_below(child.get(), q, depth + 1)) return found;
      // The sibling goes into its own pointer because put() releases what it holds, and child must
      // stay alive while it is the argument of the call. After the last sibling next is null and
      // the loop ends.
      Element next;
      if (FAILED(walker->GetNextSiblingElement(child.get(), next.put()))) break;
      child = std::move(next);
    }
    return {};
  }

  // The first control that matches one of the queries, in their order, waiting for it.
  Result<std::optional<Control>> find_waiting(const std::vector<ControlQuery>& queries, double wait_seconds) {
    // Negative and NaN waits become 0, and the upper limit keeps the deadline within a sensible
    // range.
    const auto deadline = clock::now() + std::chrono::duration<double>(std::max(0.0, std::min(wait_seconds, 1e6)));
    for (;;) {
      std::optional<Control> found;
      run([&] {
        // Each query walks the whole tree before the next one starts, so a deep match of the first
        // query beats a shallow match of the second.
        for (const auto& q : queries)
          if (Element e = search(q)) {
            found = describe(e.get());
            return;
          }
      });
      // Checked after the search, so a wait of 0 still searches once. If searches took no time, a
      // wait of 0.25 s would search at 0, 0.1, 0.2 and 0.3 s. A running search is not cut short by
      // the deadline.
      if (found || clock::now() >= deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

Accessibility& Accessibility::shared() {
  static Accessibility instance;
  return instance;
}

Accessibility::Accessibility() : impl_(new Impl) {
  // Impl is complete before the thread starts, since loop() uses its members at once.
  impl_->worker = std::thread([this] { impl_->loop(); });
  // Wait for the worker's start-up, so available() answers at once.
  impl_->run([] {});
}

Accessibility::~Accessibility() {
  {
    // Set under the mutex so that the worker cannot check quit, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(impl_->mutex);
    impl_->quit = true;
  }
  impl_->cv.notify_all();
  // The worker uses Impl until loop() returns, so the join has to come before the delete.
  if (impl_->worker.joinable()) impl_->worker.join();
  delete impl_;
}

bool Accessibility::available() { return impl_->ok; }
std::string Accessibility::reason() { return impl_->reason; }

void Accessibility::set_call_timeout(double seconds) {
  std::lock_guard call(impl_->call_mutex);
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // values.
  if (!impl_->ok || !(seconds > 0)) return;
  // The cap of one hour gives 3,600,000 ms, which fits a DWORD; 1.5 s gives 1500.
  const auto ms = static_cast<DWORD>(std::min(seconds, 3600.0) * 1000);
  impl_->run([&] {
    win::ComPtr<win::uia::IUIAutomation2> a2;
    // The time-outs belong to the newer IUIAutomation2 interface. Where it is not offered, the
    // call changes nothing and reports nothing.
    if (SUCCEEDED(impl_->automation->QueryInterface(win::uia::kIidIUIAutomation2, a2.put_void())) && a2) {
      a2->put_ConnectionTimeout(ms);
      a2->put_TransactionTimeout(ms);
    }
  });
}

// As on the other systems, the text may also be the control's name.
Result<std::optional<Control>> Accessibility::find_by_id(std::string_view id, double wait_seconds) {
  ControlQuery by_id, by_name;
  by_id.automation_id = std::string(id);
  by_name.name = std::string(id);
  std::lock_guard call(impl_->call_mutex);
  if (!impl_->ok) return Result<std::optional<Control>>::failure(impl_->reason);
  return impl_->find_waiting({by_id, by_name}, wait_seconds);
}

Result<std::optional<Control>> Accessibility::find_by_name(std::string_view name, double wait_seconds) {
  ControlQuery q;
  q.name = std::string(name);
  // Takes no lock itself: find() locks call_mutex, and a std::mutex cannot be locked twice by one
  // thread.
  return find(q, wait_seconds);
}

Result<std::optional<Control>> Accessibility::find(const ControlQuery& query, double wait_seconds) {
  std::lock_guard call(impl_->call_mutex);
  if (!impl_->ok) return Result<std::optional<Control>>::failure(impl_->reason);
  return impl_->find_waiting({query}, wait_seconds);
}

Outcome Accessibility::set_text(const ControlQuery& query, std::string_view text) {
  std::lock_guard call(impl_->call_mutex);
  if (!impl_->ok) return Outcome::failure(impl_->reason);
  return impl_->with_control(query, [&](win::uia::IUIAutomationElement* e) {
    win::ComPtr<win::uia::IUIAutomationValuePattern> value;
    if (FAILED(e->GetCurrentPatternAs(win::uia::kValuePatternId, win::uia::kIidValuePattern, value.put_void())) || !value)
      return Outcome::failure("the control does not take text (no value pattern)");
    BOOL read_only = FALSE;
    // If the read-only state cannot be read, the text is still tried and SetValue decides.
    if (SUCCEEDED(value->get_CurrentIsReadOnly(&read_only)) && read_only)
      return Outcome::failure("the control is read-only");
    BSTR b = ::SysAllocStringLen(nullptr, 0);
    const std::wstring w = win::wide(text);
    ::SysReAllocStringLen(&b, w.data(), static_cast<UINT>(w.size()));
    const HRESULT hr = value->SetValue(b);
    ::SysFreeString(b);
    if (FAILED(hr)) return Outcome::failure("the control refused the text: " + win::error_text(static_cast<DWORD>(hr)));
    return Outcome{};
  });
}

Outcome Accessibility::focus(const ControlQuery& query) {
  std::lock_guard call(impl_->call_mutex);
  if (!impl_->ok) return Outcome::failure(impl_->reason);
  return impl_->with_control(query, [](win::uia::IUIAutomationElement* e) {
    const HRESULT hr = e->SetFocus();
    if (FAILED(hr)) return Outcome::failure("the control refused the focus: " + win::error_text(static_cast<DWORD>(hr)));
    return Outcome{};
  });
}

Result<std::optional<Control>> Accessibility::control_at(Point p) {
  std::lock_guard call(impl_->call_mutex);
  if (!impl_->ok) return Result<std::optional<Control>>::failure(impl_->reason);
  std::optional<Control> found;
  impl_->run([&] {
    Element e;
    if (SUCCEEDED(impl_->automation->ElementFromPoint(POINT{p.x, p.y}, e.put())) && e) found = describe(e.get());
  });
  // A point without a control, or a failed lookup, is a successful result holding no control; an
  // error is returned only when UI Automation is unavailable.
  return found;
}

}  // namespace zelvo::platform
