/*
 * Turns loosely worded desktop steps into one vocabulary and derives texts and yes/no answers from
 * them. A reply goes through clean_json to become JSON, and normalize_steps rewrites each usable
 * step with one action name and the main argument names. The summaries compare against those final
 * action names, so steps have to be normalised before they are summarised. The key functions and
 * the value coercions work on single values, and the request tests on the instruction plus its
 * data. The functions share no changing state, just constant lookup tables.
 */
#include "core/text.hpp"
#include "skills/computer_operator/operator_steps.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

namespace zelvo::skills {
namespace {

using text::lower;
using text::trim;

// An absent member, null, "", [] and {} count as empty; 0 and false count as values, so an alias
// cannot replace them.
bool non_empty(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// Copies the alias value only when the main name holds nothing, so an explicit main value wins.
// The alias stays in the step.
void fill(Json& step, const char* main, const char* alt) {
  const Json* a = member(step, alt);
  if (non_empty(a) && !non_empty(member(step, main))) step[main] = *a;
}

// Plain substring search without word boundaries: "folder" is also found in "folders". The text
// must already be lower-cased, since the words are.
bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const char* w) { return text.find(w) != std::string::npos; });
}

}  // namespace

// The pointer refers into obj, so it is usable only while obj lives and that member is not
// removed.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Values that are not strings come back as compact JSON, so true reads "true" and a list keeps its
// brackets.
std::string text_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return dump_compact(*v);
}

// Unknown names pass through trimmed and lower-cased instead of failing: " Open_App " becomes
// "launch_app", while "Scroll" becomes "scroll".
std::string normalize_action(const std::string& name) {
  static const std::map<std::string, std::string> aliases = {
      {"focus_desktop", "show_desktop"},
      {"arrange_desktop", "arrange_desktop_icons"}, {"organize_desktop", "arrange_desktop_icons"},
      {"sort_desktop", "arrange_desktop_icons"}, {"sort_desktop_icons", "arrange_desktop_icons"},
      {"launch", "launch_app"}, {"open", "launch_app"}, {"open_app", "launch_app"},
      {"open_file", "launch_app"},
      {"activate", "activate_window"}, {"focus", "activate_window"}, {"focus_window", "activate_window"},
      {"doubleclick", "double_click"}, {"dblclick", "double_click"},
      {"type", "type_text"}, {"input", "type_text"}, {"write", "type_text"}, {"send_text", "type_text"},
      {"shortcut", "hotkey"}, {"keypress", "hotkey"}, {"send_keys", "hotkey"},
      {"sleep", "wait"}, {"delay", "wait"}, {"pause", "wait"},
      {"mkdir", "create_directory"}, {"make_directory", "create_directory"},
      {"create_folder", "create_directory"}, {"make_folder", "create_directory"},
      {"move", "move_path"}, {"move_item", "move_path"}, {"move_file", "move_path"},
      {"move_folder", "move_path"},
  };
  std::string n = lower(trim(name));
  auto it = aliases.find(n);
  return it == aliases.end() ? n : it->second;
}

// Works on copies, so the caller's steps stay as they were. Input that is neither an object nor a
// list gives an empty list.
Json normalize_steps(const Json& steps) {
  Json list = steps.is_object() ? Json::array({steps}) : steps;
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    Json step = element;
    const std::string action = normalize_action(text_of(step, "action"));
    if (action.empty()) continue;
    // The two key actions prefer opposite names, so each one takes the other's as its alias.
    if (action == "hotkey") fill(step, "keys", "key");
    if (action == "press_key") fill(step, "key", "keys");
    // Tests presence, not emptiness: a "seconds" of null still keeps "duration" and "wait" from
    // being used. "duration" is tried first.
    if (action == "wait" && !member(step, "seconds")) {
      if (const Json* d = member(step, "duration")) step["seconds"] = *d;
      else if (const Json* w = member(step, "wait")) step["seconds"] = *w;
    }
    // Order decides between aliases: once "folder" has filled the path, "directory" no longer
    // changes it.
    if (action == "create_directory") {
      fill(step, "path", "folder");
      fill(step, "path", "directory");
    }
    // "to" fills the destination and "target_directory" fills destination_dir; the two stay
    // separate members.
    if (action == "move_path") {
      fill(step, "source", "from");
      fill(step, "source", "source_path");
      fill(step, "destination", "to");
      fill(step, "destination_dir", "target_directory");
    }
    // Flags that are present become real booleans, and unrecognised values become false. Absent
    // flags stay absent.
    for (const char* key : {"clear_first", "global_input", "dry_run"})
      if (const Json* v = member(step, key)) step[key] = coerce_bool(v, false);
    // A blank value becomes "rename"; a missing member is not added, so later code can still tell
    // it was not given.
    if (member(step, "if_exists")) {
      std::string v = lower(trim(text_of(step, "if_exists")));
      step["if_exists"] = v.empty() ? "rename" : v;
    }
    // Stores the resolved name, which summarize_step compares against; an alias left here would be
    // summarised without its arguments.
    step["action"] = action;
    out.push_back(std::move(step));
  }
  return out;
}

