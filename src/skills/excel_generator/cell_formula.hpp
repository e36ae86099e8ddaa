#pragma once
// When a cell text beginning with "=" may be stored as a formula. Generated and filled
// cells take AI answers and scraped values, so a formula is refused when it reaches outside
// the workbook (DDE links, other workbooks, functions that fetch or run things) or when it
// is so malformed that a spreadsheet program would have to repair the file. Refused text is
// stored as plain text.
#include <string_view>

namespace zelvo::skills::excel {

bool starts_formula(std::string_view text);  // first character is "="
// A text that starts_formula and is safe and well-formed enough to store as a formula.
bool is_storable_formula(std::string_view text);

}  // namespace zelvo::skills::excel
