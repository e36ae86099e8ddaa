#pragma once
// Sheet records: loosely shaped sheets, sections and slides from requests and AI outlines
// turned into {sheet_name, summary, columns, rows, notes}, and rendered back as text.
#include "core/json.hpp"

#include <string>
#include <vector>

namespace zelvo::skills::excel {

std::string normalize_text(const Json& value);          // blank runs as one blank, trimmed
std::string normalize_request_text(const Json& value);  // lower case, no white space
std::vector<std::string> normalize_string_list(const Json& value);
std::string normalize_placeholder_name(const Json& value);

Json normalize_cell_value(const Json& value);
// (column names, rows)
std::pair<std::vector<std::string>, Json> normalize_rows(const Json& rows, const Json& columns);
Json normalize_sheets(const Json& value);
Json slides_to_sheets(const Json& slides);
Json sections_to_sheets(const Json& sections);
std::string render_sheet_rows_as_text(const Json& sheet);
std::string render_sheet_text(const Json& sheet);

Json string_array(const std::vector<std::string>& items);

}  // namespace zelvo::skills::excel
