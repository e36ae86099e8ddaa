/*
 * Turns the paths written in operator steps into absolute ones under the home folder, then creates
 * folders, moves entries and sorts the desktop with them. create_directory and move_path pass each
 * path text through expand_runtime_path, which substitutes aliases and variables first and checks
 * the finished path last. organize_desktop takes a ready folder instead, checks it itself, and
 * feeds the names from desktop_listing through classify_desktop_entry. Name clashes are settled by
 * dedupe_destination. Nothing is kept between calls; refusals and most failures leave as
 * std::runtime_error.
 */
#include "skills/computer_operator/operator_files.hpp"

#include "core/text.hpp"
#include "platform/desktop_folder.hpp"
#include "platform/file_moves.hpp"
#include "skills/computer_operator/operator_steps.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

namespace zelvo::skills {
namespace fs = std::filesystem;
namespace {

using text::lower;
using text::trim;

// The size test comes first, so a text shorter than the prefix is simply no match.
bool starts_with_nocase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == lower(prefix);
}

// Keys are tried in the order given, so the first one with text wins. Text made of blanks only
// still counts here, which is why move_path trims the result before testing it.
std::string first_text(const Json& step, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto t = text_of(step, k); !t.empty()) return t;
  return {};
}

// Looks at the entry itself, not at what a link points to, so a broken link still occupies its
// name. A status that cannot be read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// One pass from left to right; inserted values are not scanned again, so a variable whose value
// holds "$" or "%" is not expanded twice.
std::string expand_user_and_vars(const std::string& s, const fs::path& home) {
  std::string out;
  std::size_t i = 0;
  if (s == "~" || s.rfind("~/", 0) == 0 || s.rfind("~\\", 0) == 0) {
    out = home.string();
    // Skips the "~" already replaced by home; the separator after it is copied by the loop.
    // "~bob/x" matches none of the three forms and keeps its tilde.
    i = 1;
  }
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (; i < s.size(); ++i) {
    if (s[i] == '%') {
      // %NAME% (the Windows form; names may hold "(" ")" as in ProgramFiles(x86)).
      const std::size_t close = s.find('%', i + 1);
      // The second test rules out "%%", which would give an empty name.
      if (close != std::string::npos && close > i + 1) {
        const std::string name = s.substr(i + 1, close - i - 1);
        bool valid = true;
        for (char c : name) valid = valid && (is_name(c) || c == '(' || c == ')');
        // On an invalid or unset name just the first "%" is copied and scanning goes on behind it.
        // In "100% of %HOME%" the first pair encloses " of ", which is no name, so that sign stays
        // and %HOME% is still expanded.
        if (valid) {
          if (const char* v = std::getenv(name.c_str())) {
            out += v;
            i = close;
            continue;
          }
        }
      }
      out += s[i];
      continue;
    }
    if (s[i] != '$') {
      out += s[i];
      continue;
    }
    std::size_t j = i + 1;
    bool braced = j < s.size() && s[j] == '{';
    if (braced) ++j;
    std::size_t k = j;
    while (k < s.size() && is_name(s[k])) ++k;
    // No name after "$", or a brace without its closing partner: the "$" is plain text and the
    // rest is scanned as usual.
    if (k == j || (braced && (k >= s.size() || s[k] != '}'))) {
      out += s[i];
      continue;
    }
    const char* v = std::getenv(s.substr(j, k - j).c_str());
    if (!v) {
      out += s.substr(i, (braced ? k + 1 : k) - i);
    } else {
      out += v;
    }
    // Stops on the last character consumed, since the loop adds one. For "$HOME/x" k is 5, so i
    // becomes 4 and the next character read is "/"; for "${HOME}/x" k is 6, the closing brace, and
    // reading resumes at 7.
    i = braced ? k : k - 1;
  }
  return out;
}

