#pragma once
// Content records of the document skills: sections (Word) and sheets (Excel) normalised
// from loosely shaped AI and user input, their text renderings, and the text
// normalisations every document skill uses. All functions are pure and never throw for
// malformed input: what cannot be used is skipped.
#include "core/json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace zelvo::skills {

// Absent, false, 0 and "" give ""; other values their text; white-space runs become one
// blank; trimmed.
std::string normalize_text(const Json& v);
// Lower-cased text without any white space.
std::string normalize_request_text(const Json& v);
// Text split at line breaks, ";" and "；"; a list item by item; empty entries dropped.
std::vector<std::string> normalize_string_list(const Json& v);
// Lower case, "{{" "}}" "<<" ">>" removed, runs of blanks and hyphens as "_".
std::string normalize_placeholder_name(const Json& v);
std::string normalize_placeholder_name(const std::string& s);

// Section record: {heading, summary, paragraphs, bullet_points}.
Json make_section(std::string heading, std::string summary, std::vector<std::string> paragraphs,
                  std::vector<std::string> bullets);
Json normalize_sections(const Json& v);
Json slides_to_sections(const Json& slides);
std::string render_section_text(const Json& section);
// Every section's text, then the closing, separated by blank lines.
std::string render_full_content(const Json& business);

// Sheet record: {sheet_name, summary, columns, rows, notes}.
std::string normalize_sheet_name(const Json& v, int position);
Json normalize_cell_value(const Json& v);
// (column names, rows)
std::pair<Json, Json> normalize_rows(const Json& rows, const Json& columns);
Json normalize_sheets(const Json& v);
Json slides_to_sheets(const Json& slides);
Json sections_to_sheets(const Json& sections);
std::string render_sheet_rows_as_text(const Json& sheet);
std::string render_sheet_text(const Json& sheet);

// The first member of obj among keys whose value is truthy (Python's `a or b`), or null.
Json first_truthy(const Json& obj, std::initializer_list<const char*> keys);

}  // namespace zelvo::skills
