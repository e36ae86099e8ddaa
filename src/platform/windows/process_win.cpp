// Processes on Windows: CreateProcessW with CREATE_NO_WINDOW and the standard handles on
// the null device (or on pipes when the output is captured), only those handles inherited;
// a job object ends a timed-out command with everything it started; the process list from
// a Toolhelp snapshot with each command line read from the process.
#include "platform/process.hpp"

#include "core/text.hpp"
#include "platform/windows/win_text.hpp"

#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

namespace zelvo::platform {
namespace fs = std::filesystem;
namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // Only an argument that is not empty and holds no space, tab, newline, vertical tab or quote
  // goes in bare, backslashes untouched. An empty one must take the quoted path and become "", or
  // the child would see one argument fewer.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are counted and held back, because their meaning depends on what follows: only a
  // run that ends at a quote is read as escapes.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // For n backslashes before a quote, 2n+1 are written: the argument a\"b (n = 1) gets three
    // backslashes and the quote, which is read back as one backslash and a literal quote.
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line_of(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, win::wide(a));
  }
  return line;
}

// The extension keeps its dot and is lower-cased, so Setup.EXE gives ".exe"; a name without one
// gives an empty string.
std::wstring lower_ext(const fs::path& p) {
  std::wstring e = p.extension().native();
  ::CharLowerBuffW(e.data(), static_cast<DWORD>(e.size()));
  return e;
}

// The command shell, as %ComSpec% names it.
std::wstring shell_path() {
  std::wstring comspec = win::env(L"ComSpec");
  if (!comspec.empty()) return comspec;
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n) + L"\\cmd.exe";
}

// cmd.exe /d /s /c "command": /s takes the text between the outer quotes as it is.
std::wstring shell_command_line(const std::string& command) {
  // The command is not passed through append_quoted, since cmd.exe does not follow those rules:
  // dir "a b" ends up as /c "dir "a b"", and only the outermost pair of quotes is taken off.
  return L"\"" + shell_path() + L"\" /d /s /c \"" + win::wide(command) + L"\"";
}

bool is_batch(const fs::path& p) {
  const std::wstring e = lower_ext(p);
  return e == L".bat" || e == L".cmd";
}

// TRUE in the security attributes makes the handle inheritable, which a handle needs before a
// child can use it as a standard handle.
win::Handle open_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return win::Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &sa, OPEN_EXISTING, 0, nullptr));
}

// The standard handles of a child; only these are inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST),
// so it gets none of our files, sockets or pipes.
struct ChildStart {
  std::wstring application;  // empty: the first word of the command line
  std::wstring command_line;
  std::wstring work_dir;
  // Borrowed, not owned: the caller keeps them open until create_child has returned.
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  // Extra creation flags of the caller; create_child adds the ones that every child gets.
  DWORD flags = 0;
};

// On success both handles in the returned PROCESS_INFORMATION are open and belong to the caller,
// who must close them.
Result<PROCESS_INFORMATION> create_child(ChildStart& s) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = s.in;
  si.StartupInfo.hStdOutput = s.out;
  si.StartupInfo.hStdError = s.err;
  // The detached starts use one handle for both output and error, and the list must name a handle
  // only once: {in, out, out} becomes two entries. The attribute keeps a pointer to this array, so
  // it has to live until the attribute list is deleted.
  HANDLE list[3];
  int n = 0;
  for (HANDLE h : {s.in, s.out, s.err})
    if (std::find(list, list + n, h) == list + n) list[n++] = h;
  // The first call, without a buffer, is expected to fail; it is made only to learn the size.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr.data());
  bool have_list = size > 0 && ::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                   ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                               n * sizeof(HANDLE), nullptr, nullptr);
  if (have_list) si.lpAttributeList = attributes;
  DWORD flags = s.flags | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION pi{};
  std::wstring line = s.command_line;  // CreateProcessW may write into it
  BOOL ok = ::CreateProcessW(s.application.empty() ? nullptr : s.application.c_str(), line.data(), nullptr,
                             nullptr, TRUE, flags, nullptr, s.work_dir.empty() ? nullptr : s.work_dir.c_str(),
                             &si.StartupInfo, &pi);
  // The code is saved at once, before the clean-up calls below can replace the thread's last
  // error.
  DWORD err = ok ? 0 : ::GetLastError();
  if (!ok && (flags & CREATE_BREAKAWAY_FROM_JOB) && err == ERROR_ACCESS_DENIED) {
    // Our job does not let children leave it: start inside it instead.
    line = s.command_line;
    // Only the breakaway flag is dropped for the second try. The line was copied afresh because
    // the first call may have changed it.
    ok = ::CreateProcessW(s.application.empty() ? nullptr : s.application.c_str(), line.data(), nullptr, nullptr,
                          TRUE, flags & ~CREATE_BREAKAWAY_FROM_JOB, nullptr,
                          s.work_dir.empty() ? nullptr : s.work_dir.c_str(), &si.StartupInfo, &pi);
    err = ok ? 0 : ::GetLastError();
  }
  if (have_list) ::DeleteProcThreadAttributeList(attributes);
  if (!ok) return Result<PROCESS_INFORMATION>::failure(win::error_text(err));
  return pi;
}

