// The user, the desktop folder, installed programs and machine facts on Windows.
#include "platform/applications.hpp"
#include "platform/desktop_folder.hpp"
#include "platform/machine_info.hpp"
#include "platform/platform_info.hpp"
#include "platform/user.hpp"
#include "platform/windows/desktop_candidates.hpp"
#include "platform/windows/smbios.hpp"
#include "platform_windows/win_fixture.hpp"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;
using namespace zelvo::platform;

namespace {

// Gives an empty string for a variable that is unset, empty or too long. On success the system
// returns the length without the NUL, and for a buffer that is too small it returns the size
// needed, which is why n must stay below 4096.
std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

// Works on its own copy, which the system changes in place by length. Used because Windows paths
// that differ only in case name the same file.
std::wstring lower(std::wstring s) {
  ::CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// A value under HKCU set for the test and put back as it was afterwards.
class RegistryValue {
 public:
  // A null name stands for the key's default value and is kept as an empty string. The old value
  // has to be read before the new one is written, or there would be nothing to put back.
  RegistryValue(const std::wstring& key, const wchar_t* name, DWORD type, const std::wstring& value)
      : key_(key), name_(name ? name : L"") {
    ::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h_, nullptr);
    // The size goes in as the room available in bytes and comes back as the bytes stored. The
    // destructor needs that number to write the same data again.
    DWORD size = sizeof old_;
    had_ = ::RegQueryValueExW(h_, name, nullptr, &old_type_, reinterpret_cast<BYTE*>(old_), &size) == ERROR_SUCCESS;
    old_size_ = size;
    ::RegSetValueExW(h_, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  // Writes the old data back with its old type if there was any, and otherwise deletes the value.
  // The empty name is turned back into null, so the default value is addressed again.
  ~RegistryValue() {
    const wchar_t* name = name_.empty() ? nullptr : name_.c_str();
    if (had_) ::RegSetValueExW(h_, name, 0, old_type_, reinterpret_cast<const BYTE*>(old_), old_size_);
    else ::RegDeleteValueW(h_, name);
    ::RegCloseKey(h_);
  }

 private:
  std::wstring key_, name_;
  HKEY h_ = nullptr;
  bool had_ = false;
  DWORD old_type_ = 0, old_size_ = 0;
  wchar_t old_[2048] = {};
};

}  // namespace

TEST(WinUser, HomeProgramFolderAndUserId) {
  EXPECT_EQ(platform_name(), std::string("windows"));
  EXPECT_EQ(home_dir().native(), env(L"USERPROFILE"));
  EXPECT_EQ(lower(program_dir().native()), lower(fs::path(wintest::wide(wintest::self_path())).parent_path().native()));
  // Account identifiers issued by Windows itself start with S-1-5-, so this checks the form
  // without knowing the user.
  EXPECT_EQ(effective_user_id().rfind("S-1-5-", 0), 0u) << effective_user_id();
}

TEST(WinUser, MachineName) {
  wchar_t buf[256];
  // Goes in as the buffer's size in characters and comes back as the length without the NUL, which
  // is then used to build the string.
  DWORD n = 256;
  ASSERT_TRUE(::GetComputerNameExW(ComputerNameDnsHostname, buf, &n));
  EXPECT_EQ(machine_name(), wintest::utf8(std::wstring(buf, n)));
  EXPECT_FALSE(machine_name().empty());
}

TEST(WinUser, FirmwareUuidMatchesTheMachines) {
  // Under Wine the firmware table comes from Linux's DMI files: the UUID must match them.
  const std::string dmi = wintest::read_file(L"Z:\\sys\\class\\dmi\\id\\product_uuid");
  if (dmi.empty()) GTEST_SKIP() << "needs Windows (or Linux DMI files under Wine): no firmware table on this machine";
  // Only the first line counts, as the file ends with a line break. Its letters are then made
  // lower case, the form product_uuid() gives.
  std::string want = dmi.substr(0, dmi.find_first_of("\r\n"));
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  ASSERT_TRUE(product_uuid().has_value());
  EXPECT_EQ(*product_uuid(), want);
}

namespace {

// A firmware table as GetSystemFirmwareTable('RSMB') returns it: the header, then each
// structure followed by its strings and a double NUL.
std::vector<std::uint8_t> smbios_table(std::uint8_t major, std::uint8_t minor,
                                       const std::vector<std::vector<std::uint8_t>>& structures) {
  std::vector<std::uint8_t> body;
  for (const auto& s : structures) body.insert(body.end(), s.begin(), s.end());
  // The header takes 8 bytes: one byte, the two version numbers, another byte, and the body's
  // length with the lowest byte first. A body of 300 bytes (0x12c) is written as 2c 01 00 00.
  std::vector<std::uint8_t> out = {0, major, minor, 0};
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The strings come in one block, separated by NULs inside it. The first NUL added here ends the
// last string and the second ends the set, so an empty block still gives the two NULs a structure
// needs.
std::vector<std::uint8_t> with_strings(std::vector<std::uint8_t> formatted, const std::string& strings) {
  formatted.insert(formatted.end(), strings.begin(), strings.end());
  formatted.push_back(0);
  formatted.push_back(0);
  return formatted;
}

// Builds a type 1 structure whose length byte 0x1b must match its real size: 8 bytes up to the
// serial number's index, 16 for the UUID and 3 after it make 27. Strings are named by position
// counted from 1, and index 0 means there is none.
std::vector<std::uint8_t> system_info(std::uint8_t serial_index, const std::uint8_t (&uuid)[16]) {
  std::vector<std::uint8_t> s = {1, 0x1b, 0x01, 0x00, 1, 2, 0, serial_index};
  s.insert(s.end(), uuid, uuid + 16);
  s.insert(s.end(), {6, 0, 0});
  return s;
}

}  // namespace

TEST(WinMachine, FirmwareTableSerialsAndUuid) {
  const std::uint8_t uuid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::uint8_t unset[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // The explicit length of 19 keeps the NULs between the strings. Index 3 picks " BRD-9 ", whose
  // blanks must be gone from the parsed value.
  const auto board = with_strings({2, 8, 0x02, 0x00, 1, 2, 0, 3}, std::string("Board Co\0B1\0 BRD-9 ", 19));
  const auto end = with_strings({127, 4, 0xff, 0xff}, "");

  // Serial index 4 picks the fourth string, "SER-123". The board structure follows, so the parser
  // must step over the strings of the first structure correctly to reach it.
  auto t = smbios_table(3, 2, {with_strings(system_info(4, uuid), std::string("Maker\0Model\0v1\0SER-123", 22)), board, end});
  auto s = win::parse_smbios(t.data(), t.size());
  EXPECT_EQ(s.product_serial.value_or("-"), "SER-123");
  // From version 2.6 on, the first three UUID fields are stored lowest byte first: 33 22 11 00
  // reads as 00112233, 55 44 as 4455 and 77 66 as 6677. The last eight bytes keep their order.
  EXPECT_EQ(s.product_uuid.value_or("-"), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(s.board_serial.value_or("-"), "BRD-9");

  // Before SMBIOS 2.6 the UUID bytes are in the order stored.
  t = smbios_table(2, 4, {with_strings(system_info(0, uuid), "Maker"), end});
  s = win::parse_smbios(t.data(), t.size());
  EXPECT_EQ(s.product_uuid.value_or("-"), "33221100-5544-7766-8899-aabbccddeeff");
  // The serial's index is 0 and the table has no board structure, so both serials must be absent,
  // not empty strings.
  EXPECT_FALSE(s.product_serial.has_value());
  EXPECT_FALSE(s.board_serial.has_value());

  // "Not set" values and a table cut short give nothing, and read nothing beyond the end.
  t = smbios_table(3, 0, {with_strings(system_info(1, unset), "   ")});
  s = win::parse_smbios(t.data(), t.size());
  EXPECT_FALSE(s.product_uuid.has_value());
  EXPECT_FALSE(s.product_serial.has_value());
  // The table is 8 + 27 + 3 + 2 = 40 bytes long, and 28 remain. The cut falls inside the UUID,
  // while the header still announces 32 bytes of body, so the parser has to go by the size it is
  // given.
  t.resize(t.size() - 12);
  s = win::parse_smbios(t.data(), t.size());
  EXPECT_FALSE(s.product_uuid.has_value());
  // Three bytes are fewer than the header itself.
  EXPECT_FALSE(win::parse_smbios(t.data(), 3).product_uuid.has_value());
}

// The shell's own desktop folder, and the Desktop value of User Shell Folders (with its
// environment variables expanded) ahead of it.
TEST(WinDesktopFolder, TheShellsDesktopFolderAndTheRegistryValueFirst) {
  PWSTR known = nullptr;
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &known)));
  // The path is copied before the shell's buffer is freed, which is the caller's duty.
  const fs::path shell_desktop = known;
  ::CoTaskMemFree(known);
  EXPECT_EQ(lower(user_desktop_dir().native()), lower(shell_desktop.native()));

  wintest::TempDir dir;
  const fs::path mine = dir.path() / L"我的桌面";
  fs::create_directories(mine);
  const std::wstring temp = env(L"TEMP");
  // The substr below cuts the start of the path by the length of TEMP, which is right only if the
  // folder really lies under it. With TEMP as C:\T and the folder C:\T\x, the value becomes
  // %TEMP%\x\我的桌面.
  ASSERT_EQ(lower(dir.path().native()).rfind(lower(temp), 0), 0u);
  const std::wstring value = L"%TEMP%" + dir.path().native().substr(temp.size()) + L"\\我的桌面";
  // The value is declared after the temporary folder, so it is destroyed first: the user's own
  // setting is back before the folder object goes away.
  RegistryValue v(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", L"Desktop",
                  REG_EXPAND_SZ, value);
  EXPECT_EQ(lower(user_desktop_dir().native()), lower(mine.native()));
}

TEST(WinDesktopFolder, CandidatesRankAndChoice) {
  wintest::TempDir dir;
  const fs::path pub = dir.path() / L"Public";
  const fs::path real = dir.path() / L"user" / L"Desktop";
  fs::create_directories(real);
  fs::create_directories(pub / L"Desktop");
  const fs::path missing = dir.path() / L"user" / L"OneDrive" / L"Desktop";

  // Each case lists the candidates in order of preference. Folders under pub form the second rank
  // and are used only when the first rank is empty: with missing and the public desktop given, the
  // missing folder still wins although only the other exists.
  struct Case {
    const char* what;
    std::vector<fs::path> paths;
    fs::path want;
  } cases[] = {
      {"the first existing folder of the first rank", {missing, real, pub / L"Desktop"}, real},
      {"the first of the first rank when none exists", {missing, pub / L"Desktop"}, missing},
      {"the public desktop when the user has none", {pub / L"Desktop"}, pub / L"Desktop"},
      {"duplicates ignoring case keep the first", {fs::path(lower(missing.native())), missing}, fs::path(lower(missing.native()))},
      {"nothing at all", {}, fs::path()},
  };
  for (const auto& c : cases) {
    const auto ranked = win::rank_candidates(c.paths, pub);
    EXPECT_EQ(lower(win::choose_desktop(ranked).native()), lower(c.want.native())) << c.what;
  }
  // The two spellings of the missing folder count as one and the empty path is dropped, which
  // leaves one entry in the first rank and the public desktop in the second.
  const auto ranked = win::rank_candidates({missing, fs::path(lower(missing.native())), pub / L"Desktop", L""}, pub);
  EXPECT_EQ(ranked.first.size(), 1u);
  EXPECT_EQ(ranked.second.size(), 1u);
}

TEST(WinApplications, PathAliasesAppPathsAndNothing) {
  auto notepad = resolve_application("notepad");
  ASSERT_TRUE(notepad.has_value());
  EXPECT_EQ(lower(wintest::wide(notepad->name)), L"notepad.exe");
  EXPECT_TRUE(fs::is_regular_file(fs::path(wintest::wide(notepad->argv.at(0)))));

  // Blanks around the text, quotes and an environment variable must all be dealt with before the
  // path is looked up.
  auto cmd = resolve_application("  \"%SystemRoot%\\system32\\cmd.exe\"  ");
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(lower(wintest::wide(cmd->name)), L"cmd.exe");

  // A program registered only under App Paths (as installers register theirs).
  const std::string self = wintest::self_path();
  // The null name selects the key's default value, where App Paths keeps the full path of the
  // program. This test program stands in as the target because it is sure to exist.
  RegistryValue v(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zelvotestapp.exe", nullptr, REG_SZ,
                  wintest::wide(self));
  auto registered = resolve_application("zelvotestapp");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(lower(wintest::wide(registered->argv.at(0))), lower(wintest::wide(self)));

  EXPECT_FALSE(resolve_application("zelvo-no-such-program").has_value());
  EXPECT_FALSE(resolve_application("   ").has_value());
}

namespace {

// An environment variable set for the test and put back afterwards.
class EnvValue {
 public:
  // The old value is read while the members are initialised, before the body replaces it. had_ is
  // worked out from old_, so old_ must stay declared ahead of it.
  EnvValue(const wchar_t* name, const std::wstring& value) : name_(name), old_(env(name)), had_(!old_.empty()) {
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  // A null value deletes the variable, so one that was not set before is unset again.
  ~EnvValue() { ::SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object. The string literals used here
  // do.
  const wchar_t* name_;
  std::wstring old_;
  bool had_;
};

}  // namespace

// A browser found neither on PATH nor under App Paths is looked for where its installer puts it.
TEST(WinApplications, BrowsersAreFoundInTheirInstallLocations) {
  wintest::TempDir dir;
  const fs::path pf = dir.path() / L"Program Files", local = dir.path() / L"Local";
  const fs::path chrome = local / L"Google" / L"Chrome" / L"Application" / L"chrome.exe";
  const fs::path edge = pf / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
  for (const auto& p : {chrome, edge}) {
    fs::create_directories(p.parent_path());
    // Copies of this test program take the browsers' places, as the test only resolves paths and
    // starts nothing.
    fs::copy_file(fs::path(wintest::wide(wintest::self_path())), p);
  }
  // All three install roots are redirected, the x86 one to a folder that was never created, so
  // browsers installed under the machine's real folders cannot be picked up.
  EnvValue a(L"ProgramFiles", pf.native()), b(L"ProgramFiles(x86)", (dir.path() / L"none").native()),
      c(L"LOCALAPPDATA", local.native());
  // Short names, full product names and the file name must all lead to the same program, whatever
  // the case of the letters.
  struct Case {
    const char* name;
    fs::path want;
  } cases[] = {{"chrome", chrome}, {"Google Chrome", chrome}, {"chrome.exe", chrome}, {"edge", edge},
               {"microsoft edge", edge}};
  for (const auto& k : cases) {
    auto found = resolve_application(k.name);
    ASSERT_TRUE(found.has_value()) << k.name;
    EXPECT_EQ(lower(wintest::wide(found->argv.at(0))), lower(k.want.native())) << k.name;
  }
  // No copy was made for this browser, so looking through the redirected folders must end without
  // a result.
  EXPECT_FALSE(resolve_application("firefox").has_value());
}
