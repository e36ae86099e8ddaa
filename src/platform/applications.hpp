#pragma once
// Finding installed applications by the name a user would say.
#include <optional>
#include <string>
#include <vector>

namespace zelvo::platform {

struct AppCommand {
  std::vector<std::string> argv;  // program first, then its arguments
  std::string name;               // the program's file name, for messages
};

// Resolves a program name: an executable found through PATH (or a path to one), else an
// application entry of the desktop's menus (XDG data folders: file name, Name, Name[zh_CN],
// ignoring case), else for the common Windows names (notepad, calc, explorer) the desktop's
// text editor, calculator or file manager, for the browsers' names (chrome, google chrome,
// googlechrome, edge, brave, firefox) the installed browser of that name (Chromium for
// Chrome), and for cmd and powershell the desktop's terminal. On Windows: an existing file,
// else the launch aliases (chrome, edge, notepad…) with ".exe", searched on PATH, under App
// Paths (current user, then machine) and in the browsers' install locations. Nothing is ever
// run through a shell.
std::optional<AppCommand> resolve_application(const std::string& name);

// The argument list of a desktop entry's Exec line: quoting undone, field codes removed.
std::vector<std::string> desktop_exec_args(const std::string& exec);

}  // namespace zelvo::platform