// The program to run for argv[0]; batch files are refused, since cmd.exe would read their
// arguments as commands of its own (run them through run_shell_* instead).
Result<std::wstring> program_for(const std::string& name) {
  const std::string found = find_program(name);
  if (found.empty()) return Result<std::wstring>::failure("program not found: " + name);
  const fs::path p = win::wide(found);
  // The check is on the file that was found, not on the name given: "build" is refused too when
  // the search ends at build.cmd.
  if (is_batch(p))
    return Result<std::wstring>::failure("cannot start the batch file " + name +
                                         " with arguments directly; run it through the command shell");
  return p.native();
}

// Endings to try, in order. With PATHEXT ".EXE;.BAT", "tool" gives ".exe", ".bat"; "tool.exe"
// gives "", ".exe", ".bat"; "tool.txt" is treated like "tool", because .txt is not in the list.
std::vector<std::wstring> path_exts(const fs::path& name) {
  std::wstring list = win::env(L"PATHEXT");
  if (list.empty()) list = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> exts;
  std::size_t start = 0;
  // After the last piece start is size + 1, which ends the loop; empty pieces, as from ";;" or a
  // trailing ";", are skipped.
  while (start <= list.size()) {
    auto end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring e = list.substr(start, end - start);
    ::CharLowerBuffW(e.data(), static_cast<DWORD>(e.size()));
    if (!e.empty()) exts.push_back(e);
    start = end + 1;
  }
  // A name that already ends in one of them is tried as it is, first.
  const std::wstring own = lower_ext(name);
  std::vector<std::wstring> out;
  if (!own.empty() && std::find(exts.begin(), exts.end(), own) != exts.end()) out.push_back(L"");
  for (auto& e : exts) out.push_back(e);
  return out;
}

bool is_file(const fs::path& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  // A directory that happens to be named like a program does not count, nor does a path whose
  // attributes cannot be read.
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> split_command_line(const std::wstring& line) {
  std::vector<std::string> out;
  // The empty line must be caught here: CommandLineToArgvW answers an empty string with the path
  // of our own executable.
  if (line.empty()) return out;
  int n = 0;
  // The array and its strings are one allocation, so a single LocalFree releases both after the
  // copies are made.
  LPWSTR* args = ::CommandLineToArgvW(line.c_str(), &n);
  if (!args) return out;
  for (int i = 0; i < n; ++i) out.push_back(win::utf8(args[i]));
  ::LocalFree(args);
  return out;
}

// The command line of another process: ProcessCommandLineInformation, else read from its PEB.
std::wstring command_line_of_process(DWORD pid) {
  using NtQuery = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  // Looked up once at run time and kept; when it is not found, every command line comes back empty
  // and list_processes uses the process name instead.
  static const auto query = reinterpret_cast<NtQuery>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!query) return {};
  // Reading the PEB needs PROCESS_VM_READ, which is refused for more processes than the limited
  // query right. The second try gives up that right, and with it the PEB route, but can still use
  // the first query.
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!h.valid()) h.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return {};
  constexpr auto kCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
  ULONG len = 0;
  std::vector<unsigned char> buf(4096);
  LONG st = query(h.get(), kCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &len);
  // The call reports the length it needs, so a command line too long for the 4096 bytes gets one
  // more try with a buffer of that size.
  if (st < 0 && len > buf.size()) {
    buf.resize(len);
    st = query(h.get(), kCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &len);
  }
  if (st >= 0) {
    // The structure lies at the start of buf and its Buffer points to text in the same block, so
    // the text is copied before buf goes away. Length counts bytes: 20 means 10 characters.
    const auto* us = reinterpret_cast<const UNICODE_STRING*>(buf.data());
    if (us->Buffer && us->Length) return std::wstring(us->Buffer, us->Length / sizeof(wchar_t));
  }
  PROCESS_BASIC_INFORMATION basic{};
  if (query(h.get(), ProcessBasicInformation, &basic, sizeof basic, &len) < 0 || !basic.PebBaseAddress) return {};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  SIZE_T got = 0;
  // The addresses are valid only in the other process, so each level is copied over before the
  // next is followed: the PEB, then its parameters, then the text. Failure at one level gives an
  // empty line.
  if (!::ReadProcessMemory(h.get(), basic.PebBaseAddress, &peb, sizeof peb, &got) || !peb.ProcessParameters ||
      !::ReadProcessMemory(h.get(), peb.ProcessParameters, &params, sizeof params, &got) ||
      !params.CommandLine.Buffer || params.CommandLine.Length == 0)
    return {};
  std::wstring line(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(h.get(), params.CommandLine.Buffer, line.data(), params.CommandLine.Length, &got))
    return {};
  // Cut to what was really read; got is in bytes.
  line.resize(got / sizeof(wchar_t));
  return line;
}