// Numbers are compared by their written form: 1 gives true and 0 gives false, but 2 or 1.0 matches
// no word and gives the fallback.
bool coerce_bool(const Json* value, bool fallback) {
  if (!value || value->is_null()) return fallback;
  if (value->is_boolean()) return value->get<bool>();
  std::string t = lower(trim(value->is_string() ? value->get<std::string>() : dump_compact(*value)));
  if (t == "1" || t == "true" || t == "yes" || t == "y" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "n" || t == "off") return false;
  return fallback;
}

// Accepts a number or numeric text and limits the result to 0..maximum, the fallback included:
// with a maximum of 60, a fallback of 90 gives 60. The maximum must not be negative.
double coerce_seconds(const Json* value, double fallback, double maximum) {
  double v = fallback;
  if (value && value->is_number()) {
    v = value->get<double>();
  } else if (value && value->is_string()) {
    const std::string t = trim(value->get<std::string>());
    char* end = nullptr;
    double parsed = std::strtod(t.c_str(), &end);
    // The number has to use up the whole text: "1.5" is taken, "2s" leaves the fallback.
    if (!t.empty() && end && *end == '\0') v = parsed;
  }
  // NaN is the one value unequal to itself. It has to go before the clamp, whose comparisons would
  // let it through.
  if (!(v == v)) v = fallback;  // NaN
  return std::clamp(v, 0.0, maximum);
}

// The data is searched as JSON text, so its member names count as well as its values.
std::string request_text(const std::string& instruction, const Json& data) {
  return lower(instruction + "\n" + dump_compact(data));
}

// A relocation word overrules a layout word: "整理桌面文件" contains "整理桌面" but also "桌面文件", so the
// result is false.
bool is_desktop_layout_request(const std::string& instruction, const Json& data) {
  const std::string t = request_text(instruction, data);
  const bool layout = contains_any(t, {"整理桌面", "重排桌面", "桌面排序", "排序桌面", "桌面有序", "桌面图标",
                                        "图标排序", "图标排列", "图标对齐", "对齐到网格", "arrange desktop",
                                        "sort desktop", "desktop icons", "align to grid", "auto arrange"});
  const bool relocation = contains_any(t, {"文件夹", "folder", "directory", "move", "移动", "搬到", "分类",
                                            "归档", "整理文件", "创建文件夹", "放到", "桌面文件", "shortcut folder"});
  return layout && !relocation;
}

// One word is enough here, and nothing overrules it: "sort desktop into folders" fails the layout
// test but passes this one.
bool should_include_desktop_snapshot(const std::string& instruction, const Json& data) {
  return contains_any(request_text(instruction, data),
                      {"desktop", "桌面", "file", "folder", "directory", "文件", "文件夹"});
}

namespace {
// Key order is priority; an empty value falls through to the next key.
std::string first_text(const Json& step, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto t = text_of(step, k); !t.empty()) return t;
  return {};
}

// The first n characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  // Cuts between code points by stepping over continuation bytes (10xxxxxx), so a character is not
  // split. For "桌面" and n = 1 the result is the 3 bytes of "桌".
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

// Expects a normalised action name. Actions without a case of their own are shown by name alone.
std::string summarize_step(const Json& step) {
  const std::string a = text_of(step, "action");
  if (a == "launch_app") return "launch_app(" + first_text(step, {"app", "command", "path"}) + ")";
  if (a == "activate_window") return "activate_window(" + first_text(step, {"window_name", "name"}) + ")";
  // Typed text can be long, so the summary shows its first 20 characters.
  if (a == "type_text") return "type_text(" + first_chars(first_text(step, {"text", "value", "content"}), 20) + ")";
  if (a == "hotkey") return "hotkey(" + first_text(step, {"keys", "key"}) + ")";
  if (a == "press_key") return "press_key(" + first_text(step, {"key", "keys"}) + ")";
  if (a == "create_directory") return "create_directory(" + text_of(step, "path") + ")";
  if (a == "move_path")
    return "move_path(" + text_of(step, "source") + " -> " + first_text(step, {"destination", "destination_dir"}) + ")";
  return a;
}
}  // namespace

