/*
 * Puts runtime variables into step texts and turns short selector words into id selectors. The
 * plain form replaces placeholders in one string, the pieces form also records which text came
 * from a value, and the JSON forms apply the plain one to nested data. Selector processing
 * substitutes first, so its bare-word test sees the final text.
 */
#include "rpa_engine/engine/placeholders.hpp"

#include "core/text.hpp"

#include <array>
#include <cstdio>

namespace zelvo::rpa_engine {

namespace {

bool substitutable(const Json& v) {
  return v.is_string() || v.is_number() || v.is_boolean();
}

bool is_bare_word(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_tag_name(const std::string& lowered) {
  static constexpr std::array<std::string_view, 22> kTags = {
      "a",    "p",     "h1",    "h2",    "h3",     "li",     "td",     "th",    "tr",    "ul",       "div",
      "img",  "body",  "form",  "span",  "input",  "label",  "table",  "button", "iframe", "select", "textarea"};
  for (auto t : kTags)
    if (lowered == t) return true;
  return false;
}

// The space after the hex digits ends the CSS escape; without it, "\31" followed by "23" would be
// read as one longer code.
std::string hex_escape(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\%x ", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

// Each variable works on the result of those before it, so order matters. With a = "{b}" and then
// b = "x", "{a}" becomes "{b}" and then "x"; with b first, the text ends as "{b}".
std::string inject_vars(const std::string& text, const Json& vars) {
  if (text.find('{') == std::string::npos || !vars.is_object()) return text;
  std::string out = text;
  std::string placeholder;  // one buffer for every name
  for (const auto& [name, value] : vars.items()) {
    if (!substitutable(value)) continue;
    placeholder.assign(1, '{').append(name).push_back('}');
    if (out.find(placeholder) == std::string::npos) continue;
    out = text::replace_all(std::move(out), placeholder, text::py_str(value));
  }
  return out;
}

// A placeholder is searched for inside one piece at a time. With a = "b" and then b = "c", "{{a}}"
// splits into "{", the value "b" and "}", so "{b}" is never matched here, while inject_vars gives
// "c".
std::vector<InjectedPiece> inject_vars_pieces(const std::string& text, const Json& vars) {
  std::vector<InjectedPiece> pieces;
  if (!text.empty()) pieces.push_back({text, false});
  if (!vars.is_object()) return pieces;
  for (const auto& [name, value] : vars.items()) {
    if (!substitutable(value)) continue;
    const std::string placeholder = "{" + name + "}";
    const std::string replacement = text::py_str(value);
    std::vector<InjectedPiece> next;
    for (InjectedPiece& piece : pieces) {
      if (piece.from_value) {
        // Text that a value brought in stays a value, whatever is put into it.
        piece.text = text::replace_all(std::move(piece.text), placeholder, replacement);
        next.push_back(std::move(piece));
        continue;
      }
      // Cuts a written piece around each match: "x{a}y" with a = 1 gives "x", the value "1" and
      // "y". The search goes on behind the placeholder, so the inserted value is not scanned again
      // for the same name.
      std::size_t start = 0;
      for (std::size_t at = piece.text.find(placeholder); at != std::string::npos;
           at = piece.text.find(placeholder, start)) {
        if (at > start) next.push_back({piece.text.substr(start, at - start), false});
        next.push_back({replacement, true});
        start = at + placeholder.size();
      }
      if (start < piece.text.size()) next.push_back({piece.text.substr(start), false});
    }
    pieces.clear();
    for (InjectedPiece& p : next) {
      if (p.text.empty()) continue;
      // Only neighbouring values are merged. Written pieces stay apart even when an empty value
      // between them was dropped.
      if (!pieces.empty() && pieces.back().from_value && p.from_value)
        pieces.back().text += p.text;
      else
        pieces.push_back(std::move(p));
    }
  }
  return pieces;
}

Json inject_value(const Json& value, const Json& vars) {
  // The result of a substitution is a text even if the variable is a number: "{n}" with n = 5
  // gives "5", not 5.
  if (!value.is_string()) return value;
  return inject_vars(value.get<std::string>(), vars);
}

Json inject_dict(const Json& value, const Json& vars) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = inject_dict(v, vars);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(inject_dict(v, vars));
    return out;
  }
  return inject_value(value, vars);
}

std::string css_escape_identifier(std::string_view word) {
  std::string out;
  if (word == "-") return "\\-";
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    const bool digit = c >= '0' && c <= '9';
    // A digit may not start an identifier, nor follow a leading "-".
    if (digit && (i == 0 || (i == 1 && word[0] == '-'))) {
      out += hex_escape(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Only a single bare word is rewritten: "Button" is returned unchanged because the tag test
// ignores case, "nav" is not in the tag list and gives "#nav", and "div a" or ".item" stays as
// written.
std::string process_selector(const std::string& raw, const Json& vars) {
  const std::string s = text::trim(inject_vars(raw, vars));
  if (s.empty()) return s;
  // No tag name is longer than "textarea": a longer word is no tag, whatever its case.
  if (is_bare_word(s) && (s.size() > 8 || !is_tag_name(text::lower(s)))) return "#" + css_escape_identifier(s);
  return s;
}

}  // namespace zelvo::rpa_engine
