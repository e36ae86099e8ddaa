/*
 * Chooses the storage backend from one setting and formats the current UTC time to whole seconds.
 */
#include "store.hpp"

#include "pg_store.hpp"
#include "sqlite_store.hpp"

#include <chrono>
#include <ctime>

namespace zelvo::service {

std::string utc_now_iso() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // The _r form fills the caller's own tm, so concurrent calls share no buffer.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::unique_ptr<Store> open_store(const std::string& database, const std::filesystem::path& data_dir) {
  if (database.empty()) return open_sqlite_store(data_dir / "zelvo-service.db");
  return open_pg_store(database);
}

}  // namespace zelvo::service
