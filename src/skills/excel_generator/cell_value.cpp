/*
 * Turns one JSON value into the kind and content a worksheet cell is written with. Null, booleans
 * and numbers are settled first; a string is then taken as it is, and an array or object as its
 * JSON dump, cut to the cell limit before the formula test.
 */
#include "skills/excel_generator/cell_value.hpp"

#include "core/text.hpp"
#include "skills/excel_generator/cell_formula.hpp"

namespace zelvo::skills::excel {

namespace {
constexpr long double kExactLimit = 9007199254740992.0L;  // 2^53
}

StoredValue stored_value(const Json& value) {
  StoredValue s;
  if (value.is_null()) return s;
  if (value.is_boolean()) {
    s.kind = StoredKind::Boolean;
    s.boolean = value.get<bool>();
    return s;
  }
  if (value.is_number_integer()) {
    // Unsigned values are read separately, because one above the signed range would come out wrong
    // as long long.
    const long double v = value.is_number_unsigned() ? static_cast<long double>(value.get<unsigned long long>())
                                                     : static_cast<long double>(value.get<long long>());
    // The limit itself still passes: 9007199254740992 is stored as a number.
    if (v > kExactLimit || v < -kExactLimit) {
      s.kind = StoredKind::Text;
      s.text = value.dump();
      return s;
    }
    s.kind = StoredKind::Number;
    s.number = static_cast<double>(v);
    return s;
  }
  if (value.is_number()) {
    s.kind = StoredKind::Number;
    s.number = value.get<double>();
    return s;
  }
  s.text = value.is_string() ? value.get<std::string>() : value.dump();
  // A text of no more bytes than the limit has no more characters either.
  if (s.text.size() > kMaxCellChars && text::length(s.text) > kMaxCellChars) s.text = text::prefix(s.text, kMaxCellChars);
  s.kind = is_storable_formula(s.text) ? StoredKind::Formula : StoredKind::Text;
  // An empty string ends as Blank, the same as null.
  if (s.kind == StoredKind::Text && s.text.empty()) s.kind = StoredKind::Blank;
  return s;
}

}  // namespace zelvo::skills::excel