// The order matters: aliases and variables may bring in absolute paths or "..", so the home check
// has to run on the final, normalised path.
fs::path expand_runtime_path(const std::string& raw, const SpecialPaths& special, const fs::path& home) {
  std::string t = trim(raw);
  // Quotes come off as a pair only; the size test keeps a single quote character from counting as
  // both ends. Blanks inside the quotes are trimmed too.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = trim(t.substr(1, t.size() - 2));
  if (t.empty()) throw std::runtime_error("missing path");
  std::string expanded;
  for (const auto& [alias, folder] : special) {
    // The whole text is an alias in any letter case, and its folder is taken as it stands, without
    // variable expansion.
    if (lower(t) == lower(alias)) {
      expanded = folder.string();
      break;
    }
  }
  if (expanded.empty()) {
    for (const auto& [alias, folder] : special) {
      const std::string token = "{" + alias + "}";
      // The search resumes behind the inserted folder, so a folder whose own path contains the
      // token cannot make the loop run forever. Unlike the two other alias forms, the token must
      // match the alias's letter case.
      for (auto pos = t.find(token); pos != std::string::npos; pos = t.find(token, pos + folder.string().size()))
        t.replace(pos, token.size(), folder.string());
      if (starts_with_nocase(t, alias + ":")) {
        std::string rest = t.substr(alias.size() + 1);
        // Leading separators must go, because joining a folder with an absolute path discards the
        // folder: "desktop:/x" has the rest "/x", which becomes "x" and lands inside the folder.
        rest.erase(0, rest.find_first_not_of("\\/"));
        t = (folder / rest).string();
      }
    }
    expanded = expand_user_and_vars(t, home);
  }
  // Lets paths written with backslashes work; a backslash can therefore never be part of a file
  // name here.
  std::replace(expanded.begin(), expanded.end(), '\\', '/');
  fs::path p(expanded);
  if (p.is_relative()) {
    auto d = special.find("desktop");
    p = (d != special.end() ? d->second : fs::current_path()) / p;
  }
  p = p.lexically_normal();
  if (!platform::path_is_inside(p, home))
    throw std::runtime_error("path outside the home folder is refused: " + p.string());
  return p;
}

fs::path resolve_desktop_path(const std::string& preferred, const fs::path& home) {
  std::string p = text::trim(preferred);
  const std::string l = text::lower(p);
  // Empty text and the two words for the desktop select the system's own folder, and so does a
  // relative path, which falls through the test below. An absolute path is returned without a home
  // check; organize_desktop does that one.
  if (!p.empty() && l != "desktop" && p != "桌面") {
    if (p == "~" || p.rfind("~/", 0) == 0) p = home.string() + p.substr(1);
    if (fs::path(p).is_absolute()) return fs::path(p).lexically_normal();
  }
  fs::path d = platform::user_desktop_dir();
  if (d.empty()) throw std::runtime_error("desktop path not found");
  return d;
}

// The name is only checked, not reserved, so another program can still take it; callers move with
// move_no_replace for that reason.
fs::path dedupe_destination(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / name;
  if (!exists_no_follow(candidate)) return candidate;
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".profile" becomes ".profile (1)". Only the last dot
  // splits, so "a.tar.gz" becomes "a.tar (1).gz".
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 1;; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!exists_no_follow(candidate)) return candidate;
  }
}

std::string create_directory(const Json& step, const SpecialPaths& special, const fs::path& home) {
  fs::path path = expand_runtime_path(first_text(step, {"path", "directory", "folder"}), special, home);
  std::string if_exists = lower(trim(text_of(step, "if_exists")));
  if (if_exists.empty()) if_exists = "reuse";
  std::error_code ec;
  // A real folder satisfies "rename" as well, without a numbered copy. A link to a folder is not
  // accepted here and is handled below as an occupied name.
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    if (if_exists == "reuse" || if_exists == "rename" || if_exists == "skip")
      return "Directory ready: " + path.string();
    throw std::runtime_error("directory already exists: " + path.string());
  }
  // Something other than a real folder holds the name. The default "reuse" ends in the error, as
  // there is no folder to reuse.
  if (exists_no_follow(path)) {
    if (if_exists == "rename") {
      path = dedupe_destination(path.parent_path(), path.filename().string());
    } else if (if_exists == "skip") {
      return "Skipped creating directory because path exists: " + path.string();
    } else {
      throw std::runtime_error("path already exists: " + path.string());
    }
  }
  fs::create_directories(path, ec);
  if (ec) throw std::runtime_error("cannot create directory " + path.string() + ": " + ec.message());
  return "Created directory: " + path.string();
}

