/*
 * Carries out one normalised step on the real desktop: StepExecutor::execute picks a handler by
 * the action, and the handler returns a note, returns nothing, or throws when the step cannot be
 * done. Steps aimed at a window or control pass through extract_target, which folds the different
 * ways of naming a target into one locator for the window search and the accessibility search.
 * Keyboard, mouse and window access are created at first use and kept by the executor. Keys land
 * wherever the focus is, so targeted typing first tries to activate the named window and refuses
 * to go on without its control.
 */
#include "skills/computer_operator/operator_actions.hpp"

#include "core/text.hpp"
#include "platform/accessibility.hpp"
#include "platform/applications.hpp"
#include "platform/file_moves.hpp"
#include "platform/input.hpp"
#include "platform/process.hpp"
#include "platform/windows.hpp"
#include "skills/computer_operator/operator_launch.hpp"
#include "skills/computer_operator/operator_steps.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace zelvo::skills {
namespace {

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Missing, null and "" count as not given, while 0 and false count as given. This is what lets a
// click at x = 0 pass as a coordinate.
bool non_empty(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return true;
}

std::string first_text(const Json& step, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto t = text_of(step, k); !t.empty()) return t;
  return {};
}

// For error messages only: the first filled field that can identify the target.
std::string target_label(const Json& locator) {
  std::string n = first_text(locator, {"name", "automation_id", "class_name"});
  return n.empty() ? "unknown target" : n;
}

// Only s is lowered, so the prefix has to be written in lower case. A text shorter than the prefix
// simply compares unequal.
bool starts_with_ci(const std::string& s, const char* prefix) {
  return text::lower(s.substr(0, std::char_traits<char>::length(prefix))) == prefix;
}

// Coordinates may arrive as numbers or as text. std::stod reads a leading number, so "120" and
// "120px" both give 120, while "abc" ends in the exception below.
double number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error("invalid screen coordinate: " + dump_compact(v));
}

}  // namespace

// Merges target, the step's own fields and selector in that order of priority; a key already set
// is not overwritten. {"target": "OK", "name": "Cancel", "selector": "#ok"} gives the name "OK"
// and the automation_id "ok".
Json extract_target(const Json& step) {
  Json locator = Json::object();
  if (const Json* t = member(step, "target")) {
    if (t->is_string()) locator["name"] = *t;
    else if (t->is_object()) locator = *t;
  }
  // A field of the step is copied only when it is filled, but in the locator presence alone
  // counts: a key that target brought along keeps its value even if that is empty.
  for (const char* key : {"name", "automation_id", "class_name", "control_type", "window_name", "search_depth", "timeout"})
    if (const Json* v = member(step, key); non_empty(v) && !locator.contains(key)) locator[key] = *v;
  // "id:save" and "#save" both stand for the automation id "save"; other text is taken as the
  // control's name.
  const std::string selector = text::trim(text_of(step, "selector"));
  if (!selector.empty()) {
    if (starts_with_ci(selector, "id:")) {
      if (!locator.contains("automation_id")) locator["automation_id"] = text::trim(selector.substr(3));
    } else if (selector[0] == '#') {
      // All leading # signs are dropped. For a selector made only of them find_first_not_of
      // returns npos, which substr would reject with an exception, so the text's size is used and
      // the id becomes empty.
      if (!locator.contains("automation_id"))
        locator["automation_id"] = text::trim(selector.substr(selector.find_first_not_of('#') == std::string::npos
                                                                   ? selector.size()
                                                                   : selector.find_first_not_of('#')));
    } else if (!locator.contains("name")) {
      locator["name"] = selector;
    }
  }
  return locator;
}

StepExecutor::StepExecutor(std::filesystem::path home, Confirm confirm)
    : home_(std::move(home)), confirm_(std::move(confirm)) {}
StepExecutor::~StepExecutor() = default;

// Created by the first step that needs it, so a plan made only of file steps does not depend on
// desktop input. Availability is tested on each call, and an object that reports itself
// unavailable is kept, not rebuilt.
platform::Input& StepExecutor::input() {
  if (!input_) input_ = std::make_unique<platform::Input>();
  if (!input_->available()) throw std::runtime_error("desktop input is not available: " + input_->reason());
  return *input_;
}

