#pragma once
// Placeholders in SQL text become bound parameters.
//
// {name} (a runtime variable), {VAL} and {COL1}, {COL2} … are replaced by "?" markers
// whose values are bound in order; no value ever becomes SQL text. A placeholder inside
// a quoted literal ('…' or N'…') turns the whole literal into one marker, bound to the
// literal's content with the placeholders filled in. Placeholders inside comments and
// [bracketed] or "double-quoted" identifiers are left alone, as are placeholders that
// receive no value. Line breaks are kept.
#include "core/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::db {

// The value of a placeholder name, or nullopt when it has none (it then stays as written).
using ValueLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct BoundSql {
  std::string sql;                  // the statement with "?" markers
  std::vector<std::string> params;  // one text per marker, in order
  std::string display;              // the statement with the values written in, for log lines only
};

// A statement template lexed once and bound many times (one scraped row after another).
class SqlTemplate {
 public:
  explicit SqlTemplate(std::string_view sql);
  // with_display false leaves BoundSql::display empty (the hot path of the table store).
  BoundSql bind(const ValueLookup& lookup, bool with_display = true) const;
  const std::string& text() const { return text_; }

  struct Piece {
    enum class Kind { text, placeholder, literal } kind = Kind::text;
    std::string raw;             // as written in the template
    std::string name;            // placeholder name
    std::vector<Piece> content;  // literal: its unquoted content as text and placeholders
  };

 private:
  std::string text_;
  std::vector<Piece> pieces_;
};

inline BoundSql bind_sql(std::string_view sql, const ValueLookup& lookup) {
  return SqlTemplate(sql).bind(lookup);
}

// Text form of a runtime variable for SQL: texts, whole and real numbers and booleans
// ("True"/"False"); maps, arrays and null have none.
std::optional<std::string> runtime_value(const Json& runtime_vars, std::string_view name);

// Runtime variables only (db_input).
ValueLookup runtime_lookup(const Json& runtime_vars);
// Runtime variables, then {VAL} when a value was read (sql_execute). An empty value
// counts as none read.
ValueLookup value_lookup(const Json& runtime_vars, std::optional<std::string> val);

// sql_execute's refusal: the statement holds "{VAL}", no runtime variable VAL fills it,
// and no (non-empty) value was read.
bool val_unfilled(std::string_view sql, const Json& runtime_vars, const std::optional<std::string>& val);
// Runtime variables, then {COLn} for the cells of one scraped row (table store).
// The row must outlive the lookup.
ValueLookup row_lookup(const Json& runtime_vars, const std::vector<std::string>& row);

}  // namespace zelvo::db
