/*
 * Builds access lists that admit only the current user, and checks who owns an open object. Both
 * start from the user SID in the process token: as text it goes into an SDDL string that Windows
 * turns into a descriptor, and in binary form it is compared with an owner.
 */
#include "platform/windows/win_security.hpp"

#include "platform/windows/win_text.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace zelvo::platform::win {
namespace {

// The buffer holds a TOKEN_USER followed by the SID it points to. Moving the vector keeps that
// pointer good; a copy would still point into the original buffer.
std::vector<unsigned char> token_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  return buf;
}

// "D:P(A;OICI;FA;;;SID)": protected, full access for the user, inherited by children.
std::wstring owner_only_sddl() {
  const std::wstring sid = current_user_sid();
  if (sid.empty()) return {};
  return L"D:P(A;OICI;FA;;;" + sid + L")";
}

}  // namespace

std::wstring current_user_sid() {
  auto buf = token_user();
  if (buf.empty()) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

OwnerOnly::OwnerOnly() {
  const std::wstring sddl = owner_only_sddl();
  if (sddl.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                              &descriptor_, nullptr)) {
    // A null descriptor is what ok() tests and what keeps the destructor from freeing anything.
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
  if (descriptor_) ::LocalFree(descriptor_);
}

std::string make_owner_only(HANDLE object) {
  OwnerOnly sd;
  if (!sd.ok()) return "cannot build an owner-only access list: " + last_error_text();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.attributes()->lpSecurityDescriptor, &present, &dacl, &defaulted))
    return last_error_text();
  // The dacl pointer lies inside sd, which must therefore outlive this call. A bare list carries
  // no protected flag, so PROTECTED_DACL_SECURITY_INFORMATION is needed to shut out inherited
  // entries. The error comes back as the result, not through GetLastError.
  const DWORD rc = ::SetSecurityInfo(object, SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr);
  return rc == ERROR_SUCCESS ? std::string() : error_text(rc);
}

bool owned_by_current_user(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &sd) != ERROR_SUCCESS)
    return false;
  bool mine = false;
  auto user = token_user();
  if (owner && !user.empty()) mine = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  // The owner may be a group. Only groups enabled in the token count, and owner points into sd, so
  // sd is freed last.
  if (owner && !mine) {
    BOOL member = FALSE;
    mine = ::CheckTokenMembership(nullptr, owner, &member) && member;
  }
  ::LocalFree(sd);
  return mine;
}

}  // namespace zelvo::platform::win
