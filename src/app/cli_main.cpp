// zelvo-cli: the headless programs of Zelvo Pro.
#include "app/cli_command.hpp"
#include "core/config.hpp"
#include "platform/user.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace zelvo::app {

// The one list behind both dispatch and help: main compares names exactly, and usage_text prints
// the entries in this order. A new command needs only a row here and its function.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"config", "", run_config},
      {"run", "[--loop] [--params JSON] (--all | NAME...)", run_run},
      {"agent", "[--url URL] [--ping-interval S] [--pong-timeout S]", run_agent},
      {"skill", "NAME [--data JSON] [--yes]", run_skill},
      {"plan", "[--env JSON] TEXT...", run_plan},
      {"ask", "[--yes] [--attach FILE]... TEXT...", run_ask},
      {"login", "[--user NAME]", run_login},
      {"logout", "", run_logout},
      {"history", "[--task NAME] [--failed] [--limit N] | RUN_ID", run_history},
  };
  return kCommands;
}

namespace {

std::string usage_text() {
  std::string s = "usage: zelvo-cli [--data-dir DIR] <command>\n  commands:";
  for (const auto& c : commands()) {
    s += "\n    ";
    s += c.name;
    // Commands without arguments have an empty usage string, never null, since it is dereferenced
    // here.
    if (*c.usage) {
      s += " ";
      s += c.usage;
    }
  }
  return s;
}

}  // namespace

// Returns the exit status 2 so that a command can report and leave in one statement. An empty
// message prints the usage text alone.
int usage_error(const std::string& message) {
  if (!message.empty()) std::cerr << "zelvo-cli: " << message << "\n";
  std::cerr << usage_text() << std::endl;
  return 2;
}

// Relative paths resolve against the data folder afterwards, so paths from the command line must
// be made absolute before this call, as run_ask does for --attach.
bool enter_data_folder(const Paths& paths) {
  config::init_folders(paths);
  std::error_code ec;
  std::filesystem::current_path(paths.data_dir, ec);
  if (ec) {
    std::cerr << "zelvo-cli: cannot enter the data folder " << paths.data_dir << ": " << ec.message() << std::endl;
    return false;
  }
  return true;
}

}  // namespace zelvo::app

int main(int argc, char** argv) {
  using namespace zelvo;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::filesystem::path data_dir;
  std::size_t i = 0;
  // Only options ahead of the command name are read here; the first word without a double dash
  // ends the loop, and what follows it belongs to the command.
  while (i < args.size() && args[i].rfind("--", 0) == 0) {
    // A final --data-dir without a value fails this test and ends up as an unknown option. When
    // the option is repeated, the last folder counts.
    if (args[i] == "--data-dir" && i + 1 < args.size()) {
      data_dir = args[i + 1];
      i += 2;
    } else if (args[i].rfind("--data-dir=", 0) == 0) {
      data_dir = args[i].substr(11);
      ++i;
    } else if (args[i] == "--help" || args[i] == "-h") {
      // The status 2 from usage_error is dropped on purpose: asking for help counts as success.
      app::usage_error("");
      return 0;
    } else {
      return app::usage_error("unknown option " + args[i]);
    }
  }
  if (i >= args.size()) return app::usage_error("no command given");
  const std::string name = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  for (const auto& c : app::commands()) {
    if (name == c.name) {
      // Covers finding the folders as well as the command itself, so a standard exception from
      // either ends as one line and status 1 instead of terminating the program.
      try {
        const Paths paths = Paths::detect(platform::home_dir(), platform::program_dir(), data_dir);
        return c.run(paths, rest);
      } catch (const std::exception& e) {
        std::cerr << "zelvo-cli: " << e.what() << std::endl;
        return 1;
      }
    }
  }
  return app::usage_error("unknown command " + name);
}
