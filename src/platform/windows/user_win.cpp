/*
 * Answers where the user's home and the program's directory are, and who runs the process with
 * what rights. The queries keep no state between calls.
 */
#include "platform/user.hpp"

#include "platform/windows/win_security.hpp"
#include "platform/windows/win_text.hpp"

#include <shlobj.h>

#include <vector>

namespace zelvo::platform {

namespace fs = std::filesystem;

fs::path home_dir() {
  if (std::wstring p = win::env(L"USERPROFILE"); !p.empty()) return p;
  PWSTR known = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known) {
    fs::path p = known;
    ::CoTaskMemFree(known);
    return p;
  }
  // The shell's buffer is to be freed by the caller even when the call fails.
  if (known) ::CoTaskMemFree(known);
  // The two parts join as plain text: "C:" and "\Users\ann" give "C:\Users\ann".
  if (std::wstring drive = win::env(L"HOMEDRIVE"), path = win::env(L"HOMEPATH"); !path.empty())
    return drive + path;
  return fs::current_path();
}

// Administrator rights: an elevated token (with UAC), or membership of Administrators.
bool effective_user_is_root() {
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    win::Handle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated)
      return true;
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                  0, &admins))
    return false;
  BOOL member = FALSE;
  // A null token means the caller's own. Under UAC an unelevated administrator holds the group as
  // deny-only, which does not count as membership.
  const bool ok = ::CheckTokenMembership(nullptr, admins, &member) && member;
  ::FreeSid(admins);
  return ok;
}

std::string effective_user_id() { return win::utf8(win::current_user_sid()); }

fs::path program_dir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A truncated path returns n equal to the buffer size, so only a smaller n is complete;
    // otherwise the buffer doubles, 260 to 520 and so on.
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n)).parent_path();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zelvo::platform
