// The operator's file actions and desktop folder lookup, in a temporary home folder.
#include "platform/desktop_folder.hpp"
#include "platform/file_moves.hpp"
#include "skills/computer_operator/computer_operator.hpp"
#include "skills/computer_operator/operator_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace zelvo;
using namespace zelvo::skills;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Path expansion, folder creation, moves, desktop listing and desktop organising run here against
// real folders that are deleted when their test ends. This class makes such a folder under a given
// base and removes it with its contents in the destructor. The OperatorFiles fixture puts a
// Desktop folder inside one and hands it to the file actions through the special paths map, so
// aliases like "desktop:" lead there. Results are checked twice where it matters: by the returned
// status or exception text, and by what is then on disk.
class TempHome {
 public:
  explicit TempHome(const fs::path& base = fs::temp_directory_path()) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and path_
    // is taken from it only afterwards.
    std::string tmpl = (base / "zelvo-op-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::path(tmpl);
  }
  ~TempHome() {
    // With an error code, remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call. An existing file is truncated.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string read(const fs::path& p) {
  // A file that cannot be opened gives an empty string, so tests that need to prove a file is gone
  // use fs::exists instead.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest builds a new fixture for each test, so files made in one test are not seen by
// another.
class OperatorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = home.path() / "Desktop";
    fs::create_directories(desktop);
    special["desktop"] = desktop;
  }
  std::string run(const Json& step) {
    const std::string a = step.value("action", "");
    // Any action other than "create_directory" goes to move_path, including a missing one. Both
    // receive the same special paths and home folder.
    return a == "create_directory" ? create_directory(step, special, home.path()) : move_path(step, special, home.path());
  }
  TempHome home;
  fs::path desktop;
  SpecialPaths special;
};

}  // namespace

TEST_F(OperatorFiles, PathAliasesResolveOnTheDesktop) {
  // One target in five spellings: braces, prefix, upper-case prefix with a backslash, plain
  // relative name, and a quoted prefix with a slash. All must give the same path.
  for (const char* p : {"{desktop}/Reports", "desktop:Reports", "DESKTOP:\\Reports", "Reports", "\"desktop:/Reports\""})
    EXPECT_EQ(expand_runtime_path(p, special, home.path()), desktop / "Reports") << p;
  EXPECT_EQ(expand_runtime_path("desktop", special, home.path()), desktop);
  // A blank path must throw; it must not quietly become the desktop or the home folder.
  EXPECT_THROW(expand_runtime_path("  ", special, home.path()), std::runtime_error);
}

TEST_F(OperatorFiles, PathsOutsideTheHomeAreRefused) {
  // "desktop:etc-link/zelvo-x" looks as if it lies inside the home, so the check has to follow
  // links and not just compare text.
  fs::create_symlink("/etc", desktop / "etc-link");
  for (const char* p : {"/etc/zelvo-x", "{desktop}/../../zelvo-x", "desktop:etc-link/zelvo-x", "~/../zelvo-x"}) {
    try {
      expand_runtime_path(p, special, home.path());
      // ADD_FAILURE records the failure without leaving the loop, so the other paths are still
      // tried.
      ADD_FAILURE() << p << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("outside the home folder")) << p;
    }
  }
  EXPECT_EQ(expand_runtime_path("~/Desktop/x", special, home.path()), desktop / "x");
  EXPECT_THROW(run(Json{{"action", "create_directory"}, {"path", "{desktop}/../../escape"}}), std::runtime_error);
  // From home/Desktop the two ".." steps lead to the parent of the home, so that is where a
  // wrongly accepted folder would appear.
  EXPECT_FALSE(fs::exists(home.path().parent_path() / "escape"));
}

