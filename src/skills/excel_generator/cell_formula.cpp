#include "skills/excel_generator/cell_formula.hpp"

#include <array>
#include <cctype>
#include <string>

namespace zelvo::skills::excel {

namespace {

// Functions that reach the network, load code or run commands.
constexpr std::array<std::string_view, 5> kOutsideFunctions = {
    "WEBSERVICE", "CALL", "REGISTER", "REGISTER.ID", "EXEC"};

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

bool is_outside_function(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view prefix : {"_XLFN.", "_XLWS."})
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
  for (std::string_view f : kOutsideFunctions)
    if (name == f) return true;
  return false;
}

}  // namespace

bool starts_formula(std::string_view text) { return !text.empty() && text.front() == '='; }

bool is_storable_formula(std::string_view text) {
  if (!starts_formula(text)) return false;
  const std::string_view body = text.substr(1);
  // "=" alone, "==…" banners and blank bodies are not formulas a spreadsheet could read.
  if (body.empty() || body.front() == '=' || body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return false;
  int depth = 0;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') {  // string literal: "" is an escaped quote; nothing inside is a reference
      std::size_t j = i + 1;
      for (;;) {
        if (j >= body.size()) return false;  // unterminated
        if (body[j] == '"') {
          if (j + 1 < body.size() && body[j + 1] == '"') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      i = j + 1;
      continue;
    }
    if (c == '\'') {  // quoted sheet name: a path or a workbook name in it leaves the workbook
      std::size_t j = i + 1;
      for (;;) {
        if (j >= body.size()) return false;
        if (body[j] == '\'') {
          if (j + 1 < body.size() && body[j + 1] == '\'') {
            j += 2;
            continue;
          }
          break;
        }
        const char q = body[j];
        if (q == '[' || q == ']' || q == '\\' || q == '/' || q == ':' || q == '|') return false;
        ++j;
      }
      i = j + 1;
      continue;
    }
    // "|" is a DDE link (program|topic!item); "[" names another workbook ([1]Sheet1!A1).
    if (c == '|' || c == '[' || c == ']') return false;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
    if (is_name_char(c) && (i == 0 || !is_name_char(body[i - 1]))) {
      std::size_t j = i;
      while (j < body.size() && is_name_char(body[j])) ++j;
      std::size_t k = j;
      while (k < body.size() && body[k] == ' ') ++k;
      if (k < body.size() && body[k] == '(' && is_outside_function(std::string(body.substr(i, j - i))))
        return false;
      i = j;
      continue;
    }
    ++i;
  }
  return depth == 0;
}

}  // namespace zelvo::skills::excel
