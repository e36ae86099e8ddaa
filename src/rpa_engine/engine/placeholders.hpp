#pragma once
// Runtime-variable substitution used by every step executor. `vars` is the task's
// map of runtime variables (a JSON object in the order the variables were first set).
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace zelvo::engine {

// Replaces "{name}" by each text, whole-number, real or boolean variable, one variable
// after the other in insertion order. Unknown placeholders and variables holding maps,
// arrays or null stay as written.
std::string inject_vars(const std::string& text, const Json& vars);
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

}  // namespace zelvo::engine
