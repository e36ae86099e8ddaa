#pragma once
// The store in a PostgreSQL database that several instances share.
#include "store.hpp"

#include <memory>
#include <string>

namespace zelvo::service {

// Connects, creates or migrates the schema; throws with the server's message.
std::unique_ptr<Store> open_pg_store(const std::string& conninfo);

}  // namespace zelvo::service
