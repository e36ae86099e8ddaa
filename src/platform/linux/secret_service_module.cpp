// The module zelvo_secret_service: the Secret Service through libsecret.
#include "platform/linux/secret_service.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelvo::platform {
namespace {

const SecretSchema* schema() {
  // The null name ends the attribute list. Store, lookup and clear all find an entry by
  // "zelvo-id", so renaming it would orphan the entries already stored.
  static const SecretSchema s = {
      "com.zelvo.Pro.Secret", SECRET_SCHEMA_NONE, {{"zelvo-id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Runs a libsecret call with a cancellable that is cancelled after the time-out.
template <class F>
auto with_timeout(int timeout_ms, F&& call) {
  // The libsecret call runs on the caller's thread while a second thread waits for done or the
  // time-out. Cancelling makes the call return early with an error.
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done; })) {
      g_cancellable_cancel(cancellable);
    }
  });
  auto result = call(cancellable);
  {
    // done is set under the mutex so the watchdog cannot miss it between its test and its wait.
    // The join must precede the unref, since the watchdog may still be using the cancellable.
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

class LibsecretService : public SecretService {
 public:
  // The error text is dropped; the caller learns only whether the entry was stored, and a time-out
  // gives false.
  bool store(const std::string& id, const std::string& label, const std::string& text, int timeout_ms) override {
    return with_timeout(timeout_ms, [&](GCancellable* c) {
      GError* error = nullptr;
      const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                         text.c_str(), c, &error, "zelvo-id", id.c_str(), nullptr);
      if (error) g_error_free(error);
      return stored == TRUE;
    });
  }

  // A null value alone does not mean a missing entry, as errors and time-outs give null too, so
  // error is tested first. out is written only when found.
  Lookup lookup(const std::string& id, int timeout_ms, std::string& out) override {
    GError* error = nullptr;
    gchar* value = with_timeout(timeout_ms, [&](GCancellable* c) {
      return secret_password_lookup_sync(schema(), c, &error, "zelvo-id", id.c_str(), nullptr);
    });
    if (error) {
      g_error_free(error);
      if (value) secret_password_free(value);
      return Lookup::failed;
    }
    if (!value) return Lookup::missing;
    out = value;
    secret_password_free(value);
    return Lookup::found;
  }

  void clear(const std::string& id, int timeout_ms) override {
    with_timeout(timeout_ms, [&](GCancellable* c) {
      GError* error = nullptr;
      const gboolean cleared = secret_password_clear_sync(schema(), c, &error, "zelvo-id", id.c_str(), nullptr);
      if (error) g_error_free(error);
      return cleared;
    });
  }
};

}  // namespace
}  // namespace zelvo::platform

// Has C linkage and default visibility so that it can be looked up by its plain name.
extern "C" __attribute__((visibility("default"))) zelvo::platform::SecretService* zelvo_secret_service_create() {
  return new zelvo::platform::LibsecretService();
}
