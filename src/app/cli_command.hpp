#pragma once
// The sub-commands of zelvo-cli. Each one gets the folders and its own arguments and
// returns the exit status (2 for usage errors, with a usage line on standard error).
#include "core/paths.hpp"

#include <string>
#include <vector>

namespace zelvo::app {

struct Command {
  const char* name;
  const char* usage;  // arguments after the command name
  int (*run)(const Paths& paths, const std::vector<std::string>& args);
};

const std::vector<Command>& commands();

int usage_error(const std::string& message);
// Creates the data folder's sub-folders and makes the data folder the working folder (files
// written "in the working folder" land there); false, with the reason on standard error, when
// that fails.
bool enter_data_folder(const Paths& paths);

int run_config(const Paths& paths, const std::vector<std::string>& args);
int run_run(const Paths& paths, const std::vector<std::string>& args);
int run_agent(const Paths& paths, const std::vector<std::string>& args);
int run_plan(const Paths& paths, const std::vector<std::string>& args);
int run_ask(const Paths& paths, const std::vector<std::string>& args);
int run_skill(const Paths& paths, const std::vector<std::string>& args);
int run_login(const Paths& paths, const std::vector<std::string>& args);
int run_logout(const Paths& paths, const std::vector<std::string>& args);
int run_history(const Paths& paths, const std::vector<std::string>& args);

}  // namespace zelvo::app
