/*
 * Converts text between UTF-8 and UTF-16, and wraps system messages and environment lookups. The
 * conversions and lookups call Windows twice, first for the size and then for the data.
 */
#include "platform/windows/win_text.hpp"

#include <vector>

namespace zelvo::platform::win {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The explicit length means no terminator is counted: the two bytes of "é" give n = 1. Empty
  // input has returned already, since Windows rejects a length of 0.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string path_utf8(const std::filesystem::path& p) { return utf8(std::wstring_view(p.native())); }

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  // Inserts such as %1 stay as they are, because no arguments are supplied for them. Windows
  // allocates the buffer, hence the LocalFree below.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return "system error " + std::to_string(code);
  return utf8(text);
}

std::string last_error_text() { return error_text(::GetLastError()); }

std::wstring env(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, out.data(), n);
  // The first call counts the terminator, the second does not: "abc" gives n = 4 and got = 3. If
  // the variable grew in between, got is not below n and the result is empty.
  out.resize(got < n ? got : 0);
  return out;
}

std::wstring expand_env(const std::wstring& text) {
  if (text.find(L'%') == std::wstring::npos) return text;
  const DWORD n = ::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (n == 0) return text;
  std::vector<wchar_t> buf(n);
  if (::ExpandEnvironmentStringsW(text.c_str(), buf.data(), n) == 0) return text;
  // Building the string from the pointer stops at the terminator, which n includes.
  return buf.data();
}

}  // namespace zelvo::platform::win
