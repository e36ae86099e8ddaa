#pragma once
// The user's working folders, kept under "Workspaces" in config.json. Every change is
// saved at once.
#include "core/config_store.hpp"

#include <string>

namespace zelvo::workspaces {

Json get_workspaces(ConfigStore& store);
std::string get_active_workspace(ConfigStore& store);
void set_active_workspace(ConfigStore& store, const std::string& name);
void add_workspace(ConfigStore& store, const std::string& name, const std::string& path);
void remove_workspace(ConfigStore& store, const std::string& name);

}  // namespace zelvo::workspaces
