#pragma once
// Run summaries from the agent channel: what is kept of a machine's "run_summary" message
// (the sender's tenant and user come from its session, never from the message) and the
// JSON form of a stored run for GET /api/runs and the online list.
#include "core/json.hpp"
#include "store.hpp"

#include <string>

namespace zelvo::service {

// Runs kept per machine; older ones go.
inline constexpr int kRunsKeptPerMachine = 1000;

// Stores the summary; a message without a usable task or outcome is dropped (false).
bool store_run_summary(Store& store, const User& sender, const std::string& mid, const Json& message);

Json run_json(const RunRow& run);

}  // namespace zelvo::service