BOOL CALLBACK close_windows_of(HWND w, LPARAM pid) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(w, &owner);
  // The message is posted, not sent, so a window that hangs cannot block us here.
  if (owner == static_cast<DWORD>(pid) && ::IsWindowVisible(w)) ::PostMessageW(w, WM_CLOSE, 0, 0);
  // TRUE keeps the enumeration going, so that each visible top-level window of the process is
  // asked.
  return TRUE;
}

// Uses the same test as close_windows_of, owner and visibility. A process with only hidden windows
// therefore counts as having none, and end_process does not wait for a close message that nobody
// would get.
bool has_windows(DWORD pid) {
  struct Search {
    DWORD pid;
    bool found = false;
  } search{pid};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner == s->pid && ::IsWindowVisible(w)) s->found = true;
        // FALSE ends the enumeration at the first match.
        return !s->found;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

// A name with a slash, backslash or colon is taken as a path and returned unchecked. Other names
// are looked up in PATH from left to right, with all endings tried in one directory before the
// next, so tool.bat in the first directory wins over tool.exe in the second. Empty means not
// found.
std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find_first_of("/\\:") != std::string::npos) return name;
  const fs::path wname = win::wide(name);
  std::wstring path = win::env(L"PATH");
  std::size_t start = 0;
  const auto exts = path_exts(wname);
  while (start <= path.size()) {
    auto end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    // An entry may be written in quotes, as "C:\My Tools"; they are not part of the directory
    // name.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // An empty entry, as in "C:\a;;C:\b", stands for the current directory, and so does an empty
    // PATH, since the loop runs at least once.
    if (dir.empty()) dir = L".";
    for (const auto& ext : exts) {
      fs::path candidate = fs::path(dir) / (wname.native() + ext);
      if (is_file(candidate)) {
        std::error_code ec;
        // The entry may be relative, as "." is, so the result is made absolute and no longer
        // depends on the current directory.
        return win::path_utf8(fs::absolute(candidate, ec).lexically_normal());
      }
    }
    if (end == path.size()) break;
  }
  return {};
}

// Returns the process id as soon as the process is created; success says nothing about how the
// program fares afterwards.
Result<int> start_detached(const std::vector<std::string>& argv, const std::string& work_dir) {
  if (argv.empty() || argv[0].empty()) return Result<int>::failure("no program to start");
  auto program = program_for(argv[0]);
  if (!program) return Result<int>::failure(program.error());
  win::Handle in = open_null(false), out = open_null(true);
  if (!in.valid() || !out.valid()) return Result<int>::failure("cannot open the null device: " + win::last_error_text());
  ChildStart s;
  s.application = program.value();
  s.command_line = command_line_of(argv);
  s.work_dir = win::wide(work_dir);
  s.in = in.get();
  // One handle serves both streams. Ours close when the function returns, while the child keeps
  // the copies it inherited.
  s.out = s.err = out.get();
  // A group of its own keeps a Ctrl+C meant for us away from the child, and leaving our job lets
  // it live on when that job is ended; create_child does without the second where it is not
  // allowed.
  s.flags = CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  auto started = create_child(s);
  if (!started) return Result<int>::failure("cannot start " + argv[0] + ": " + started.error());
  // Nobody waits for it: its handles go at once (Windows keeps no zombie).
  ::CloseHandle(started->hThread);
  ::CloseHandle(started->hProcess);
  return static_cast<int>(started->dwProcessId);
}

