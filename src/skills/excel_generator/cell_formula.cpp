#include "skills/excel_generator/cell_formula.hpp"

#include <array>
#include <cctype>
#include <string>

namespace zelvo::skills::excel {

namespace {

// Functions that reach the network, fetch pictures, talk to other programs (real-time
// data servers), load code or run commands.
constexpr std::array<std::string_view, 7> kOutsideFunctions = {
    "WEBSERVICE", "IMAGE", "RTD", "CALL", "REGISTER", "REGISTER.ID", "EXEC"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

std::string function_name(std::string_view raw) {
  std::string name = upper(raw);
  for (std::string_view prefix : {"_XLFN.", "_XLWS."})
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
  return name;
}

bool is_outside_function(std::string name) {
  name = upper(name);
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
  // INDIRECT turns text into a reference: text that names another workbook ("[b.xlsx]S!A1",
  // a path) makes the formula leave the workbook.
  bool indirect = false, outside_text = false;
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
        const char q = body[j];
        if (q == '[' || q == ']' || q == '\\' || q == '/' || q == '|') outside_text = true;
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
      if (k < body.size() && body[k] == '(') {
        if (is_outside_function(std::string(body.substr(i, j - i)))) return false;
        if (function_name(body.substr(i, j - i)) == "INDIRECT") indirect = true;
      }
      i = j;
      continue;
    }
    ++i;
  }
  return depth == 0 && !(indirect && outside_text);
}

}  // namespace zelvo::skills::excel
