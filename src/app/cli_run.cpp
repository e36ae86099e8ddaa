// zelvo-cli run: runs tasks of the configuration once, or as the robot loop with the
// work schedules. SIGINT and SIGTERM stop the run; the program ends once it stopped.
#include "app/cli_command.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "platform/files.hpp"
#include "app/headless_app.hpp"
#include "core/records.hpp"
#include "app/engine_setup.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine/robot_controller.hpp"

#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <set>

namespace zelvo::app {

namespace {

struct RunArgs {
  bool loop = false;
  bool all = false;
  Json params = Json::object();
  std::vector<std::string> names;
};

// Parses the arguments; returns an error message or empty.
std::string parse_run_args(const std::vector<std::string>& args, RunArgs& out) {
  // Options and names may come in any mix, and parsing stops at the first error. A repeated
  // --params replaces the earlier object as a whole; the two are not merged.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string params_text;
    bool has_params = false;
    if (a == "--loop") {
      out.loop = true;
    } else if (a == "--all") {
      out.all = true;
    } else if (a == "--params") {
      if (i + 1 >= args.size()) return "--params needs a JSON object";
      // Takes the next argument whatever it looks like: in "--params --loop" the text "--loop" is
      // read as JSON and refused, not taken as the option.
      params_text = args[++i];
      has_params = true;
    } else if (a.rfind("--params=", 0) == 0) {
      // The prefix is nine characters long, so --params={"n":1} leaves {"n":1}.
      params_text = a.substr(9);
      has_params = true;
    } else if (a == "--") {
      // Everything after "--" is a name, which is the way to give a task whose name itself starts
      // with two dashes.
      out.names.insert(out.names.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.rfind("--", 0) == 0) {
      return "unknown option " + a;
    } else {
      out.names.push_back(a);
    }
    if (has_params) {
      Json p = parse_json(params_text);
      if (p.is_discarded() || !p.is_object()) return "--params must be a JSON object";
      out.params = std::move(p);
    }
  }
  // Checked after the loop, so the order of --all and the names does not matter.
  if (out.all && !out.names.empty()) return "give either --all or task names, not both";
  if (!out.all && out.names.empty()) return "no task given (--all or NAME...)";
  return {};
}

}  // namespace

int run_run(const Paths& paths, const std::vector<std::string>& args) {
  RunArgs ra;
  if (const std::string err = parse_run_args(args, ra); !err.empty()) return usage_error(err);

  // Signals are taken by this thread alone: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads started later inherit this mask. A signal that arrives during the setup below stays
  // pending until the wait loop collects it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  config::init_folders(paths);
  ConfigStore store(paths, platform::atomic_write_file);
  HeadlessApp app(store);
  store.set_log_sink([&app](const std::string& line) { app.write_log(line); });
  store.load();

  std::vector<TaskRef> selected;
  const std::vector<TaskRef> all = store.tasks();
  if (ra.all) {
    selected = all;
  } else {
    // The configuration sets the order, not the command line: with tasks A, B, C, the arguments "C
    // A C" select A, then C, each once. Tasks that share a wanted name are all selected.
    const std::set<std::string> wanted(ra.names.begin(), ra.names.end());
    std::set<std::string> found;
    for (const auto& t : all) {
      const std::string name = t.name();
      if (wanted.count(name)) {
        selected.push_back(t);
        found.insert(name);
      }
    }
    // One unknown name refuses the whole command before any task has started.
    for (const auto& n : ra.names)
      if (!found.count(n)) return usage_error("unknown task: " + n);
  }
  if (selected.empty()) return 0;  // --all with no tasks configured

  RemoteRunContext remote;
  remote.ws_task_params = ra.params;
  app.set_remote_run(remote);

  std::shared_ptr<const rpa_engine::Engine> engine = app::make_engine(&app);
  rpa_engine::RobotController robot(app, engine);
  const bool started = ra.loop ? robot.start_loop(selected) : robot.start_single_run(selected, rpa_engine::Trigger::manual);
  if (!started) {
    std::cerr << "zelvo-cli: the run could not be started" << std::endl;
    return 1;
  }
  const timespec slice{0, 100 * 1000 * 1000};
  // The zero timeout makes this a mere poll; the pause is in sigtimedwait, which waits at most 100
  // ms (100,000,000 ns) and returns -1 when no signal came. After a stop request the loop goes on
  // until the robot is idle.
  while (!robot.wait_idle(std::chrono::milliseconds(0))) {
    siginfo_t info;
    if (sigtimedwait(&signals, &info, &slice) > 0) robot.stop_robot();
  }
  app.drain_ui();
  // Also the status after a stop by signal; the outcome of the tasks does not change it.
  return 0;
}

}  // namespace zelvo::app
