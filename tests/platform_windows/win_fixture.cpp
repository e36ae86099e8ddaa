/*
 * Gives tests throwaway Windows surroundings: a temporary folder, access-list probes, a
 * child-process mode and a live window. Text crosses between UTF-16 Win32 calls and UTF-8 strings
 * through the two converters. The child mode is read from the process's own command line, so one
 * executable can be both parent and child. The window belongs to a separate thread: the
 * constructor waits for that thread's signal, the window procedure records clicks under a mutex,
 * and the destructor asks the window to close and joins.
 */
#include "platform_windows/win_fixture.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace wintest {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  // The first call only measures. The explicit length keeps a terminator out of the count: one
  // UTF-16 unit "é" gives n = 2. Zero length is an error to the API, hence the early return.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

TempDir::TempDir() {
  wchar_t base[MAX_PATH];
  ::GetTempPathW(MAX_PATH, base);
  std::random_device rd;
  // The random suffix keeps the folders of tests running at the same time apart.
  path_ = fs::path(base) / (L"zelvo-wintest-" + std::to_wstring(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code form keeps a file still held open by another process from throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string self_path() {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return utf8(std::wstring(buf, n));
}

std::string read_file(const fs::path& p) {
  // Binary mode keeps CR LF pairs as they are. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Every entry that grants access names the current user or the system itself (Wine keeps
// access lists as Unix permissions and always reports SYSTEM).
bool has_owner_only_dacl(const fs::path& p) {
  // dacl points into the block sd owns, so sd is freed only after the last entry is examined.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = p.native();
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return false;
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buf[256];
  DWORD size = 0;
  const bool have_user = ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  ::CloseHandle(token);
  // The SID lies inside buf, behind the TOKEN_USER header, so buf must outlive the comparisons.
  PSID user = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  PSID system = nullptr;
  ::ConvertStringSidToSidW(L"S-1-5-18", &system);
  // A null list grants everyone access and an empty one grants nobody, so both are refused before
  // the loop.
  bool ok = have_user && dacl && dacl->AceCount > 0;
  bool user_allowed = false;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) ok = false;
    else if (static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      // SidStart is the first word of a SID of variable length, so its address serves as the SID
      // pointer.
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      if (::EqualSid(sid, user)) user_allowed = true;
      else if (!::EqualSid(sid, system)) ok = false;
    }
  }
  ::LocalFree(system);
  ::LocalFree(sd);
  // The user must be named too: {user, SYSTEM} passes, {SYSTEM} alone fails, and {user, Everyone}
  // fails in the loop.
  return ok && user_allowed;
}

std::string sddl_of(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = p.native();
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
    return "(unreadable)";
  wchar_t* text = nullptr;
  // "(none)" remains if the descriptor was read but could not be turned into text.
  std::string out = "(none)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = utf8(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

namespace {

// Writing to the raw handle avoids the C runtime's buffering and newline translation, so "\n"
// stays one byte.
void write_stdout(const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

}  // namespace

// Helper modes, as the first argument "--zelvo-child" and a mode name:
//   echo ARGS…   writes each argument on its own line (UTF-8) and "err" to standard error; exits 7
//   sleep        sleeps 60 seconds
//   touch FILE [tags…]  creates FILE, then sleeps 60 seconds
bool child_main(int& exit_code) {
  int argc = 0;
  // The wide command line keeps non-ASCII arguments intact. The array and its strings are one
  // block, freed by one LocalFree.
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc < 3 || std::wstring(argv[1]) != L"--zelvo-child") {
    if (argv) ::LocalFree(argv);
    return false;
  }
  const std::wstring mode = argv[2];
  // An unknown mode, or touch without a file, still counts as a child run and exits with 0.
  exit_code = 0;
  if (mode == L"echo") {
    for (int i = 3; i < argc; ++i) write_stdout(utf8(argv[i]) + "\n");
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "err\n", 4, &n, nullptr);
    exit_code = 7;
  } else if (mode == L"sleep") {
    ::Sleep(60000);
  } else if (mode == L"touch" && argc >= 4) {
    // Share mode 0 keeps readers out until CloseHandle, by which time the note has been written.
    HANDLE h = ::CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // Our standard handles must be the null device: writing to them works and goes nowhere.
    DWORD n = 0;
    const BOOL wrote = ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &n, nullptr);
    const std::string note = wrote ? "stdout ok" : "stdout missing";
    ::WriteFile(h, note.data(), static_cast<DWORD>(note.size()), &n, nullptr);
    ::CloseHandle(h);
    ::Sleep(60000);
  }
  ::LocalFree(argv);
  return true;
}

bool under_wine() {
  // Wine's ntdll exports this function; the one in Windows does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string desktop_missing() {
  if (::GetSystemMetrics(SM_CXSCREEN) <= 0) return "needs a display (no screen)";
  return {};
}

TestWindow::TestWindow(const std::wstring& title, COLORREF colour, RECT where) {
  brush_ = ::CreateSolidBrush(colour);
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A window's messages go to the thread that created it, so creation and the message loop must
  // share this thread.
  thread_ = std::thread([this, title, where, ready] {
    thread_id_ = ::GetCurrentThreadId();
    const std::wstring cls = L"ZelvoTestWindow";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // Without this style Windows sends no WM_LBUTTONDBLCLK.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hbrBackground = brush_;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = cls.c_str();
    ::RegisterClassExW(&wc);  // once per process; later windows reuse it
    // WS_POPUP has no frame, so the client area fills `where`. The last argument hands `this` to
    // proc.
    hwnd_ = ::CreateWindowExW(0, cls.c_str(), title.c_str(), WS_POPUP | WS_VISIBLE, where.left, where.top,
                              where.right - where.left, where.bottom - where.top, nullptr, nullptr,
                              wc.hInstance, this);
    if (hwnd_) {
      // For a window 400 wide the control spans x = 10 to 190, which leaves the right half free
      // for clicks.
      edit_ = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10,
                                (where.right - where.left) / 2 - 20, 30, hwnd_, reinterpret_cast<HMENU>(kEditId),
                                wc.hInstance, nullptr);
      ::UpdateWindow(hwnd_);
    }
    ::SetEvent(ready);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  });
  ::WaitForSingleObject(ready, 10000);
  ::CloseHandle(ready);
}

