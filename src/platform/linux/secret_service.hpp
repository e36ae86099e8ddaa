#pragma once
// The Secret Service side of the Linux secret store. It lives in the module
// zelvo_secret_service, loaded when a secret is first stored or read, so that libsecret and
// GIO are not loaded at start-up. Plain types only cross the module's boundary.
#include <string>

namespace zelvo::platform {

class SecretService {
 public:
  virtual ~SecretService() = default;
  // Each call gives up after `timeout_ms` (a keyring that does not answer, or waits for
  // an unlock prompt, never hangs the caller).
  virtual bool store(const std::string& id, const std::string& label, const std::string& text, int timeout_ms) = 0;
  enum class Lookup { found, missing, failed };
  virtual Lookup lookup(const std::string& id, int timeout_ms, std::string& value) = 0;
  virtual void clear(const std::string& id, int timeout_ms) = 0;
};

inline constexpr const char* kSecretServiceModule = "zelvo_secret_service";
inline constexpr const char* kSecretServiceEntry = "zelvo_secret_service_create";
// The module's entry: a new service client, owned by the caller.
using CreateSecretService = SecretService* (*)();

}  // namespace zelvo::platform
