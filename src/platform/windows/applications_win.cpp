// Finding installed programs on Windows: an existing path, else the launch aliases and then
// PATH, the App Paths registry keys (current user, then machine; 64- and 32-bit views) and
// the known install locations of the common browsers.
#include "platform/applications.hpp"

#include "core/text.hpp"
#include "platform/process.hpp"
#include "platform/user.hpp"
#include "platform/windows/win_text.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

namespace zelvo::platform {
namespace fs = std::filesystem;
namespace {

// Asks for the size first, then for the data. A missing key and an empty value both give an empty
// text. Variables stay unexpanded here because expanded() replaces them later.
std::wstring registry_default(HKEY root, const std::wstring& key) {
  DWORD size = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  if (::RegGetValueW(root, key.c_str(), nullptr, flags, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0)
    return {};
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(root, key.c_str(), nullptr, flags, nullptr, out.data(), &size) != ERROR_SUCCESS) return {};
  // The size counts bytes including the terminator: C:\a.exe needs 18 bytes, which gives 9
  // characters, cut here to 8.
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

std::wstring trim_quotes(std::wstring s) {
  const auto first = s.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return {};
  s = s.substr(first, s.find_last_not_of(L" \t") - first + 1);
  // Removes one surrounding pair only; blanks inside the quotes stay. A lone quote is too short to
  // be a pair and is kept.
  if (s.size() >= 2 && s.front() == L'"' && s.back() == L'"') s = s.substr(1, s.size() - 2);
  return s;
}

// Trimmed, environment variables and a leading "~" expanded.
std::wstring expanded(const std::wstring& raw) {
  std::wstring s = win::expand_env(trim_quotes(raw));
  // Done after variable expansion, so a "~" that comes from a variable works too. Only "~" alone
  // or before a slash is replaced; "~name" stays as it is.
  if (s == L"~" || s.rfind(L"~\\", 0) == 0 || s.rfind(L"~/", 0) == 0) s = home_dir().native() + s.substr(1);
  return s;
}

// A path whose attributes cannot be read counts as no file, just like a folder.
bool is_file(const fs::path& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring lower(std::wstring s) {
  ::CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// Keys must be lower case, because the name is lowered before the lookup.
const std::map<std::wstring, std::wstring>& aliases() {
  static const std::map<std::wstring, std::wstring> table = {
      {L"chrome", L"chrome.exe"},       {L"google-chrome", L"chrome.exe"},   {L"googlechrome", L"chrome.exe"},
      {L"google chrome", L"chrome.exe"}, {L"edge", L"msedge.exe"},           {L"microsoft-edge", L"msedge.exe"},
      {L"microsoft edge", L"msedge.exe"}, {L"brave", L"brave.exe"},          {L"firefox", L"firefox.exe"},
      {L"notepad", L"notepad.exe"},     {L"calc", L"calc.exe"},             {L"calculator", L"calc.exe"},
      {L"explorer", L"explorer.exe"},   {L"cmd", L"cmd.exe"},               {L"powershell", L"powershell.exe"},
  };
  return table;
}

std::vector<fs::path> install_locations(const std::wstring& exe) {
  std::wstring pf = win::env(L"ProgramFiles"), pf86 = win::env(L"ProgramFiles(x86)"), lad = win::env(L"LOCALAPPDATA");
  if (pf.empty()) pf = L"C:\\Program Files";
  if (pf86.empty()) pf86 = L"C:\\Program Files (x86)";
  // The order is the order of preference: the two machine-wide folders first, then the user's own.
  // A program without a known tail gets no locations at all.
  std::vector<std::wstring> roots = {pf, pf86};
  if (!lad.empty()) roots.push_back(lad);
  std::wstring tail;
  const std::wstring e = lower(exe);
  if (e == L"chrome.exe") tail = L"Google\\Chrome\\Application\\chrome.exe";
  else if (e == L"msedge.exe") tail = L"Microsoft\\Edge\\Application\\msedge.exe";
  else if (e == L"brave.exe") tail = L"BraveSoftware\\Brave-Browser\\Application\\brave.exe";
  else if (e == L"firefox.exe") {
    tail = L"Mozilla Firefox\\firefox.exe";
    roots.resize(2);  // Firefox does not install per user
  }
  std::vector<fs::path> out;
  if (!tail.empty())
    for (const auto& r : roots) out.push_back(fs::path(r) / tail);
  return out;
}

}  // namespace

std::optional<AppCommand> resolve_application(const std::string& raw) {
  std::wstring name = expanded(win::wide(raw));
  if (name.empty()) return std::nullopt;
  auto found = [](const fs::path& p) {
    std::error_code ec;
    // Made absolute so that the command does not depend on a later change of the working folder.
    const fs::path abs = fs::absolute(p, ec).lexically_normal();
    return AppCommand{{win::path_utf8(abs)}, win::path_utf8(abs.filename())};
  };
  // An existing file wins over an alias, so a file called "chrome" in the working folder is taken
  // before the browser.
  if (is_file(name)) return found(name);

  if (auto it = aliases().find(lower(name)); it != aliases().end()) name = it->second;
  // Adds the extension to bare names only: "tool" becomes "tool.exe" and "app.v2" becomes
  // "app.v2.exe", while a name with a slash stays unchanged. The length test comes first because
  // substr would otherwise start before the text.
  if (lower(name).size() < 4 || lower(name).substr(lower(name).size() - 4) != L".exe")
    if (name.find_first_of(L"\\/") == std::wstring::npos) name += L".exe";

  std::vector<fs::path> candidates;
  if (std::string on_path = find_program(win::utf8(name)); !on_path.empty()) candidates.emplace_back(win::wide(on_path));
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    for (const wchar_t* base : {L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\",
                                L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\"}) {
      // App Paths keys are named after the program file, so any folder in the name is dropped. The
      // stored value may have quotes or variables, which expanded() resolves.
      const std::wstring v = expanded(registry_default(root, base + fs::path(name).filename().native()));
      if (!v.empty()) candidates.emplace_back(v);
    }
  for (auto& p : install_locations(fs::path(name).filename().native())) candidates.push_back(std::move(p));

  // Candidates are tried in the order they were added, and the first existing file wins. The same
  // path from two sources, even in different case, is tested once.
  std::vector<std::wstring> seen;
  for (const auto& c : candidates) {
    std::error_code ec;
    const std::wstring key = lower(fs::absolute(c, ec).lexically_normal().native());
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (is_file(c)) return found(c);
  }
  return std::nullopt;
}

}  // namespace zelvo::platform
