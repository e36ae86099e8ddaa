// Files, atomic writes, private folders and moves that never replace, on the Windows file
// system (under Wine: the prefix's C: drive, and Z: for another Linux file system).
#include "platform/file_moves.hpp"
#include "platform/files.hpp"
#include "platform_windows/win_fixture.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace zelvo::platform;
using wintest::read_file;
using wintest::write_file;

namespace {

// Gives bare names without the folder. The directory iterator promises no order, so a caller
// expecting several entries would have to sort them first.
std::vector<std::wstring> names_in(const fs::path& dir) {
  std::vector<std::wstring> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  return out;
}

}  // namespace

TEST(WinFiles, AtomicWriteCreatesAndReplacesWithoutLeavingTemporaries) {
  wintest::TempDir dir;
  const fs::path target = dir.path() / L"配置 config.json";
  atomic_write_file(target, "{\"a\": 1}", 0644);
  EXPECT_EQ(read_file(target), "{\"a\": 1}");
  // The length is given because the data starts with a NUL, and a string built from the pointer
  // alone would be empty. The five bytes also include 0xff, which is not valid UTF-8, so content
  // must be written as raw bytes.
  atomic_write_file(target, std::string("\0bin\xff", 5), 0644);
  EXPECT_EQ(read_file(target), std::string("\0bin\xff", 5));
  // Comparing the whole listing catches a temporary file left by either of the two writes.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::wstring>{L"配置 config.json"});
}

TEST(WinFiles, PrivateWriteGetsAnOwnerOnlyAccessList) {
  wintest::TempDir dir;
  const fs::path target = dir.path() / L"secret.json";
  write_file(target, "old");
  // The old file must start without an owner-only list, or the check after the write would prove
  // nothing.
  ASSERT_FALSE(wintest::has_owner_only_dacl(target));
  // Mode 0600 is what asks for the owner-only access list. It must hold for the new content even
  // though a file with wider access had the name before.
  atomic_write_file(target, "new", 0600);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(wintest::has_owner_only_dacl(target)) << wintest::sddl_of(target);
}

TEST(WinFiles, AtomicWriteIntoAMissingFolderNamesTheFile) {
  wintest::TempDir dir;
  const fs::path target = dir.path() / L"没有" / L"x.json";
  // Caught by hand instead of with EXPECT_THROW, because the message is examined: it must name
  // both the file and the missing folder, with the Chinese name as readable UTF-8.
  try {
    atomic_write_file(target, "x", 0644);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("x.json"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("没有"), std::string::npos) << e.what();
  }
}

TEST(WinFiles, PrivateDirIsCreatedAndAFileIsRefused) {
  wintest::TempDir dir;
  const fs::path priv = dir.path() / L"私有";
  ensure_private_dir(priv);
  EXPECT_TRUE(fs::is_directory(priv));
  ensure_private_dir(priv);  // an existing one is accepted
  const fs::path file = dir.path() / L"plain";
  write_file(file, "x");
  // A plain file already holding the name must raise an error and not be taken for the folder.
  EXPECT_THROW(ensure_private_dir(file), std::runtime_error);
}

TEST(WinFiles, PrivateDirGetsAnOwnerOnlyAccessList) {
  wintest::TempDir dir;
  const fs::path priv = dir.path() / L"私有";
  ensure_private_dir(priv);
  // The skip applies only when the list is missing and Wine is running. If Wine does keep the
  // list, the test goes on and checks it.
  if (!wintest::has_owner_only_dacl(priv) && wintest::under_wine())
    GTEST_SKIP() << "needs Windows: Wine keeps no access list on folders (" << wintest::sddl_of(priv) << ")";
  EXPECT_TRUE(wintest::has_owner_only_dacl(priv)) << wintest::sddl_of(priv);
}

TEST(WinFiles, PrivateFileReplacesAnOldFileAndRefusesPathsAsNames) {
  wintest::TempDir dir;
  write_file(dir.path() / L"token", "old content");
  {
    // The new content is shorter than "old content", so an overwrite in place without truncation
    // would leave a tail that the comparison below shows.
    PrivateFile f(dir.path(), "token");
    f.write("新的");
    f.close();
  }
  EXPECT_EQ(read_file(dir.path() / L"token"), "新的");
  EXPECT_TRUE(wintest::has_owner_only_dacl(dir.path() / L"token"));
  // The name must be a single plain component. Dots, either kind of slash or a drive prefix could
  // lead out of the folder given as the first argument.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x"})
    EXPECT_THROW(PrivateFile(dir.path(), bad), std::runtime_error) << bad;
}

