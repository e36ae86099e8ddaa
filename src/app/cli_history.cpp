// zelvo-cli history: the recorded runs of the data folder, newest first, one JSON line
// each; with a run id, that run with its steps as one JSON object.
#include "app/cli_command.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "rpa_engine/history/run_history.hpp"

#include <iostream>

namespace zelvo::app {

namespace {

// Indent -1 keeps the document on one line. The replace handler substitutes invalid UTF-8, where
// the default would throw and break off the listing.
std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gives nothing for unreadable text as well as for zero and negative numbers, so callers need a
// single test.
std::optional<long long> positive(const std::string& s) {
  const auto n = text::py_int(s);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace

// The whole command line is checked before the history is opened, so a usage error leaves the data
// folder untouched.
int run_history(const Paths& paths, const std::vector<std::string>& args) {
  rpa_engine::RunQuery query;
  std::optional<long long> run_id;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--task") {
      if (i + 1 >= args.size()) return usage_error("--task needs a task name");
      query.task = args[++i];
    } else if (a == "--failed") {
      query.failed_only = true;
    } else if (a == "--limit") {
      if (i + 1 >= args.size()) return usage_error("--limit needs a number");
      const auto n = positive(args[++i]);
      if (!n) return usage_error("--limit must be a positive whole number");
      // The cap is applied in long long before narrowing: 5000000000 becomes 1000000 and cannot
      // overflow the int.
      query.limit = static_cast<int>(std::min<long long>(*n, 1000000));
    } else if (a.rfind("--", 0) == 0) {
      // Only a double dash marks an option; "-5" falls through to the run id and is refused there
      // as not positive.
      return usage_error("unknown option " + a);
    } else if (!run_id) {
      run_id = positive(a);
      if (!run_id) return usage_error("a run id is a positive whole number: " + a);
    } else {
      return usage_error("only one run id");
    }
  }
  // Checked after the loop because the id and the filters may come in either order.
  if (run_id && (query.failed_only || !query.task.empty()))
    return usage_error("a run id takes no --task or --failed");

  rpa_engine::HistoryOptions options;
  options.dir = paths.data_dir;
  options.max_runs = settings()->history_max_runs;
  // Log lines go to standard error so that standard output holds nothing but JSON lines.
  options.log = [](const std::string& line) { std::cerr << line << std::endl; };
  const auto store = rpa_engine::RunHistory::open(std::move(options));
  if (run_id) {
    const auto detail = store->detail(*run_id);
    if (!detail) {
      std::cerr << "zelvo-cli: no run " << *run_id << std::endl;
      return 1;
    }
    std::cout << dump_line(rpa_engine::detail_json(*detail)) << std::endl;
    return 0;
  }
  for (const auto& run : store->list(query)) std::cout << dump_line(rpa_engine::summary_json(run)) << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace zelvo::app