// Walks through the if_exists choices. By default an existing folder is accepted as ready but an
// existing file is an error; "error" refuses even a folder, "rename" picks "F (1)", and "skip"
// only reports.
TEST_F(OperatorFiles, CreateDirectoryWithExistingNames) {
  EXPECT_EQ(run(Json{{"action", "create_directory"}, {"path", "desktop:A/B"}}), "Created directory: " + (desktop / "A/B").string());
  EXPECT_EQ(run(Json{{"action", "create_directory"}, {"path", "desktop:A"}}), "Directory ready: " + (desktop / "A").string());
  EXPECT_THROW(run(Json{{"action", "create_directory"}, {"path", "desktop:A"}, {"if_exists", "error"}}), std::runtime_error);
  write(desktop / "F", "file");
  EXPECT_EQ(run(Json{{"action", "create_directory"}, {"path", "desktop:F"}, {"if_exists", "rename"}}),
            "Created directory: " + (desktop / "F (1)").string());
  EXPECT_THAT(run(Json{{"action", "create_directory"}, {"path", "desktop:F"}, {"if_exists", "skip"}}),
              StartsWith("Skipped creating directory because path exists: "));
  EXPECT_THROW(run(Json{{"action", "create_directory"}, {"path", "desktop:F"}}), std::runtime_error);
  // None of the three attempts on the name F may have touched the file that holds it.
  EXPECT_EQ(read(desktop / "F"), "file");
}

TEST_F(OperatorFiles, MoveNeverReplacesAnExistingName) {
  write(desktop / "a.txt", "source");
  write(desktop / "b.txt", "keep me");
  // A try block is used because the exact message matters, which EXPECT_THROW would not check.
  try {
    run(Json{{"action", "move_path"}, {"source", "desktop:a.txt"}, {"destination", "desktop:b.txt"}, {"if_exists", "error"}});
    ADD_FAILURE() << "move onto an existing file succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "destination already exists: " + (desktop / "b.txt").string());
  }
  // A refused move must leave both the source and the destination as they were.
  EXPECT_EQ(read(desktop / "a.txt"), "source");
  EXPECT_EQ(read(desktop / "b.txt"), "keep me");
  EXPECT_THAT(run(Json{{"action", "move_path"}, {"source", "desktop:a.txt"}, {"destination", "desktop:b.txt"}, {"if_exists", "skip"}}),
              StartsWith("Skipped moving because destination exists: "));
  // The default takes a free name.
  EXPECT_EQ(run(Json{{"action", "move_path"}, {"source", "desktop:a.txt"}, {"destination", "desktop:b.txt"}}),
            "Moved a.txt -> " + (desktop / "b (1).txt").string());
  // The counter goes before the extension, so b.txt leads to "b (1).txt" and the file keeps its
  // type.
  EXPECT_EQ(read(desktop / "b (1).txt"), "source");
  EXPECT_EQ(read(desktop / "b.txt"), "keep me");
  EXPECT_FALSE(fs::exists(desktop / "a.txt"));
}

TEST_F(OperatorFiles, MoveIntoFoldersAndCaseDistinctNames) {
  fs::create_directories(desktop / "Docs");
  write(desktop / "report.txt", "r");
  // Docs already exists as a folder, so the destination is taken as the place to move into and the
  // file name is kept.
  EXPECT_EQ(run(Json{{"action", "move_path"}, {"source", "desktop:report.txt"}, {"destination", "desktop:Docs"}}),
            "Moved report.txt -> " + (desktop / "Docs/report.txt").string());
  // "Report.TXT" and "report.txt" are two files here: the move is a real rename, not a no-op.
  EXPECT_EQ(run(Json{{"action", "move_path"}, {"source", "desktop:Docs/report.txt"}, {"destination", "desktop:Docs/Report.TXT"}}),
            "Moved report.txt -> " + (desktop / "Docs/Report.TXT").string());
  EXPECT_TRUE(fs::exists(desktop / "Docs/Report.TXT"));
  EXPECT_FALSE(fs::exists(desktop / "Docs/report.txt"));
  // Neither Archive nor 2026 exists yet: destination_dir creates the missing folders and then
  // places Docs inside.
  EXPECT_EQ(run(Json{{"action", "move_path"}, {"source", "desktop:Docs"}, {"destination_dir", "desktop:Archive/2026"}}),
            "Moved Docs -> " + (desktop / "Archive/2026/Docs").string());
  EXPECT_EQ(read(desktop / "Archive/2026/Docs/Report.TXT"), "r");
}