// No search by program_for here: the shell finds the command itself, batch files included. The
// child starts in our current directory, as work_dir stays empty.
Result<int> run_shell_detached(const std::string& command) {
  win::Handle in = open_null(false), out = open_null(true);
  if (!in.valid() || !out.valid()) return Result<int>::failure("cannot open the null device: " + win::last_error_text());
  ChildStart s;
  s.application = shell_path();
  s.command_line = shell_command_line(command);
  s.in = in.get();
  s.out = s.err = out.get();
  s.flags = CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  auto started = create_child(s);
  if (!started) return Result<int>::failure("cannot start the command shell: " + started.error());
  ::CloseHandle(started->hThread);
  ::CloseHandle(started->hProcess);
  return static_cast<int>(started->dwProcessId);
}

namespace {

// Starts the child with its output on two pipes and polls both in turn, so that neither fills up
// and blocks the child while we wait on the other. Reading ends when both pipes are closed,
// shortly after the program has exited, or at the deadline. Output read before a time-out is kept
// in the result.
Result<CommandOutput> capture(ChildStart s, double timeout_seconds, const std::string& what) {
  // Both ends of each pipe start out inheritable; the read ends lose that below, as the child
  // needs only the write ends.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!::CreatePipe(&out_r, &out_w, &sa, 0)) return Result<CommandOutput>::failure("cannot create a pipe: " + win::last_error_text());
  // The wrappers take ownership at once, so an early return further down closes both ends.
  win::Handle out_read(out_r), out_write(out_w);
  if (!::CreatePipe(&err_r, &err_w, &sa, 0)) return Result<CommandOutput>::failure("cannot create a pipe: " + win::last_error_text());
  win::Handle err_read(err_r), err_write(err_w);
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  win::Handle in = open_null(false);
  if (!in.valid()) return Result<CommandOutput>::failure("cannot open the null device: " + win::last_error_text());
  // The job holds everything the command starts, so a time-out ends all of it.
  win::Handle job(::CreateJobObjectW(nullptr, nullptr));
  s.in = in.get();
  s.out = out_w;
  s.err = err_w;
  // Suspended, so the program cannot start children of its own before it is in the job; those
  // would escape the time-out.
  s.flags |= CREATE_SUSPENDED;
  auto started = create_child(s);
  if (!started) return Result<CommandOutput>::failure("cannot start " + what + ": " + started.error());
  win::Handle process(started->hProcess), thread(started->hThread);
  // If the job cannot be used, a time-out ends only the program itself, not what it started.
  const bool in_job = job.valid() && ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  // Our copies of the write ends must go now: while we held one, the pipe would never count as
  // broken and the loop could not see the end of the output.
  out_write.reset();
  err_write.reset();
  in.reset();

  CommandOutput result;
  using clock = std::chrono::steady_clock;
  // Written as a negation so that NaN is caught as well as zero and negative values; all of them
  // become 1 ms.
  if (!(timeout_seconds > 0)) timeout_seconds = 0.001;
  // 2.5 seconds become 2500 ms. The cap of 1e7 seconds keeps the conversion to an integer in range
  // even for an infinite value.
  const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(std::min(timeout_seconds, 1e7) * 1000));
  HANDLE pipes[2] = {out_r, err_r};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  bool exited = false;
  clock::time_point exited_at{};
  while (open[0] || open[1]) {
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      DWORD avail = 0;
      // Peeking returns at once, whereas ReadFile on an empty pipe would block and hold up the
      // other pipe and the deadline.
      if (!::PeekNamedPipe(pipes[i], nullptr, 0, nullptr, &avail, nullptr)) {
        open[i] = false;  // broken pipe: every writer has closed it
        continue;
      }
      if (avail == 0) continue;
      char buf[8192];
      DWORD n = 0;
      // Asks for no more than is already there, so the read does not wait. With 20000 bytes
      // waiting, this round takes 8192 and later rounds take the rest.
      if (::ReadFile(pipes[i], buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) && n > 0) {
        sinks[i]->append(buf, n);
        got = true;
      }
    }
    // The end is noted only once and does not stop the loop, since output may still be waiting in
    // the pipes.
    if (!exited && ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      exited = true;
      exited_at = clock::now();
    }
    // A program that leaves a background child holding the pipes: stop reading soon after
    // the program itself has ended.
    if (exited && !got && clock::now() - exited_at > std::chrono::milliseconds(300)) break;
    // Checked in every round, even while data arrives, so a program that writes without end is
    // stopped too.
    if (clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    if (!got) ::WaitForSingleObject(process.get(), exited ? 10 : 5);
  }
  if (result.timed_out) {
    if (in_job) ::TerminateJobObject(job.get(), 1);
    else ::TerminateProcess(process.get(), 1);
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  // Read only after the wait above, since a running process would report STILL_ACTIVE. A command
  // ended by the time-out shows the code 1 given to it, so timed_out is what tells the two apart.
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace

// A failure result means the program could not be started; a non-zero exit code or a time-out
// comes back as a successful result with those fields set.
Result<CommandOutput> run_capture(const std::vector<std::string>& argv, double timeout_seconds,
                                  const std::string& work_dir) {
  if (argv.empty() || argv[0].empty()) return Result<CommandOutput>::failure("no program to run");
  auto program = program_for(argv[0]);
  if (!program) return Result<CommandOutput>::failure(program.error());
  ChildStart s;
  s.application = program.value();
  s.command_line = command_line_of(argv);
  s.work_dir = win::wide(work_dir);
  return capture(std::move(s), timeout_seconds, argv[0]);
}

// A command that cmd.exe cannot find is no failure here: the shell did start, and the problem
// shows in exit_code and err.
Result<CommandOutput> run_shell_capture(const std::string& command, double timeout_seconds) {
  ChildStart s;
  s.application = shell_path();
  s.command_line = shell_command_line(command);
  return capture(std::move(s), timeout_seconds, "the command shell");
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return out;
  PROCESSENTRY32W e{};
  // Must be set before the first call, or Process32FirstW fails.
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    ProcessInfo p;
    p.pid = static_cast<int>(e.th32ProcessID);
    p.parent_pid = static_cast<int>(e.th32ParentProcessID);
    p.name = win::utf8(e.szExeFile);
    // Id 0 is the idle process, which cannot be opened.
    if (e.th32ProcessID != 0) p.args = split_command_line(command_line_of_process(e.th32ProcessID));
    // So args always has at least one entry, even when the command line could not be read.
    if (p.args.empty()) p.args.push_back(p.name);
    out.push_back(std::move(p));
  }
  return out;
}

int current_process_id() { return static_cast<int>(::GetCurrentProcessId()); }

bool process_alive(int pid) {
  // Refused before the cast to DWORD, which would turn -1 into 4294967295.
  if (pid <= 0) return false;
  win::Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to open
  // A process that has ended can still be opened while somebody holds a handle to it, so opening
  // it proves nothing. The handle is signalled once the process ends; a time-out therefore means
  // it still runs.
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

// Without force the process's windows are asked to close (WM_CLOSE, as taskkill without
// /f); a process without a window has no gentler way and is ended at once.
Outcome end_process(int pid, bool force) {
  if (pid <= 0) return Outcome::failure("invalid process id");
  const auto id = static_cast<DWORD>(pid);
  // Success on this path means only that the request was posted. The program may ask its user
  // first or stay open, so a caller who needs it gone has to check process_alive.
  if (!force && has_windows(id)) {
    ::EnumWindows(close_windows_of, static_cast<LPARAM>(id));
    return {};
  }
  win::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, id));
  // Termination only begins here; the call can return before the process is gone.
  if (!h.valid() || !::TerminateProcess(h.get(), 1))
    return Outcome::failure("cannot end process " + std::to_string(pid) + ": " + win::last_error_text());
  return {};
}

Outcome open_with_default_handler(const std::string& target) {
  // Trimming serves this test alone; the target is passed on exactly as given.
  if (text::trim(target).empty()) return Outcome::failure("nothing to open");
  const std::wstring file = win::wide(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC lets the call finish its work before it returns, which matters when the calling thread
  // has no message loop or ends soon. NO_UI gives errors back to us instead of showing a message
  // box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return Outcome::failure("cannot open " + target + ": " + win::last_error_text());
  return {};
}

}  // namespace zelvo::platform