std::string move_path(const Json& step, const SpecialPaths& special, const fs::path& home) {
  const std::string source_text = first_text(step, {"source", "from", "source_path"});
  if (trim(source_text).empty()) throw std::runtime_error("missing source path");
  const fs::path source = expand_runtime_path(source_text, special, home);
  // Links are not followed, so a broken link can be found and moved as an entry of its own.
  if (!exists_no_follow(source)) throw std::runtime_error("source path not found: " + source.string());
  // Home is compared both as given and with links resolved, since the source may be spelled either
  // way.
  if (source == home || source == platform::resolve_real_path(home))
    throw std::runtime_error("the home folder itself cannot be moved");

  std::error_code ec;
  fs::path destination;
  const std::string dir_text = first_text(step, {"destination_dir", "target_directory"});
  const std::string dest_text = first_text(step, {"destination", "to", "target"});
  // A destination_dir is always a folder and is created when missing; it wins over "destination"
  // if both are given.
  if (!trim(dir_text).empty()) {
    const fs::path dir = expand_runtime_path(dir_text, special, home);
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create directory " + dir.string() + ": " + ec.message());
    destination = dir / source.filename();
  } else if (!trim(dest_text).empty()) {
    const fs::path d = expand_runtime_path(dest_text, special, home);
    // An existing folder receives the source under its own name; anything else is the full new
    // path. With "docs" a folder, "a.txt" goes to "docs/a.txt"; without it, the file itself is
    // renamed to "docs".
    destination = fs::is_directory(d, ec) ? d / source.filename() : d;
  } else {
    throw std::runtime_error("missing destination path");
  }
  destination = destination.lexically_normal();

  // Names that differ only in case are different files here, so the comparison is exact.
  if (platform::resolve_real_path(source) == platform::resolve_real_path(destination))
    return "Skipped moving because source and destination are identical: " + source.string();
  // Must run before the parent folders are created, or a refused move would leave new folders
  // inside the source.
  if (fs::is_directory(fs::symlink_status(source, ec)) && platform::path_is_inside(destination, source))
    throw std::runtime_error("cannot move a folder into one of its own subfolders");

  fs::create_directories(destination.parent_path(), ec);
  if (ec) throw std::runtime_error("cannot create directory " + destination.parent_path().string() + ": " + ec.message());

  std::string if_exists = lower(trim(text_of(step, "if_exists")));
  if (if_exists.empty()) if_exists = "rename";
  // A few tries: another program may take the free name between the check and the move.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (exists_no_follow(destination)) {
      if (if_exists == "skip") return "Skipped moving because destination exists: " + destination.string();
      if (if_exists != "rename") throw std::runtime_error("destination already exists: " + destination.string());
      destination = dedupe_destination(destination.parent_path(), destination.filename().string());
    }
    auto moved = platform::move_no_replace(source, destination);
    if (moved) return "Moved " + source.filename().string() + " -> " + destination.string();
    // Another round makes sense only when the name was taken meanwhile and renaming is allowed. If
    // the destination is still free, the move failed for another reason and that error is
    // reported.
    if (!exists_no_follow(destination) || if_exists != "rename") throw std::runtime_error(moved.error());
  }
  throw std::runtime_error("destination already exists: " + destination.string());
}