TestWindow::~TestWindow() {
  // Only the owning thread may destroy a window, so it is asked by message: WM_CLOSE leads to
  // WM_DESTROY, whose quit message ends the loop. Without a window, WM_QUIT is posted directly.
  if (hwnd_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  else if (thread_id_) ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  // The join comes before the brush is deleted because the thread paints with it.
  if (thread_.joinable()) thread_.join();
  ::DeleteObject(brush_);
}

std::wstring TestWindow::edit_text() const {
  wchar_t buf[1024];
  // The timed send keeps a stuck window thread from blocking the test for longer than about two
  // seconds.
  DWORD_PTR n = 0;
  ::SendMessageTimeoutW(edit_, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf), SMTO_NORMAL, 2000, &n);
  return std::wstring(buf, n);
}

std::vector<POINT> TestWindow::clicks() const {
  std::lock_guard lock(mutex_);
  return clicks_;
}

LRESULT CALLBACK TestWindow::proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages that arrive before WM_NCCREATE find no stored pointer, hence the null checks on self
  // below.
  if (msg == WM_NCCREATE) {
    ::SetWindowLongPtrW(w, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  }
  auto* self = reinterpret_cast<TestWindow*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
  switch (msg) {
    case WM_LBUTTONDOWN:
    // The second press of a double click arrives as this message in place of WM_LBUTTONDOWN, so a
    // double click adds two positions and one double click.
    case WM_LBUTTONDBLCLK:
      if (self) {
        // The casts keep the sign: a low word of 0xFFFB means -5, not 65531.
        POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
        ::ClientToScreen(w, &p);
        std::lock_guard lock(self->mutex_);
        self->clicks_.push_back(p);
        if (msg == WM_LBUTTONDBLCLK) ++self->double_clicks_;
      }
      return 0;
    case WM_ERASEBKGND:
      // Windows of this class share the brush it was registered with, so each paints its own
      // colour here. Returning 1 reports the background as erased.
      if (self) {
        RECT r;
        ::GetClientRect(w, &r);
        ::FillRect(reinterpret_cast<HDC>(wp), &r, self->brush_);
        return 1;
      }
      break;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

}  // namespace wintest
