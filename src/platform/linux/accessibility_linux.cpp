// Linux: Accessibility over the AT-SPI module, loaded with the first lookup.
#include "platform/accessibility.hpp"

#include "platform/linux/accessibility_backend.hpp"
#include "platform/shared_module.hpp"

#include <memory>
#include <mutex>

namespace zelvo::platform {

// The mutex guards the one-time load and the timeout kept for it; calls on the backend itself run
// outside the lock. The first get() settles backend and error and nothing changes them later, so a
// caller may read error once get() has returned null.
struct Accessibility::Impl {
  std::mutex mutex;
  bool tried = false;
  std::unique_ptr<AccessibilityBackend> backend;
  std::string error;              // why the module could not be loaded
  double call_timeout = 0;        // > 0: set before the module was loaded

  AccessibilityBackend* get() {
    std::lock_guard lock(mutex);
    if (tried) return backend.get();
    // Set before the load is tried, so a failure is final: later calls get null and the same error
    // at once, with no second attempt at loading.
    tried = true;
    auto entry = module_symbol(kAccessibilityModule, kAccessibilityEntry);
    if (!entry) {
      error = "no accessibility: " + entry.error();
      return nullptr;
    }
    backend.reset(reinterpret_cast<CreateAccessibility>(entry.value())());
    if (!backend) {
      error = "no accessibility: the AT-SPI module gave no backend";
      return nullptr;
    }
    if (call_timeout > 0) backend->set_call_timeout(call_timeout);
    return backend.get();
  }
};

Accessibility& Accessibility::shared() {
  static Accessibility instance;
  return instance;
}

Accessibility::Accessibility() : impl_(new Impl) {}
// The shared facility lives until the process ends; libatspi keeps global state anyway.
Accessibility::~Accessibility() { delete impl_; }

// Asking this loads the module if nothing has done so yet; a module that cannot be loaded counts
// as unavailable.
bool Accessibility::available() {
  AccessibilityBackend* b = impl_->get();
  return b && b->available();
}

std::string Accessibility::reason() {
  AccessibilityBackend* b = impl_->get();
  return b ? b->reason() : impl_->error;
}

void Accessibility::set_call_timeout(double seconds) {
  // Kept for the first lookup, which loads the module: setting it loads nothing.
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->tried) {
      // get() takes 0 as "not set", so zero or a negative value is stored as 0.1: a -1 given
      // before the first lookup reaches the backend as 0.1.
      impl_->call_timeout = seconds > 0 ? seconds : 0.1;
      return;
    }
  }
  // The block above has released the lock, which get() takes again; holding it here would
  // deadlock. The load has already been tried, so the value goes on unchanged or, without a
  // backend, is dropped.
  if (AccessibilityBackend* b = impl_->get()) b->set_call_timeout(seconds);
}

Result<std::optional<Control>> Accessibility::find_by_id(std::string_view id, double wait_seconds) {
  if (id.empty()) return std::optional<Control>();
  return find(ControlQuery{.automation_id = std::string(id)}, wait_seconds);
}

Result<std::optional<Control>> Accessibility::find_by_name(std::string_view name, double wait_seconds) {
  if (name.empty()) return std::optional<Control>();
  return find(ControlQuery{.name = std::string(name)}, wait_seconds);
}

Result<std::optional<Control>> Accessibility::find(const ControlQuery& query, double wait_seconds) {
  // With no name, no id and any kind there is nothing to match on: the answer is a successful "not
  // found", given before the module is loaded.
  if (query.name.empty() && query.automation_id.empty() && query.kind == ControlKind::any)
    return std::optional<Control>();
  AccessibilityBackend* b = impl_->get();
  if (!b) return Result<std::optional<Control>>::failure(impl_->error);
  return b->find(query, wait_seconds);
}

Outcome Accessibility::set_text(const ControlQuery& query, std::string_view text) {
  AccessibilityBackend* b = impl_->get();
  return b ? b->set_text(query, text) : Outcome::failure(impl_->error);
}

Outcome Accessibility::focus(const ControlQuery& query) {
  AccessibilityBackend* b = impl_->get();
  return b ? b->focus(query) : Outcome::failure(impl_->error);
}

Result<std::optional<Control>> Accessibility::control_at(Point p) {
  AccessibilityBackend* b = impl_->get();
  if (!b) return Result<std::optional<Control>>::failure(impl_->error);
  return b->control_at(p);
}

}  // namespace zelvo::platform
