// The parts of the process services that are the same on every system: command-line
// matching and ending processes by name, on top of list_processes() and end_process().
#include "platform/process.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace zelvo::platform {

std::string ProcessInfo::command_line() const {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Starts at 1 to skip the program itself. "--id" matches "--id" and "--id=7" but not "--idle",
// because the character after the prefix must be "="; "--id=" matches any argument that starts
// with it.
bool ProcessInfo::has_arg(std::string_view arg) const {
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == arg) return true;
    if (!arg.empty() && arg.back() != '=' && a.size() > arg.size() && a.substr(0, arg.size()) == arg &&
        a[arg.size()] == '=')
      return true;
    if (!arg.empty() && arg.back() == '=' && a.substr(0, arg.size()) == arg) return true;
  }
  return false;
}

namespace {
// Compares the last path component of argv[0], so a folder name in the path does not match, and
// also the listed name, which is all there is without arguments.
bool program_matches(const ProcessInfo& p, std::string_view program_part) {
  if (p.args.empty()) return text::contains_ci(p.name, program_part);
  std::string program = p.args[0];
#ifdef _WIN32
  constexpr const char* separators = "/\\";
#else
  constexpr const char* separators = "/";
#endif
  if (auto sep = program.find_last_of(separators); sep != std::string::npos) program = program.substr(sep + 1);
  return text::contains_ci(program, program_part) || text::contains_ci(p.name, program_part);
}
}  // namespace

std::vector<int> end_processes_named(std::string_view program_part, bool force,
                                     bool with_children) {
  std::vector<int> ended;
  // A blank part ends nothing; an empty one would be contained in every name.
  if (text::trim(program_part).empty()) return ended;
  const int self = current_process_id();
  // One snapshot, taken before anything is ended, because children get another parent once theirs
  // is gone.
  auto all = list_processes();
  std::vector<int> targets;
  for (const auto& p : all)
    if (p.pid != self && program_matches(p, program_part)) targets.push_back(p.pid);
  // targets grows while it is walked, so deeper levels are reached: with 10 matched, 11 its child
  // and 12 the child of 11, it becomes 10, 11, 12. Skipping ids already listed keeps the walk
  // finite.
  if (with_children) {
    // Descendants too, whatever their names (helpers started by the program).
    for (std::size_t i = 0; i < targets.size(); ++i)
      for (const auto& p : all)
        if (p.parent_pid == targets[i] && p.pid != self &&
            std::find(targets.begin(), targets.end(), p.pid) == targets.end())
          targets.push_back(p.pid);
  }
  for (int pid : targets)
    if (end_process(pid, force)) ended.push_back(pid);
  // Holds only the processes for which end_process() reported success.
  return ended;
}

// Both the program and the argument must match; children are not followed, and processes listed
// without a command line are skipped.
std::vector<int> end_processes_with_arg(std::string_view program_part, std::string_view arg,
                                        bool force) {
  std::vector<int> ended;
  const int self = current_process_id();
  for (const auto& p : list_processes()) {
    if (p.pid == self || p.args.empty() || !program_matches(p, program_part)) continue;
    if (!p.has_arg(arg)) continue;
    if (end_process(p.pid, force)) ended.push_back(p.pid);
  }
  return ended;
}

}  // namespace zelvo::platform