platform::DesktopWindows& StepExecutor::windows() {
  if (!windows_) windows_ = std::make_unique<platform::DesktopWindows>();
  if (!windows_->available()) throw std::runtime_error("desktop windows are not available: " + windows_->reason());
  return *windows_;
}

// Turns a failed result into an exception, the way handlers report failure. Empty keys return
// before input() is asked for, so they cannot fail.
void StepExecutor::send(const std::string& keys) {
  if (keys.empty()) return;
  auto sent = input().send_keys(keys);
  if (!sent) throw std::runtime_error(sent.error());
}

// The action is compared exactly, so it must already be in its normalised spelling. A returned
// string ends up among the results in ComputerOperator's report; nullopt means done with nothing
// to tell.
std::optional<std::string> StepExecutor::execute(const Json& step, const SpecialPaths& special) {
  const std::string action = text_of(step, "action");
  if (action == "show_desktop") return show_desktop(step);
  if (action == "arrange_desktop_icons")
    throw std::runtime_error("desktop icon arrangement is only supported on Windows");
  if (action == "launch_app") return launch_app(step);
  if (action == "activate_window") {
    activate_window(step);
    return std::nullopt;
  }
  if (action == "click" || action == "double_click") {
    click(step, action == "double_click");
    return std::nullopt;
  }
  if (action == "type_text") {
    type_text(step);
    return std::nullopt;
  }
  if (action == "hotkey") {
    // Both field names are accepted: a hotkey prefers keys over key, and press_key below prefers
    // key over keys.
    const std::string keys = first_text(step, {"keys", "key"});
    if (keys.empty()) throw std::runtime_error("missing hotkey");
    send(normalize_hotkey(keys));
    return std::nullopt;
  }
  if (action == "press_key") {
    const std::string key = first_text(step, {"key", "keys"});
    if (key.empty()) throw std::runtime_error("missing key");
    send(normalize_key_token(key));
    return std::nullopt;
  }
  if (action == "wait") {
    const Json* v = member(step, "seconds");
    // The general wait field stands in for a missing seconds, which is why
    // ComputerOperator::execute adds no pause of its own after this action.
    if (!v) v = member(step, "wait");
    sleep_s(coerce_seconds(v, 0.5, 60.0));
    return std::nullopt;
  }
  if (action == "create_directory") return create_directory(step, special, home_);
  if (action == "move_path") return move_path(step, special, home_);
  if (action == "organize_desktop_files") {
    std::string preferred;
    // The first filled field wins. If none is filled, preferred ends up empty and
    // resolve_desktop_path is left to choose the folder.
    for (const char* k : {"desktop_path", "target_path", "path"})
      if (preferred = text_of(step, k); !preferred.empty()) break;
    return organize_desktop(step, resolve_desktop_path(preferred, home_), home_);
  }
  throw std::runtime_error("unsupported action: " + action);
}

std::string StepExecutor::show_desktop(const Json& step) {
  auto shown = windows().show_desktop();
  if (!shown) throw std::runtime_error("cannot show the desktop: " + shown.error());
  sleep_s(coerce_seconds(member(step, "wait"), 0.6, 5.0));
  return "Desktop shown";
}

