// Windows: the secret goes to the Credential Manager (CredWriteW, a generic credential of
// this user) and the stored text keeps only a reference; without it (use_secret_service
// false, or the Credential Manager refuses) the secret is encrypted for this user with
// DPAPI (CryptProtectData) and kept in the text.
#include "platform/secret_store.hpp"
#include "core/digest.hpp"

#include "platform/windows/win_text.hpp"

#include <dpapi.h>
#include <wincred.h>
#include <wincrypt.h>

#include <vector>

namespace zelvo::platform {
namespace fs = std::filesystem;
namespace {

// The prefixes tell unprotect which form a stored text has, so a changed prefix makes texts saved
// earlier unreadable. The DPAPI one is also part of the encryption, through entropy().
constexpr std::string_view kCredentialPrefix = "zelvo-secret:v1:cred:";
constexpr std::string_view kDpapiPrefix = "zelvo-secret:v1:dpapi:";
constexpr std::wstring_view kTargetPrefix = L"Zelvo Pro/secret/";

// 16 random bytes make 32 hex digits, the length valid_id asks for. CRYPT_VERIFYCONTEXT asks for a
// provider without a stored key container, since only random numbers are needed.
std::string random_id() {
  unsigned char b[16];
  HCRYPTPROV prov = 0;
  const bool ok = ::CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT) &&
                  ::CryptGenRandom(prov, sizeof b, b);
  if (prov) ::CryptReleaseContext(prov, 0);
  if (!ok) throw SecretError("无法生成随机数");
  return digest::hex(b, sizeof b);
}

// The id comes back from stored text, so its form is checked before it becomes part of a
// credential name.
bool valid_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::wstring target_of(std::string_view id) { return std::wstring(kTargetPrefix) + win::wide(id); }

// False is no error for the caller: protect then falls back to DPAPI.
bool credential_store(const std::string& id, const std::string& text) {
  std::wstring target = target_of(id);
  std::wstring user = L"zelvo";
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.CredentialBlobSize = static_cast<DWORD>(text.size());
  c.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(text.data()));
  // The credential outlasts the logon session but stays on this computer, so a stored reference
  // copied to another one finds nothing there.
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  c.UserName = user.data();
  return ::CredWriteW(&c, 0);
}

std::string credential_lookup(std::string_view id) {
  PCREDENTIALW c = nullptr;
  if (!::CredReadW(target_of(id).c_str(), CRED_TYPE_GENERIC, 0, &c)) {
    if (::GetLastError() == ERROR_NOT_FOUND)
      throw SecretError("凭据管理器中找不到已保存的密码，请重新保存数据库密码");
    throw SecretError("无法从凭据管理器读取已保存的密码: " + win::last_error_text());
  }
  // The blob has a length and no terminating null. After the copy the system's buffer is wiped
  // before it is freed, so the secret does not linger there.
  std::string out(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
  ::SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
  ::CredFree(c);
  return out;
}

std::string base64(const std::vector<unsigned char>& data) {
  // The first call counts the terminating null, the second does not: 3 bytes give n = 5, then 4
  // characters. The resize cuts the string to the second count.
  DWORD n = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!::CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()), flags, nullptr, &n)) throw SecretError("加密失败");
  std::string out(n, '\0');
  if (!::CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()), flags, out.data(), &n)) throw SecretError("加密失败");
  out.resize(n);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// False for empty or malformed text; the first call only measures.
bool unbase64(std::string_view text, std::vector<unsigned char>& out) {
  DWORD n = 0;
  if (text.empty() || !::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                              nullptr, &n, nullptr, nullptr))
    return false;
  out.resize(n);
  return ::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &n,
                                nullptr, nullptr) != FALSE;
}

// The marker text is bound to the blob as DPAPI's extra entropy, as the key file's form
// binds it as associated data.
DATA_BLOB entropy() {
  // The blob points into the constant itself, so there is nothing to free. Protecting and
  // unprotecting must use the same bytes, or decryption fails.
  return DATA_BLOB{static_cast<DWORD>(kDpapiPrefix.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(kDpapiPrefix.data()))};
}

std::string dpapi_protect(const std::string& text) {
  DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB extra = entropy();
  DATA_BLOB out{};
  // With UI forbidden the call fails where it would otherwise show a prompt.
  if (!::CryptProtectData(&in, L"Zelvo Pro", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    throw SecretError("加密失败: " + win::last_error_text());
  std::vector<unsigned char> blob(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  return std::string(kDpapiPrefix) + base64(blob);
}

// Expects the text after the prefix, which unprotect has already cut off.
std::string dpapi_unprotect(std::string_view body) {
  std::vector<unsigned char> blob;
  if (!unbase64(body, blob)) throw SecretError("已保存的密码已损坏，无法解密");
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB extra = entropy();
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    throw SecretError("已保存的密码无法解密（已损坏，或由其他用户或其他电脑保存）");
  std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return text;
}

}  // namespace

fs::path default_secret_dir() {
  const std::wstring appdata = win::env(L"APPDATA");
  if (!appdata.empty()) return fs::path(appdata) / L"zelvo";
  return fs::path(win::env(L"USERPROFILE")) / L"AppData" / L"Roaming" / L"zelvo";
}

// Windows keeps no key file (DPAPI holds the key); the path is only named for messages.
fs::path secret_key_path(const SecretOptions& options) {
  return (options.key_dir.empty() ? default_secret_dir() : options.key_dir) / L"secret.key";
}

// substr shortens itself to the text's length, so a text shorter than the marker is simply not
// protected.
bool is_protected(std::string_view stored) { return stored.substr(0, kSecretMarker.size()) == kSecretMarker; }

// Each save under the Credential Manager gets a new id, so the earlier credential stays until
// forget is called with the earlier text. The caller must keep the returned text: it is the only
// way back to the secret.
std::string protect(const std::string& text, const SecretOptions& options) {
  if (options.use_secret_service) {
    const std::string id = random_id();
    if (credential_store(id, text)) return std::string(kCredentialPrefix) + id;
  }
  return dpapi_protect(text);
}

std::string unprotect(const std::string& stored, const SecretOptions&) {
  const std::string_view s = stored;
  // Text without the marker is taken as plain and returned unchanged.
  if (!is_protected(s)) return stored;
  if (s.substr(0, kDpapiPrefix.size()) == kDpapiPrefix) return dpapi_unprotect(s.substr(kDpapiPrefix.size()));
  if (s.substr(0, kCredentialPrefix.size()) == kCredentialPrefix) {
    const std::string_view id = s.substr(kCredentialPrefix.size());
    if (!valid_id(id)) throw SecretError("已保存的密码已损坏，无法读取");
    return credential_lookup(id);
  }
  throw SecretError("已保存的密码格式无法识别（可能由其他系统或更新版本的程序保存）");
}

// Only the credential form leaves something outside the text, so other forms need no work. The
// result of the deletion is ignored, so forgetting a credential that is already gone raises no
// error.
void forget(const std::string& stored, const SecretOptions&) {
  const std::string_view s = stored;
  if (s.substr(0, kCredentialPrefix.size()) != kCredentialPrefix) return;
  const std::string_view id = s.substr(kCredentialPrefix.size());
  if (valid_id(id)) ::CredDeleteW(target_of(id).c_str(), CRED_TYPE_GENERIC, 0);
}

}  // namespace zelvo::platform
