#pragma once
// Per-user protection of stored secrets (the database password).
//
// protect() returns a text that starts with a marker and can be stored in a settings
// file; unprotect() turns it back. A text without the marker is plain and reads back
// unchanged. On Linux the secret goes to the Secret Service (libsecret) when one answers
// within a short time-out, and the file keeps only a reference; otherwise it is
// encrypted with AES-256-GCM under a 256-bit key kept in a file only the user may read.
// On Windows the secret goes to the Credential Manager (a generic credential), else it is
// encrypted for the user with DPAPI; no key file is kept there.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelvo::platform {

// A protected value that cannot be turned back (damaged, foreign, key missing, service
// gone). The message never holds the secret.
class SecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SecretOptions {
  // Folder of the key file; empty = $XDG_CONFIG_HOME/zelvo, else ~/.config/zelvo.
  std::filesystem::path key_dir;
  bool use_secret_service = true;
  int service_timeout_ms = 2000;
};

inline constexpr std::string_view kSecretMarker = "zelvo-secret:";

bool is_protected(std::string_view stored);

// Throws SecretError when neither the Secret Service nor the key file can be used.
std::string protect(const std::string& text, const SecretOptions& options = {});
// Plain text passes through; a protected value is turned back or SecretError is thrown.
std::string unprotect(const std::string& stored, const SecretOptions& options = {});
// Removes what a protected value refers to in the Secret Service (nothing for other
// values). Never throws.
void forget(const std::string& stored, const SecretOptions& options = {});

std::filesystem::path default_secret_dir();
std::filesystem::path secret_key_path(const SecretOptions& options);

}  // namespace zelvo::platform
