/*
 * Turns a request into a list of normalised desktop steps and runs them in order through one
 * StepExecutor. Steps given in the request come first; failing those, an instruction goes to the
 * AI together with local context, and a fixed plan stands in when planning a desktop layout
 * request fails or yields nothing. resolve_steps leaves the plan summary and the steps in members
 * that execute reads for its report, so resolving has to come first. Exceptions from planning or
 * from a step end the run and reach the caller as text.
 */
#include "skills/computer_operator/computer_operator.hpp"

#include "core/text.hpp"
#include "platform/user.hpp"
#include "skills/computer_operator/operator_actions.hpp"
#include "skills/computer_operator/operator_steps.hpp"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace zelvo::skills {
namespace fs = std::filesystem;
namespace {

// The order is the priority: {"goal": "tidy up", "text": "abc"} yields "tidy up".
const char* const kInstructionKeys[] = {"instruction", "goal", "prompt", "task", "content", "text", "requirement"};

// A value that is blank or not a string does not end the search: {"instruction": "  ", "task":
// "open mail"} gives "open mail". The result is empty when no key has usable text.
std::string instruction_of(const Json& data) {
  for (const char* k : kInstructionKeys) {
    const Json* v = member(data, k);
    if (v && v->is_string()) {
      std::string t = text::trim(v->get<std::string>());
      if (!t.empty()) return t;
    }
  }
  return {};
}

// Works on a copy, so the caller keeps its step lists. When resolve_steps gets as far as planning,
// these lists have yielded no usable step, and the planner is not shown them.
Json without_steps(const Json& data) {
  Json copy = data.is_object() ? data : Json::object();
  for (const char* k : {"steps", "operations", "actions"}) copy.erase(k);
  return copy;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The format section is dumped from a Json value, which keeps its quoting and nesting well
// formed when fields are added. An action added to StepExecutor is planned only if it is listed
// here too; organize_desktop_files is left out, and rule 11 asks for create_directory and
// move_path instead.
const std::string& planning_prompt() {
  static const std::string prompt = [] {
    Json example = {
        {"action", "show_desktop | arrange_desktop_icons | launch_app | activate_window | click | double_click | "
                   "type_text | hotkey | press_key | wait | create_directory | move_path"},
        {"app", "optional app name or command"},
        {"window_name", "optional window name"},
        {"target",
         {{"name", "optional control name"},
          {"automation_id", "optional automation id"},
          {"class_name", "optional class name"},
          {"control_type", "like button/edit/window/menuitem/listitem"}}},
        {"text", "text for type_text"},
        {"global_input", false},
        {"keys", "shortcut for hotkey, such as control+s"},
        {"key", "single key for press_key, such as enter"},
        {"clear_first", false},
        {"path", "path for create_directory"},
        {"source", "source path for move_path"},
        {"destination", "destination path for move_path"},
        {"destination_dir", "destination directory for move_path"},
        {"auto_arrange", true},
        {"align_to_grid", true},
        {"if_exists", "rename | skip | error"},
        {"x", 0},
        {"y", 0},
        {"seconds", 1.0},
        {"wait", 0.5},
    };
    Json format = {{"plan_summary", "short summary of the intended plan"}, {"steps", Json::array({example})}};
    return "You are a Windows desktop task planner.\n"
           "Your job is to turn a user request plus local context into a JSON execution plan.\n"
           "Return JSON only in this format:\n" +
           format.dump(2, ' ', false) +
           "\nRules:\n"
           "1. Use only the listed actions.\n"
           "2. For file and folder tasks, plan only from the given special_paths and directory_snapshots; never "
           "invent files that are not in the listing.\n"
           "3. Prefer minimal, low-surprise plans when the request is ambiguous.\n"
           "4. Avoid nested folder trees unless the user asks for them.\n"
           "5. Never delete files or folders; deletion is not supported.\n"
           "6. For desktop icon layout or desktop context-menu tasks, use show_desktop before any menu-navigation "
           "keys.\n"
           "7. Avoid bare letter menu mnemonics (such as a, g, v) unless the plan has already focused the UI it "
           "means to use; prefer shift+f10, arrow keys and enter.\n"
           "8. Never use type_text without a target unless global_input=true and it is clearly necessary.\n"
           "9. Prefer path aliases such as {desktop} inside known special paths.\n"
           "10. If desktop_layout_intent is true, prefer show_desktop plus arrange_desktop_icons; create "
           "directories or move paths only when the user explicitly asks to move items into folders.\n"
           "11. For organising files, use create_directory and move_path rather than one high-level action.\n"
           "12. Keep the plan concise and directly executable.";
  }();
  return prompt;
}

ComputerOperator::ComputerOperator() : ComputerOperator(OperatorOptions{}) {}

// ai and home get their defaults here because later code uses them without a check; console and
// confirm may stay empty, as they are tested where they are called.
ComputerOperator::ComputerOperator(OperatorOptions options) : options_(std::move(options)) {
  if (!options_.ai) options_.ai = skills::default_ai_call();
  if (options_.home.empty()) options_.home = platform::home_dir();
}

// The callback holds its own copy of env, so it does not refer to the constructor's argument after
// the constructor has returned.
ComputerOperator::ComputerOperator(const skills::SkillEnv& env) : ComputerOperator(OperatorOptions{}) {
  options_.confirm = [env](const std::string& title, const std::string& text) { return env.confirm(title, text); };
}

void ComputerOperator::log(const std::string& line) const {
  if (options_.console) options_.console(line);
  else std::cerr << line << std::endl;
}

// A desktop folder that cannot be resolved leaves the alias out instead of failing, since steps
// such as clicks and hotkeys need no path.
SpecialPaths ComputerOperator::special_paths(const Json& data) const {
  SpecialPaths paths;
  try {
    paths["desktop"] = resolve_desktop_path(text_of(data, "desktop_path"), options_.home);
  } catch (const std::exception&) {
  }
  return paths;
}

Json ComputerOperator::build_planning_context(const std::string& instruction, const Json& data) {
  const Json input = without_steps(data);
  const SpecialPaths special = special_paths(data);
  const bool layout = is_desktop_layout_request(instruction, input);
  Json paths = Json::object();
  for (const auto& [alias, folder] : special) paths[alias] = folder.string();
  Json snapshots = Json::object();
  // The listing is taken only when the desktop was resolved and the request is not about layout. A
  // layout request therefore goes out with empty directory_snapshots and desktop_layout_intent set
  // to true, the flag that rule 10 of the prompt refers to.
  if (auto d = special.find("desktop");
      d != special.end() && !layout && should_include_desktop_snapshot(instruction, input))
    snapshots["desktop"] = desktop_listing(d->second);
  return Json{{"instruction", instruction},
              {"input_data", input},
              {"special_paths", paths},
              {"directory_snapshots", snapshots},
              {"desktop_layout_intent", layout}};
}

// A reply that is not a JSON object throws before the members are touched. An object without steps
// is no error here: it is normalised as an empty list, and resolve_steps decides what follows.
Json ComputerOperator::plan_steps_from_instruction(const std::string& instruction, const Json& data) {
  const Json context = build_planning_context(instruction, data);
  const std::string reply = options_.ai(planning_prompt(), dump_compact(context));
  const Json plan = clean_json(reply);
  if (!plan.is_object()) throw std::runtime_error("the AI plan is not a JSON object");
  plan_summary_ = text::trim(text_of(plan, "plan_summary"));
  // "summary" is accepted as a second name when plan_summary is missing or blank.
  if (plan_summary_.empty()) plan_summary_ = text::trim(text_of(plan, "summary"));
  const Json* steps = member(plan, "steps");
  planned_steps_ = normalize_steps(steps ? *steps : Json::array());
  return planned_steps_;
}

// Only a desktop layout request has a fixed plan; for other requests the result is an empty array
// and the members stay as they are.
Json ComputerOperator::fallback_steps(const std::string& instruction, const Json& data) {
  if (!is_desktop_layout_request(instruction, data)) return Json::array();
  plan_summary_ = "Show the desktop and arrange desktop icons into an orderly grid.";
  planned_steps_ = normalize_steps(Json::array(
      {Json{{"action", "show_desktop"}, {"wait", 0.8}},
       Json{{"action", "arrange_desktop_icons"}, {"auto_arrange", true}, {"align_to_grid", true}}}));
  return planned_steps_;
}

// Tries the sources in turn: the data itself as a step, the three list keys, then the instruction.
// A source that normalises to nothing passes on to the next, so {"steps": [], "instruction": "open
// mail"} still reaches the planner.
Json ComputerOperator::resolve_steps(const Json& raw) {
  // Cleared first, so that an object used twice does not report the plan of its previous request.
  plan_summary_.clear();
  planned_steps_ = Json::array();
  const Json data = raw.is_object() ? raw : Json::object();
  if (!normalize_action(text_of(data, "action")).empty()) {
    Json steps = normalize_steps(Json::array({data}));
    if (!steps.empty()) return planned_steps_ = steps;
  }
  for (const char* k : {"steps", "operations", "actions"}) {
    if (const Json* v = member(data, k)) {
      Json steps = normalize_steps(*v);
      if (!steps.empty()) return planned_steps_ = steps;
    }
  }
  const std::string instruction = instruction_of(data);
  if (instruction.empty()) return Json::array();
  Json steps;
  // A planning failure is absorbed only where a fixed plan exists; otherwise it travels on to
  // execute, which reports it as text.
  try {
    steps = plan_steps_from_instruction(instruction, data);
  } catch (const std::exception&) {
    if (is_desktop_layout_request(instruction, data)) return fallback_steps(instruction, data);
    throw;
  }
  if (steps.empty()) return fallback_steps(instruction, data);
  return steps;
}

// Stops at the first step that throws; the steps before it stay done, as nothing is rolled back.
// On success the text reads "Plan: ... ; Steps: ... ; Results: a | b", where the plan and the
// results are left out when empty.
std::string ComputerOperator::execute(const Json& skill_data) {
  try {
    const Json data = skill_data.is_object() ? skill_data : Json::object();
    const Json steps = resolve_steps(data);
    if (steps.empty()) return "No executable computer-operation steps were provided. Please pass instruction or steps.";
    const SpecialPaths special = special_paths(data);
    // One executor serves the whole run, so the input and window access it creates are shared by
    // the steps.
    StepExecutor executor(options_.home, options_.confirm);
    std::vector<std::string> notes;
    const std::size_t total = steps.size();
    for (std::size_t i = 0; i < total; ++i) {
      const Json& step = steps[i];
      const std::string action = text_of(step, "action");
      log("[computer_operator] Step " + std::to_string(i + 1) + "/" + std::to_string(total) + ": " + action);
      if (auto note = executor.execute(step, special)) {
        std::string n = text::trim(*note);
        if (!n.empty()) notes.push_back(n);
      }
      // A wait step has already slept in the executor, which falls back to this same field when
      // seconds is missing. Without the check {"action": "wait", "wait": 2} would pause for 4
      // seconds.
      if (action != "wait") {
        const double pause = coerce_seconds(member(step, "wait"), 0.0, 60.0);
        if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
      }
    }
    std::vector<std::string> parts;
    if (!plan_summary_.empty()) parts.push_back("Plan: " + plan_summary_);
    // Each path of resolve_steps that returns steps also stores them in planned_steps_, so this
    // summary covers the steps that were run.
    parts.push_back("Steps: " + summarize_steps(planned_steps_));
    if (!notes.empty()) {
      std::string joined;
      for (const auto& n : notes) joined += (joined.empty() ? "" : " | ") + n;
      parts.push_back("Results: " + joined);
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ; ") + p;
    return out;
  } catch (const std::exception& e) {
    log(std::string("computer_operator execution failed: ") + e.what());
    return std::string("Computer operation failed: ") + e.what();
  }
}

}  // namespace zelvo::skills

// Stands outside the namespace, hence the fully qualified class name.
ZELVO_SKILL_UNIT(computer_operator, unit) {
  unit.add<zelvo::skills::ComputerOperator>("ComputerOperator");
}
