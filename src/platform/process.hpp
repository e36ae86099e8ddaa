#pragma once
// Processes: detached starts (no terminal, our descriptors not inherited), the command
// shell with captured output and a time-out, the process list with command lines, ending
// processes, and opening a file or address with the desktop's handler. On Windows the
// shell is cmd.exe (%ComSpec%), programs start with CREATE_NO_WINDOW and the null device as
// their standard handles, PATH is searched with PATHEXT, and batch files are only run
// through the shell (cmd.exe would read their arguments as commands).
#include "platform/types.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::platform {

struct ProcessInfo {
  int pid = 0;
  int parent_pid = 0;
  std::string name;               // short program name (as the system lists it)
  std::vector<std::string> args;  // command line, argv[0] first
  std::string command_line() const;  // args joined by blanks
  bool has_arg(std::string_view arg) const;  // an argument equal to arg or starting "arg="
};

// The program's file found through PATH the way the shell finds it (an empty entry is the
// working folder), as an absolute path; a name with "/" is returned as it is; empty when
// there is no such executable file.
std::string find_program(const std::string& name);

// Starts argv[0] (searched in PATH when it has no "/") detached: in its own session, with
// standard streams on /dev/null, default signal handling, no descriptor of ours, and never
// a zombie. Returns its process id; fails when the program cannot be started.
Result<int> start_detached(const std::vector<std::string>& argv, const std::string& work_dir = {});
// The command line run by /bin/sh -c, detached as above; the shell's process id.
Result<int> run_shell_detached(const std::string& command);

struct CommandOutput {
  int exit_code = -1;       // the exit status, or 128 + signal (Linux)
  bool timed_out = false;   // ended by us after the time-out
  std::string out;
  std::string err;
};
// Runs argv and waits for it, capturing its output, at most timeout_seconds (then the
// whole process group is killed). Fails only when it cannot be started.
Result<CommandOutput> run_capture(const std::vector<std::string>& argv, double timeout_seconds,
                                  const std::string& work_dir = {});
Result<CommandOutput> run_shell_capture(const std::string& command, double timeout_seconds);

std::vector<ProcessInfo> list_processes();
// This process's id.
int current_process_id();
// Whether the process exists and has not ended (a zombie counts as ended).
bool process_alive(int pid);
// SIGTERM, or SIGKILL when force. On Windows: the process's windows are asked to close
// (WM_CLOSE), and a process without windows, or with force, is terminated.
Outcome end_process(int pid, bool force = false);
// Ends every process whose program name contains program_part (ignoring case) and whose
// command line holds the argument (see ProcessInfo::has_arg); returns their ids.
std::vector<int> end_processes_with_arg(std::string_view program_part, std::string_view arg,
                                        bool force = false);

// Ends every process whose program name contains program_part (ignoring case), with its
// children when with_children; returns their ids.
std::vector<int> end_processes_named(std::string_view program_part, bool force = false,
                                     bool with_children = true);

// Opens a file or an address with the desktop's default handler (xdg-open; ShellExecuteExW
// "open" on Windows).
Outcome open_with_default_handler(const std::string& target);

}  // namespace zelvo::platform