TEST_F(OperatorFiles, MoveErrors) {
  fs::create_directories(desktop / "Top/Sub");
  const std::pair<Json, std::string> cases[] = {
      {Json{{"action", "move_path"}, {"destination", "desktop:x"}}, "missing source path"},
      {Json{{"action", "move_path"}, {"source", "desktop:nothing"}, {"destination", "desktop:x"}},
       "source path not found: " + (desktop / "nothing").string()},
      {Json{{"action", "move_path"}, {"source", "desktop:Top"}}, "missing destination path"},
      {Json{{"action", "move_path"}, {"source", "desktop:Top"}, {"destination", "desktop:Top/Sub"}},
       "cannot move a folder into one of its own subfolders"},
  };
  // Each step must fail with exactly its own message, which also fixes which check answers for
  // each kind of bad input.
  for (const auto& [step, message] : cases) {
    try {
      run(step);
      ADD_FAILURE() << step.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  write(desktop / "f.txt", "f");
  // "{desktop}/./f.txt" is the source itself once normalised. It must be skipped, not treated as a
  // taken name and moved to "f (1).txt".
  EXPECT_THAT(run(Json{{"action", "move_path"}, {"source", "desktop:f.txt"}, {"destination", "{desktop}/./f.txt"}}),
              StartsWith("Skipped moving because source and destination are identical: "));
  // The refused move of Top into Top/Sub must not have disturbed the tree.
  EXPECT_TRUE(fs::is_directory(desktop / "Top/Sub"));
}

TEST(FileMoves, AcrossFileSystemsCopiesThenRemovesTheSource) {
  // /dev/shm is normally a memory file system of its own, so a plain rename from there to the
  // temporary folder cannot work and the copying path is used.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  TempHome other("/dev/shm"), home;
  fs::create_directories(other.path() / "tree/inner");
  write(other.path() / "tree/inner/f.txt", "content");
  fs::create_directories(home.path() / "taken");
  // The destination is an empty folder, yet its name is taken, so the move is refused and the
  // source tree stays whole.
  auto refused = platform::move_no_replace(other.path() / "tree", home.path() / "taken");
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(fs::exists(other.path() / "tree/inner/f.txt"));
  auto moved = platform::move_no_replace(other.path() / "tree", home.path() / "tree");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(read(home.path() / "tree/inner/f.txt"), "content");
  EXPECT_FALSE(fs::exists(other.path() / "tree"));
  // No temporary copy left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.path())) ++entries;
  // Only "taken" and "tree" may remain. The iterator also returns dot files, so a hidden leftover
  // would be counted.
  EXPECT_EQ(entries, 2);
}

TEST(DesktopFolder, FromUserDirsElseByLocale) {
  TempHome home;
  // The values are copied into strings because a later setenv may invalidate the pointers that
  // getenv returned.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* old_lang = std::getenv("LANG");
  const std::string saved_lang = old_lang ? old_lang : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  // With no user-dirs.dirs file in this home, the language in LANG decides the folder name.
  EXPECT_EQ(platform::user_desktop_dir(), home.path() / "桌面");
  ::setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(platform::user_desktop_dir(), home.path() / "Desktop");
  fs::create_directories(home.path() / ".config");
  // The file has a comment line to be passed over and a $HOME to be expanded.
  write(home.path() / ".config/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/工作台\"\n");
  // LANG is still en_US here, so this shows that the configured folder wins over the locale's
  // "Desktop".
  EXPECT_EQ(platform::user_desktop_dir(), home.path() / "工作台");
  // The skill's own lookup: a preferred absolute folder first, aliases fall through.
  EXPECT_EQ(resolve_desktop_path("~/Elsewhere", home.path()), home.path() / "Elsewhere");
  // "桌面" is an alias and not a path, so the lookup goes on to the configured folder instead of
  // returning home/桌面.
  EXPECT_EQ(resolve_desktop_path("桌面", home.path()), home.path() / "工作台");
  ::setenv("HOME", old_home.c_str(), 1);
  // old_lang is used only to tell whether LANG was set at all; its value comes from the saved
  // copy. An unset variable is unset again, not left empty.
  if (old_lang) ::setenv("LANG", saved_lang.c_str(), 1);
  else ::unsetenv("LANG");
}

TEST(DesktopListing, FoldersFirstThenFilesByLowerCaseName) {
  TempHome dir;
  fs::create_directories(dir.path() / "beta");
  fs::create_directories(dir.path() / "Alpha");
  write(dir.path() / "Zed.TXT", "");
  write(dir.path() / "apple", "");
  write(dir.path() / ".hidden", "");
  const Json listing = desktop_listing(dir.path());
  // Comparing lower-case names puts "apple" before "Zed.TXT", where plain byte order would do the
  // reverse. ".hidden" comes first among the files because "." sorts before letters, and its
  // leading dot does not count as an extension. Extensions are given in lower case.
  const Json expected = Json::array({
      Json{{"name", "Alpha"}, {"kind", "directory"}},
      Json{{"name", "beta"}, {"kind", "directory"}},
      Json{{"name", ".hidden"}, {"kind", "file"}, {"extension", ""}},
      Json{{"name", "apple"}, {"kind", "file"}, {"extension", ""}},
      Json{{"name", "Zed.TXT"}, {"kind", "file"}, {"extension", ".txt"}},
  });
  EXPECT_EQ(listing, expected);
  // A missing folder gives an empty list, not an exception.
  EXPECT_EQ(desktop_listing(dir.path() / "missing"), Json::array());
}

// Four entries fall into four categories: "a.PDF" counts as a document despite its upper-case
// extension, and "notes", having none, goes to Others. desktop.ini is left out of the count.
TEST_F(OperatorFiles, OrganiseDesktopByCategory) {
  fs::create_directories(desktop / "Projects");
  write(desktop / "a.PDF", "pdf");
  write(desktop / "pic.png", "png");
  write(desktop / "notes", "n");
  write(desktop / "desktop.ini", "");
  const Json dry = {{"action", "organize_desktop_files"}, {"dry_run", true}};
  EXPECT_EQ(organize_desktop(dry, desktop, home.path()),
            "Legacy desktop organization completed in " + (desktop / "Desktop_Organized").string() +
                ". Moved 4 items (Documents=1, Folders=1, Images=1, Others=1)");
  // A dry run reports the same totals and does create the category folders, but the items
  // themselves stay where they are.
  EXPECT_TRUE(fs::is_directory(desktop / "Desktop_Organized/Images"));
  EXPECT_TRUE(fs::exists(desktop / "pic.png"));
  // An entry already in the category folder is kept: the newcomer gets a free name.
  write(desktop / "Desktop_Organized/Images/pic.png", "old");
  // Still four items, since the dry run moved none; the Desktop_Organized folder is not counted as
  // one.
  EXPECT_THAT(organize_desktop(Json{{"action", "organize_desktop_files"}}, desktop, home.path()),
              HasSubstr("Moved 4 items"));
  EXPECT_EQ(read(desktop / "Desktop_Organized/Images/pic.png"), "old");
  EXPECT_EQ(read(desktop / "Desktop_Organized/Images/pic (1).png"), "png");
  EXPECT_EQ(read(desktop / "Desktop_Organized/Documents/a.PDF"), "pdf");
  EXPECT_TRUE(fs::is_directory(desktop / "Desktop_Organized/Folders/Projects"));
  EXPECT_TRUE(fs::exists(desktop / "desktop.ini"));
  // What is left is desktop.ini and the organised folder itself, and neither may be moved, so
  // running the action again changes nothing.
  EXPECT_EQ(organize_desktop(Json{{"action", "organize_desktop_files"}}, desktop, home.path()),
            "No desktop items needed moving. Checked: " + desktop.string());
}
