#pragma once
// The desktop folder's candidates and their ranking on Windows, apart so that tests can
// give their own candidates.
#include <filesystem>
#include <vector>

namespace zelvo::platform::win {

struct DesktopCandidates {
  std::vector<std::filesystem::path> first;   // the user's own desktops, in order
  std::vector<std::filesystem::path> second;  // under the public profile folder
};

// The shell's folders (User Shell Folders, then Shell Folders, then the known folder),
// then Desktop under the profile, OneDrive and the home folder, then the public desktop.
// Empty ones are dropped, the rest made absolute, duplicates (ignoring case) dropped.
DesktopCandidates desktop_candidates();

// The first existing folder of the first rank, else its first candidate, else the first
// existing folder of the second rank, else its first candidate; empty when there is none.
std::filesystem::path choose_desktop(const DesktopCandidates& c);

// Sorts paths into the two ranks: those under public_dir go to the second.
DesktopCandidates rank_candidates(const std::vector<std::filesystem::path>& paths,
                                  const std::filesystem::path& public_dir);

}  // namespace zelvo::platform::win