TEST(WinMoves, MoveNeverReplacesAndLeavesBothSidesAsTheyWere) {
  wintest::TempDir dir;
  const fs::path a = dir.path() / L"报告.txt", b = dir.path() / L"b.txt";
  write_file(a, "A");
  write_file(b, "B");
  // Both names exist here, so the move must be refused, and the reads below show that neither file
  // was touched.
  const Outcome refused = move_no_replace(a, b);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("destination already exists"), std::string::npos) << refused.error();
  EXPECT_EQ(read_file(a), "A");
  EXPECT_EQ(read_file(b), "B");
  // A name differing only in case is the same file on Windows.
  EXPECT_FALSE(move_no_replace(a, dir.path() / L"B.TXT").ok());

  const fs::path c = dir.path() / L"子目录" / L"报告.txt";
  // The target folder is made beforehand, so the test asks nothing about whether a move creates
  // missing parents.
  fs::create_directories(c.parent_path());
  ASSERT_TRUE(move_no_replace(a, c).ok());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read_file(c), "A");
  // Now the source is gone and the destination exists, so both checks would fail. The missing
  // source is the one that must be reported.
  EXPECT_NE(move_no_replace(a, b).error().find("source path not found"), std::string::npos);
}

TEST(WinMoves, FolderMovesWhole) {
  wintest::TempDir dir;
  fs::create_directories(dir.path() / L"src" / L"inner");
  write_file(dir.path() / L"src" / L"inner" / L"f", "F");
  // "dst" does not exist yet, so the folder takes that name itself. Its content is then at
  // dst\inner\f, not at dst\src\inner\f.
  ASSERT_TRUE(move_no_replace(dir.path() / L"src", dir.path() / L"dst").ok());
  EXPECT_EQ(read_file(dir.path() / L"dst" / L"inner" / L"f"), "F");
}

// Under Wine, Z:\dev\shm is another Linux file system than the prefix's C: drive, so the
// move is a copy under a temporary name, put in place, then the source removed.
TEST(WinMoves, AcrossVolumesCopiesWholeThenRemovesTheSource) {
  const fs::path other = L"Z:\\dev\\shm";
  if (!fs::is_directory(other)) GTEST_SKIP() << "needs Windows: no second volume here (Z:\\dev\\shm)";
  wintest::TempDir dir;
  fs::create_directories(dir.path() / L"tree" / L"sub");
  write_file(dir.path() / L"tree" / L"sub" / L"文件", "data");
  const fs::path to = other / (L"zelvo-move-" + std::to_wstring(::GetCurrentProcessId()));
  std::error_code ec;
  // Clears what an earlier run with the same process id may have left, since an existing
  // destination would make the move refuse. The error code form does not throw when there is
  // nothing to remove.
  fs::remove_all(to, ec);
  const Outcome moved = move_no_replace(dir.path() / L"tree", to);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(read_file(to / L"sub" / L"文件"), "data");
  EXPECT_FALSE(fs::exists(dir.path() / L"tree"));
  // Looks for leftover temporary names, which carry a dot before "zelvo-move-". The destination
  // itself has no such dot and so does not match.
  for (const auto& e : fs::directory_iterator(other))
    EXPECT_EQ(e.path().filename().native().find(L".zelvo-move-"), std::wstring::npos);
  // The destination lies outside the temporary folder of the test, so it has to be removed by
  // hand.
  fs::remove_all(to, ec);
}

// The table fixes the rules: a folder counts as inside itself, a trailing backslash makes no
// difference, ".." is resolved before comparing, and a match must end at a whole component, so
// ZelvoX is not inside Zelvo.
TEST(WinMoves, InsideComparesNamesIgnoringCase) {
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;
    bool inside;
  } cases[] = {
      {L"C:\\Users\\Zelvo\\Desktop\\a.txt", L"c:\\users\\zelvo", true},
      {L"C:\\Users\\Zelvo", L"C:\\Users\\Zelvo\\", true},
      {L"C:\\Users\\Zelvo\\..\\Other\\x", L"C:\\Users\\Zelvo", false},
      {L"C:\\Users\\ZelvoX\\x", L"C:\\Users\\Zelvo", false},
      {L"D:\\Users\\Zelvo\\x", L"C:\\Users\\Zelvo", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_is_inside(c.path, c.folder), c.inside) << wintest::utf8(c.path) << " in " << wintest::utf8(c.folder);
}