std::string summarize_steps(const Json& steps) {
  std::string out;
  if (!steps.is_array()) return out;
  std::size_t i = 0;
  for (const auto& s : steps) {
    // Reached only when a ninth step exists, so exactly 8 steps end without the dots.
    if (i == 8) {
      out += " -> ...";
      break;
    }
    if (i) out += " -> ";
    out += summarize_step(s);
    ++i;
  }
  return out;
}

// Tries named keys first, then function keys, then single characters; other names are put in
// braces as written. "Return" gives "{Enter}" and "a" stays "a".
std::string normalize_key_token(const std::string& key) {
  static const std::map<std::string, std::string> names = {
      {"enter", "{Enter}"}, {"return", "{Enter}"}, {"tab", "{Tab}"}, {"esc", "{Esc}"},
      {"escape", "{Esc}"}, {"delete", "{Delete}"}, {"del", "{Delete}"}, {"backspace", "{Backspace}"},
      {"space", " "}, {"up", "{Up}"}, {"down", "{Down}"}, {"left", "{Left}"}, {"right", "{Right}"},
      {"home", "{Home}"}, {"end", "{End}"}, {"pageup", "{PageUp}"}, {"pgup", "{PageUp}"},
      {"pagedown", "{PageDown}"}, {"pgdn", "{PageDown}"},
  };
  const std::string t = trim(key);
  const std::string l = lower(t);
  if (auto it = names.find(l); it != names.end()) return it->second;
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    const int n = std::atoi(l.c_str() + 1);
    // Comparing the number written back rejects loose forms: "f5" gives "{F5}", but "f05" parses
    // as 5 and "5" differs from "05".
    if (n >= 1 && n <= 12 && std::to_string(n) == l.substr(1)) return "{F" + std::to_string(n) + "}";
  }
  if (t.empty()) return {};
  // One code point, however many bytes it takes, is sent as it is.
  if (first_chars(t, 1).size() == t.size()) return t;
  return "{" + t + "}";
}

// Modifiers keep their written order and the main key follows: "Ctrl + Shift + S" becomes
// "{Ctrl}{Shift}S".
std::string normalize_hotkey(const std::string& keys) {
  const std::string t = trim(keys);
  if (t.empty()) return {};
  // A brace means the text is already in key-sender notation; splitting it again would damage it.
  if (t.find('{') != std::string::npos) return t;
  std::string compact;
  for (char c : t)
    if (c != ' ') compact += c;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes the size because a trailing "+" puts start there; substr then yields an
  // empty part, which is dropped.
  while (start <= compact.size()) {
    auto plus = compact.find('+', start);
    std::string part = compact.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (!part.empty()) parts.push_back(part);
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (parts.empty()) return t;
  std::string mods, main_key;
  for (const auto& p : parts) {
    const std::string l = lower(p);
    if (l == "ctrl" || l == "control") mods += "{Ctrl}";
    else if (l == "alt") mods += "{Alt}";
    else if (l == "shift") mods += "{Shift}";
    else if (l == "win" || l == "windows") mods += "{Win}";
    else main_key = p;
  }
  // Without a modifier the text is a single key, so its uncompacted form goes to the key lookup.
  if (mods.empty()) return normalize_key_token(t);
  return mods + normalize_key_token(main_key);
}

// An empty reply gives an empty object rather than an error.
Json clean_json(const std::string& reply) {
  std::string t = trim(reply);
  if (t.empty()) return Json::object();
  // Drops the whole first line, so a language tag after the fence goes too.
  if (t.rfind("```", 0) == 0) {
    auto nl = t.find('\n');
    t = nl == std::string::npos ? std::string() : t.substr(nl + 1);
  }
  if (t.size() >= 4 && t.compare(t.size() - 4, 4, "\n```") == 0) t.resize(t.size() - 4);
  // Spans are offsets into t, so t must keep its final form from here on.
  const JsonSpans spans(t);
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Read one value and ignore what follows it.
    const std::optional<JsonSpans::Span> span = spans.at(i);
    // Values nested too deeply are skipped before parsing. The scan resumes at the next character,
    // so a later or inner value can still be found.
    if (!span || span->depth > kMaxJsonDepth) continue;
    Json v = parse_json(std::string_view(t).substr(i, span->end - i));
    if (!v.is_discarded()) return v;
  }
  // Parses the whole text as a last attempt; its failure is replaced by a message built from the
  // cleaned reply.
  try {
    return parse_json_or_throw(t);
  } catch (const std::exception&) {
    throw std::runtime_error(reply_not_json_message(t));
  }
}

}  // namespace zelvo::skills
