/*
 * Picks the user's desktop folder by collecting candidate paths, ranking them and choosing one.
 * The candidates come from two registry values, the known-folder call, the profile and home
 * folders, and environment variables, added in order of preference. Ranking drops repeats and sets
 * aside whatever lies under the public profile. Existence is tested only in the final choice, so
 * the result can be a folder that is not there yet. Nothing is cached here: each call gathers the
 * candidates again.
 */
#include "platform/desktop_folder.hpp"

#include "platform/file_moves.hpp"
#include "platform/user.hpp"
#include "platform/windows/desktop_candidates.hpp"
#include "platform/windows/win_text.hpp"

#include <shlobj.h>

#include <algorithm>

namespace zelvo::platform {
namespace fs = std::filesystem;

namespace win {
namespace {

// Asks for the size first, then for the data. RRF_NOEXPAND leaves %NAME% parts untouched, so that
// expanded() resolves them later.
std::wstring registry_text(HKEY root, const wchar_t* key, const wchar_t* value) {
  DWORD size = 0;
  if (::RegGetValueW(root, key, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr,
                     &size) != ERROR_SUCCESS || size == 0)
    return {};
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(root, key, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, out.data(),
                     &size) != ERROR_SUCCESS)
    return {};
  // The size counts the terminating null, so the text is cut at the first one: C:\D arrives as
  // five units and ends as four.
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

std::wstring trimmed(std::wstring s) {
  const auto first = s.find_first_not_of(L" \t\r\n");
  if (first == std::wstring::npos) return {};
  s.erase(0, first);
  s.erase(s.find_last_not_of(L" \t\r\n") + 1);
  return s;
}

// Environment variables and a leading "~" expanded.
fs::path expanded(const std::wstring& raw) {
  std::wstring s = expand_env(trimmed(raw));
  // The tilde counts only alone or before a slash: ~\Desk becomes the home folder plus \Desk,
  // while ~x stays as it is.
  if (s == L"~" || s.rfind(L"~\\", 0) == 0 || s.rfind(L"~/", 0) == 0) s = home_dir().native() + s.substr(1);
  return s;
}

std::wstring key_of(const fs::path& p) {
  std::wstring k = p.lexically_normal().native();
  std::replace(k.begin(), k.end(), L'/', L'\\');
  while (k.size() > 3 && k.back() == L'\\') k.pop_back();
  ::CharUpperBuffW(k.data(), static_cast<DWORD>(k.size()));
  return k;
}

bool is_folder(const fs::path& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

DesktopCandidates rank_candidates(const std::vector<fs::path>& paths, const fs::path& public_dir) {
  DesktopCandidates out;
  std::vector<std::wstring> seen;
  for (const auto& raw : paths) {
    if (raw.empty()) continue;
    std::error_code ec;
    fs::path p = fs::absolute(raw, ec).lexically_normal();
    if (ec) continue;
    const std::wstring k = key_of(p);
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    (!public_dir.empty() && path_is_inside(p, public_dir) ? out.second : out.first).push_back(p);
  }
  return out;
}

fs::path choose_desktop(const DesktopCandidates& c) {
  for (const auto* rank : {&c.first, &c.second}) {
    for (const auto& p : *rank)
      if (is_folder(p)) return p;
    // Returning here keeps a missing desktop of the user's own ahead of an existing public one.
    if (!rank->empty()) return rank->front();
  }
  return {};
}

DesktopCandidates desktop_candidates() {
  std::vector<fs::path> paths;
  for (const wchar_t* key : {L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                             L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"}) {
    const std::wstring v = trimmed(registry_text(HKEY_CURRENT_USER, key, L"Desktop"));
    if (!v.empty()) paths.push_back(expanded(v));
  }
  PWSTR known = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, nullptr, &known)) && known)
    paths.emplace_back(known);
  // The shell's buffer has to be freed by the caller, whether the call succeeded or not; the path
  // above has already copied it.
  if (known) ::CoTaskMemFree(known);

  std::wstring profile = env(L"USERPROFILE");
  const fs::path home = home_dir();
  // When USERPROFILE is empty this equals home, and the doubled entries below fall out in
  // rank_candidates.
  const fs::path user = profile.empty() ? home : fs::path(profile);
  paths.push_back(user / L"Desktop");
  paths.push_back(user / L"OneDrive" / L"Desktop");
  paths.push_back(home / L"Desktop");
  paths.push_back(home / L"OneDrive" / L"Desktop");
  if (std::wstring one = trimmed(env(L"OneDrive")); !one.empty()) paths.push_back(expanded(one) / L"Desktop");
  std::wstring pub = trimmed(env(L"PUBLIC"));
  const fs::path public_dir = pub.empty() ? fs::path(L"C:\\Users\\Public") : expanded(pub);
  paths.push_back(public_dir / L"Desktop");
  return rank_candidates(paths, public_dir);
}

}  // namespace win

fs::path user_desktop_dir() { return win::choose_desktop(win::desktop_candidates()); }

}  // namespace zelvo::platform
