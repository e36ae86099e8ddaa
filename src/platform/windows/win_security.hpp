#pragma once
// Owner-only access on Windows: a protected DACL that grants full access to the current
// user alone (nothing inherited from the folder), the Windows form of mode 0600 / 0700.
#include <windows.h>

#include <filesystem>
#include <string>

namespace zelvo::platform::win {

// The current user's SID as text ("S-1-5-21-…"); empty when the token cannot be read.
std::wstring current_user_sid();

// Security attributes for CreateFileW / CreateDirectoryW that give the new object the
// owner-only DACL. ok() is false when the descriptor could not be built.
class OwnerOnly {
 public:
  OwnerOnly();
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  bool ok() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return ok() ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Replaces the DACL of the open object (opened with WRITE_DAC) by the owner-only one; the
// error text, or empty on success.
std::string make_owner_only(HANDLE object);

// True when the open object's owner is the current user or a group the current token
// belongs to (an elevated administrator's files belong to Administrators).
bool owned_by_current_user(HANDLE object);

}  // namespace zelvo::platform::win
