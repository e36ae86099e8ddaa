#pragma once
// The request environment the planner gets with every chat request: saved task names, the
// work schedules with whether the request falls in working time, and what the program has.
#include "core/config_store.hpp"
#include "core/json.hpp"

#include <string>
#include <vector>

namespace zelvo::assistant {

// {tasks, [schedule, working_now], program_info}; `skills` are the names of the compiled skills.
Json build_request_environment(ConfigStore& store, bool working_now, const std::vector<std::string>& skills);

}  // namespace zelvo::assistant