namespace {

// The local path of a file: address ("file:///a%20b", "file://localhost/x", "file:/x").
std::string file_url_path(const std::string& url) {
  std::string rest = url.substr(5);
  if (rest.rfind("//", 0) == 0) {
    rest.erase(0, 2);
    const auto slash = rest.find('/');
    const std::string host = text::lower(rest.substr(0, slash));
    // The result is compared with the local home folder, which would mean nothing for a path on
    // another machine.
    if (!host.empty() && host != "localhost") throw std::runtime_error("file address on another host is refused: " + url);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  // Query and fragment are cut off before decoding, so a %3F or %23 that belongs to the file name
  // stays in it and does not end the path.
  return text::percent_decode(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace

// Throws instead of returning a flag, so a caller cannot go on by overlooking the answer.
// launch_app calls it before a file or folder is handed to the default handler.
void StepExecutor::require_inside_home(const std::filesystem::path& p) const {
  if (!platform::path_is_inside(p, home_))
    throw std::runtime_error("path outside the home folder is refused: " + p.string());
}

// The form of the target decides, in this order: web or mail address, file: address, folder or
// non-executable file, program. Variables are expanded before the first test, so that each check
// and the final launch see the same text.
std::string StepExecutor::launch_app(const Json& step) {
  const std::string raw = text::trim(first_text(step, {"app", "command", "path", "file"}));
  if (raw.empty()) throw std::runtime_error("missing app or command");
  const std::string target = text::trim(expand_user_and_vars(raw, home_));

  for (const char* scheme : {"http://", "https://", "mailto:"}) {
    if (starts_with_ci(target, scheme)) {
      auto opened = platform::open_with_default_handler(target);
      if (!opened) throw std::runtime_error("failed to open " + target + ": " + opened.error());
      return "opened " + target;
    }
  }
  // Files and folders, also as file: addresses, open only inside the home folder.
  if (starts_with_ci(target, "file:")) {
    require_inside_home(file_url_path(target));
    auto opened = platform::open_with_default_handler(target);
    if (!opened) throw std::runtime_error("failed to open " + target + ": " + opened.error());
    return "opened " + target;
  }
  // With an error_code these queries do not throw for a path that cannot be examined; it counts as
  // absent, and the target is then tried as a program.
  std::error_code ec;
  const bool is_dir = std::filesystem::is_directory(target, ec);
  // The X_OK test separates documents from programs: an existing executable file skips this branch
  // and goes through resolve_launch and its consent check. Folders need a test of their own
  // because they usually carry the execute permission as well.
  if (is_dir || (std::filesystem::exists(target, ec) && ::access(target.c_str(), X_OK) != 0)) {
    require_inside_home(target);
    auto opened = platform::open_with_default_handler(target);
    if (!opened) throw std::runtime_error("failed to open " + target + ": " + opened.error());
    const auto name = std::filesystem::path(target).filename().string();
    // A folder is reported with its whole path, a file by its name alone.
    return "opened " + (is_dir || name.empty() ? target : name);
  }

  // A program, never through a shell. Anything but a plain application name is confirmed by
  // the user first, showing exactly what would start.
  auto app = resolve_launch(target);
  if (!app) {
    if (auto product = browser_product(target)) throw std::runtime_error(*product + " was not found on this machine");
    throw std::runtime_error("failed to launch command: " + target);
  }
  // Without a confirm callback the answer counts as no. The question is built from the same argv
  // that is started below, so both must keep using app->argv for the user's answer to apply to
  // what runs.
  if (app->needs_consent && !(confirm_ && confirm_(kLaunchConsentTitle, describe_launch(app->argv))))
    throw std::runtime_error("launch was not confirmed by the user: " + target);
  auto started = platform::start_detached(app->argv);
  if (!started) throw std::runtime_error("failed to launch " + app->name + ": " + started.error());
  sleep_s(0.2);
  return "launched " + app->name;
}

// Best effort before a control search; a locator without a window name is left alone.
void StepExecutor::activate_named_window(const Json& locator) {
  if (text_of(locator, "window_name").empty()) return;
  try {
    // Only the window's name and the timeout are passed on. class_name and automation_id describe
    // the control here, and activate_window would demand them of the window.
    Json window = {{"window_name", locator["window_name"]}};
    if (locator.contains("timeout")) window["timeout"] = locator["timeout"];
    activate_window(window);
    sleep_s(0.15);
  } catch (const std::exception&) {
    // The control search below decides: it fails when the window is not there.
  }
}

// Polls the window list until a match appears or the time runs out. Each given criterion must
// hold: the title exactly, the class as either class or instance name, and the automation id as
// the window's decimal id. {"window_name": "Files", "automation_id": "42"} accepts only window 42
// with the title "Files". Among several matches the first in the list is taken.
void StepExecutor::activate_window(const Json& step) {
  const Json locator = extract_target(step);
  const std::string title = text::trim(first_text(locator, {"window_name", "name"}));
  const std::string cls = text::trim(text_of(locator, "class_name"));
  const std::string id = text::trim(text_of(locator, "automation_id"));
  if (title.empty() && cls.empty() && id.empty()) throw std::runtime_error("missing window locator");
  const double timeout = coerce_seconds(member(locator, "timeout"), 3.0, 10.0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  // Fetched before the loop, so that a desktop without window access fails at once and does not
  // use up the timeout.
  auto& w = windows();
  for (;;) {
    // A failed listing is treated like an empty one and tried again until the deadline.
    auto all = w.list();
    if (all) {
      for (const auto& info : *all) {
        if (!title.empty() && info.title != title) continue;
        if (!cls.empty() && info.class_name != cls && info.instance != cls) continue;
        if (!id.empty() && std::to_string(info.id) != id) continue;
        // Keys and clicks of the next steps go to the active window: a window that could not
        // be activated fails the step rather than letting them land elsewhere.
        auto activated = w.activate(info.id);
        if (!activated)
          throw std::runtime_error("cannot activate window: " + (info.title.empty() ? std::to_string(info.id) : info.title) +
                                   ": " + activated.error());
        return;
      }
    }
    // Tested after the search, so the list is read at least once however short the timeout is.
    if (std::chrono::steady_clock::now() >= deadline) break;
    sleep_s(0.1);
  }
  throw std::runtime_error("window not found: " + (!title.empty() ? title : !id.empty() ? id : cls));
}

namespace {

// Case and surrounding blanks are ignored, so " Button " finds button. A missing or unknown type
// widens the search to any kind and is not an error.
platform::ControlKind control_kind(const std::string& control_type) {
  static const std::pair<const char*, platform::ControlKind> kinds[] = {
      {"button", platform::ControlKind::button},     {"edit", platform::ControlKind::edit},
      {"window", platform::ControlKind::window},     {"pane", platform::ControlKind::pane},
      {"menu", platform::ControlKind::menu},         {"menuitem", platform::ControlKind::menu_item},
      {"text", platform::ControlKind::text},         {"document", platform::ControlKind::document},
      {"list", platform::ControlKind::list},         {"listitem", platform::ControlKind::list_item},
      {"tab", platform::ControlKind::tab},           {"tabitem", platform::ControlKind::tab_item},
      {"tree", platform::ControlKind::tree},         {"treeitem", platform::ControlKind::tree_item},
  };
  const std::string t = text::lower(text::trim(control_type));
  for (const auto& [name, kind] : kinds)
    if (t == name) return kind;
  return platform::ControlKind::any;
}

// Levels below the desktop root: search_depth as a whole number, 6 when missing or zero,
// within 1 to 12.
int search_depth(const Json& locator) {
  const Json* v = member(locator, "search_depth");
  double depth = 0;
  if (v && v->is_number()) depth = v->get<double>();
  else if (v && v->is_string()) {
    try {
      // std::stoll stops at the first character that is not a digit, so "4.9" gives 4; text
      // without a leading number leaves the depth at 0 and so leads to the default.
      depth = static_cast<double>(std::stoll(text::trim(v->get<std::string>())));
    } catch (const std::exception&) {
    }
  }
  // NaN would pass through std::clamp unchanged, and converting it to int is undefined. Infinities
  // are reset as well and end up as the default.
  if (!std::isfinite(depth)) depth = 0;
  // Clamped before the cast, because a double outside the range of int must not be converted. The
  // bounds lie one beyond 1 and 12, which keeps zero distinct: -5 becomes -1 and then 1, 0.7
  // becomes 0 and then 6, 50 becomes 13 and then 12.
  const int whole = static_cast<int>(std::clamp(std::trunc(depth), -1.0, 13.0));
  return whole == 0 ? 6 : std::clamp(whole, 1, 12);
}

// The query travels with the control because focus and set_text take the query, while the control
// supplies the bounds for clicking.
struct FoundControl {
  platform::Control control;
  platform::ControlQuery query;
};

// The control of a locator through the accessibility tree, or nullopt.
std::optional<FoundControl> find_control(const Json& locator, bool required) {
  platform::ControlQuery query;
  query.name = text_of(locator, "name");
  query.automation_id = text_of(locator, "automation_id");
  // A type, a depth or a window name alone is not enough to search for a control. click passes
  // required as true and gets the exception; type_text passes false and words its own refusal.
  if (query.name.empty() && query.automation_id.empty()) {
    if (required) throw std::runtime_error("missing target locator");
    return std::nullopt;
  }
  query.kind = control_kind(text_of(locator, "control_type"));
  query.max_depth = search_depth(locator);
  auto& a11y = platform::Accessibility::shared();
  if (!a11y.available()) throw std::runtime_error("UI Automation is not available: " + a11y.reason());
  const double timeout = coerce_seconds(member(locator, "timeout"), 3.0, 10.0);
  auto found = a11y.find(query, timeout);
  if (!found) throw std::runtime_error(found.error());
  // A search that itself failed has already thrown above, whatever required says; only a plain
  // miss can become nullopt.
  if (!found->has_value()) {
    if (required) throw std::runtime_error("control not found: " + target_label(locator));
    return std::nullopt;
  }
  return FoundControl{**found, std::move(query)};
}

}  // namespace

// Coordinates win over a target, but only when both x and y are given; no window is activated then
// and no control is looked up. Fractions are cut towards zero, so "120.9" clicks at 120.
void StepExecutor::click(const Json& step, bool twice) {
  platform::Point p;
  if (non_empty(member(step, "x")) && non_empty(member(step, "y"))) {
    p = {static_cast<int>(std::trunc(number_of(step["x"]))), static_cast<int>(std::trunc(number_of(step["y"])))};
  } else {
    const Json locator = extract_target(step);
    activate_named_window(locator);
    auto found = find_control(locator, true);
    // Focus first (the control's window comes to the front and takes the keys); a control
    // that does not take the focus is clicked all the same.
    (void)platform::Accessibility::shared().focus(found->query);
    if (found->control.bounds.empty()) throw std::runtime_error("unable to click target control");
    p = found->control.bounds.center();
  }
  auto& in = input();
  (void)in.move_to(p);
  // The click is given the point as well, so a failed move is not fatal. The pause leaves the
  // application time to react to the pointer before the button goes down.
  sleep_s(0.15);
  auto done = twice ? in.double_click(p) : in.click(p);
  if (!done) throw std::runtime_error(done.error());
}

void StepExecutor::type_text(const Json& step) {
  const Json* text = nullptr;
  for (const char* k : {"text", "value", "content"})
    if ((text = member(step, k))) break;
  if (!text) throw std::runtime_error("missing text");
  // Values that are not strings are typed as compact JSON, so {"text": 42} types 42.
  const std::string value = text->is_string() ? text->get<std::string>() : dump_compact(*text);
  const Json locator = extract_target(step);
  // Every locator value counts as a target, the window name and the control type too: keys
  // meant for a named window must never land in whatever has the focus.
  bool has_target = false;
  for (const auto& item : locator.items()) has_target = has_target || non_empty(&item.value());
  const bool global_input = coerce_bool(member(step, "global_input"), false);
  const bool clear_first = coerce_bool(member(step, "clear_first"), false);

  if (has_target) {
    activate_named_window(locator);
    // A locator with only a window name also ends in the refusal below, since find_control needs a
    // name or an automation id.
    auto found = find_control(locator, false);
    if (!found) throw std::runtime_error("refusing blind typing because target was not found: " + target_label(locator));
    // An editable control takes the text as its value, without key events; one that is not
    // editable (or refuses) is clicked and gets the text typed.
    if (platform::Accessibility::shared().set_text(found->query, value)) return;
    if (!found->control.bounds.empty()) {
      auto& in = input();
      // If the click fails, accessibility focus is the second attempt; for a control without
      // bounds, in the other branch, it is the only one.
      if (!in.click(found->control.bounds.center())) (void)platform::Accessibility::shared().focus(found->query);
      sleep_s(0.1);
    } else {
      (void)platform::Accessibility::shared().focus(found->query);
      sleep_s(0.1);
    }
  } else if (!global_input) {
    throw std::runtime_error("type_text without a target requires global_input=true");
  }
  auto& in = input();
  // Needed only on the key route, as a value set through set_text has already returned. The pauses
  // let the application take in the selection before Delete arrives, and the deletion before the
  // text does.
  if (clear_first) {
    send("{Ctrl}a");
    sleep_s(0.05);
    send("{Delete}");
    sleep_s(0.05);
  }
  // The text is typed as it is: braces are characters here, line breaks press Enter.
  std::string lines;
  // A CR directly before LF is dropped, so "a\r\nb" presses Enter once; a CR on its own stays in
  // the text.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    lines += value[i];
  }
  std::size_t start = 0;
  // Types the text between line breaks and sends one Enter for each break. "a\n\nb" gives a,
  // Enter, Enter, b: the empty part types nothing but its break still counts. If typing fails
  // midway, the parts already sent remain.
  for (;;) {
    auto nl = lines.find('\n', start);
    auto part = std::string_view(lines).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!part.empty()) {
      auto typed = in.type_text(part);
      if (!typed) throw std::runtime_error(typed.error());
    }
    if (nl == std::string::npos) break;
    send("{Enter}");
    start = nl + 1;
  }
}

}  // namespace zelvo::skills
