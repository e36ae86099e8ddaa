#pragma once
// How a cell value is stored: empty, number, truth value, formula or text.
#include "core/json.hpp"

#include <string>

namespace zelvo::skills::excel {

enum class StoredKind { Blank, Number, Boolean, Formula, Text };

struct StoredValue {
  StoredKind kind = StoredKind::Blank;
  double number = 0;
  bool boolean = false;
  std::string text;  // text, or the formula with its leading "="
};

// Numbers stay numbers, except whole numbers a spreadsheet cannot hold exactly (beyond
// 2^53, such as long identifiers), which keep all their digits as text. Text that starts
// with "=" becomes a formula when is_storable_formula allows it. Other values are text.
StoredValue stored_value(const Json& value);

// Excel holds at most this many characters in a cell; longer text is cut there.
inline constexpr std::size_t kMaxCellChars = 32767;

}  // namespace zelvo::skills::excel
