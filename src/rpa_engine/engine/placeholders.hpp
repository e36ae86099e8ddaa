#pragma once
// Runtime-variable substitution used by every step executor. `vars` is the task's
// map of runtime variables (a JSON object in the order the variables were first set).
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::rpa_engine {

// Replaces "{name}" by each text, whole-number, real or boolean variable, one variable
// after the other in insertion order. Unknown placeholders and variables holding maps,
// arrays or null stay as written.
std::string inject_vars(const std::string& text, const Json& vars);
// One piece of a text after substitution: written in the text itself, or brought in by
// a variable's value.
struct InjectedPiece {
  std::string text;
  bool from_value = false;
  bool operator==(const InjectedPiece&) const = default;
};
// inject_vars that keeps the written text apart from the values put into it, for texts
// whose own syntax (key tokens) must come only from what was written. Placeholders are
// replaced within the pieces in the same order, so a value may still hold a later
// variable's placeholder; empty pieces are dropped. Joined, the pieces give the text of
// inject_vars(text, vars), except that a placeholder is never formed across two pieces.
std::vector<InjectedPiece> inject_vars_pieces(const std::string& text, const Json& vars);

// The JSON form: texts are substituted, every other value is returned unchanged.
Json inject_value(const Json& value, const Json& vars);

// Deep substitution: map values and array elements are substituted recursively,
// keys are never changed.
Json inject_dict(const Json& value, const Json& vars);

// A web selector ready to use: substituted and trimmed; a single bare word that is no
// common tag name becomes an element-id selector ("submitBtn" -> "#submitBtn",
// "123" -> "#\31 23", escaped as CSS requires).
std::string process_selector(const std::string& raw, const Json& vars);

// CSS identifier escaping for the characters a bare word may hold (letters, digits,
// "_" and "-"), as CSS.escape() does it.
std::string css_escape_identifier(std::string_view word);

}  // namespace zelvo::rpa_engine