// Judges by name alone, without reading the file. A link to a folder is no folder here and is
// sorted by its own name.
std::string classify_desktop_entry(const fs::path& entry) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(entry, ec))) return "Folders";
  // Extensions must be lower case with their dot, as the lookup lowers the name's ending first:
  // "photo.JPG" gives ".jpg" and so Images.
  static const std::pair<const char*, std::vector<std::string>> categories[] = {
      {"Documents", {".md", ".csv", ".doc", ".pdf", ".ppt", ".rtf", ".txt", ".xls", ".docx", ".pptx", ".xlsx"}},
      {"Images", {".bmp", ".gif", ".ico", ".jpg", ".png", ".svg", ".jpeg", ".webp"}},
      {"Archives", {".7z", ".gz", ".bz2", ".rar", ".tar", ".zip"}},
      {"AudioVideo", {".aac", ".avi", ".mkv", ".mov", ".mp3", ".mp4", ".wav", ".wmv", ".flac"}},
      {"Code", {".c", ".cs", ".go", ".js", ".py", ".rs", ".ts", ".bat", ".cpp", ".css", ".jsx", ".ps1", ".tsx",
                ".xml", ".yml", ".html", ".java", ".json", ".yaml"}},
      {"Apps", {".exe", ".msi"}},
      {"Shortcuts", {".lnk", ".url"}},
  };
  const std::string name = entry.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "Others";
  const std::string ext = lower(name.substr(dot));
  for (const auto& [category, exts] : categories)
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return category;
  return "Others";
}

std::string organize_desktop(const Json& step, const fs::path& desktop, const fs::path& home) {
  if (!platform::path_is_inside(desktop, home))
    throw std::runtime_error("path outside the home folder is refused: " + desktop.string());
  std::string root_name = trim(text_of(step, "root_folder"));
  if (root_name.empty()) root_name = "Desktop_Organized";
  // Keeps the root directly below the desktop: a slash, "." or ".." would place it elsewhere.
  if (root_name.find('/') != std::string::npos || root_name == "." || root_name == "..")
    throw std::runtime_error("root_folder must be a plain folder name: " + root_name);
  const bool dry_run = coerce_bool(member(step, "dry_run"), false);
  const fs::path root = desktop / root_name;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw std::runtime_error("cannot create directory " + root.string() + ": " + ec.message());

  std::vector<fs::path> entries;
  // All names are collected before the first move, so the moves do not disturb a running directory
  // scan. The listing's limit also bounds how many entries one call handles.
  for (const auto& e : desktop_listing(desktop)) entries.push_back(desktop / e["name"].get<std::string>());
  std::map<std::string, int> counts;
  int total = 0;
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    const std::string l = lower(name);
    // The root was created above and can appear in the listing itself; moving it into its own
    // subfolder must not be tried.
    if (name == root_name || l == "desktop.ini" || l == "thumbs.db") continue;
    const std::string category = classify_desktop_entry(entry);
    const fs::path folder = root / category;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("cannot create directory " + folder.string() + ": " + ec.message());
    if (!dry_run) {
      // Files of the same name from an earlier run are kept, the newcomer gets a number. A failed
      // move ends the run, and entries moved before it stay where they are.
      auto moved = platform::move_no_replace(entry, dedupe_destination(folder, name));
      if (!moved) throw std::runtime_error(moved.error());
    }
    ++counts[category];
    ++total;
  }
  if (total == 0) return "No desktop items needed moving. Checked: " + desktop.string();
  std::string summary;
  // The map keeps the categories in alphabetical order, as in "Documents=2, Images=1".
  for (const auto& [category, n] : counts) summary += (summary.empty() ? "" : ", ") + category + "=" + std::to_string(n);
  return "Legacy desktop organization completed in " + root.string() + ". Moved " + std::to_string(total) +
         " items (" + summary + ")";
}

Json desktop_listing(const fs::path& folder) {
  struct Entry {
    std::string name, key;
    bool dir;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // An error ends the scan quietly: a folder that cannot be opened gives an empty array, not an
  // exception.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    entries.push_back({name, lower(name), it->is_directory(ec)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  Json out = Json::array();
  for (const auto& e : entries) {
    // The cut comes after sorting, so files are dropped before folders.
    if (out.size() == 120) break;
    Json item = {{"name", e.name}, {"kind", e.dir ? "directory" : "file"}};
    if (!e.dir) {
      const auto dot = e.name.rfind('.');
      item["extension"] = (dot == std::string::npos || dot == 0) ? std::string() : lower(e.name.substr(dot));
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace zelvo::skills
