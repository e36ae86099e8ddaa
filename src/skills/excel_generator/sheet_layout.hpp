#pragma once
// How one sheet record is laid out on a worksheet, independent of the file writer: the
// cells with their styles, the merged rows, the auto-filter and frozen panes, and the
// column widths from the content. The fresh-workbook writer and the template editor both
// write what this computes.
#include "core/json.hpp"

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::skills::excel {

enum class CellStyle { Title, Summary, Header, Body, NoteLabel, Note };

// A cell value: null (empty), a whole or decimal number, a truth value or text. The value
// lives in the sheet record laid out or in the layout itself (texts the layout made), so a
// layout is used while its record lives.
struct LaidCell {
  int row = 1;  // 1-based
  int col = 1;  // 1-based
  const Json* value = nullptr;
  CellStyle style = CellStyle::Body;
};

struct MergedRow {
  int row = 1;
  int last_col = 1;  // columns 1..last_col of the row
};

struct AutoFilter {
  int first_row = 1, last_row = 1, last_col = 1;  // from column A
};

struct SheetLayout {
  SheetLayout() = default;
  SheetLayout(SheetLayout&&) = default;  // a move keeps `made` where the cells point
  SheetLayout& operator=(SheetLayout&&) = default;
  SheetLayout(const SheetLayout&) = delete;  // a copy's cells would point into this one
  SheetLayout& operator=(const SheetLayout&) = delete;

  std::vector<LaidCell> cells;  // in row order, left to right
  std::deque<Json> made;        // the values the layout made (titles, headers, notes)
  std::vector<MergedRow> merges;
  std::optional<AutoFilter> auto_filter;
  std::optional<int> freeze_row;  // the first row below the frozen panes
  int next_row = 1;
};

// The sheet name (normalize_sheet_name) made unique against `used` (lower-case names; the comparison ignores
// case) by a "_n" suffix within 31 characters; the chosen name is added to `used`.
std::string make_unique_sheet_name(const Json& value, int position, std::set<std::string>& used);

// Lays out a sheet record (sheet_name, summary, columns, rows, notes) from start_row.
// `fallback_name` titles the sheet when the record's name is empty; a non-empty `title`
// titles it whatever the record's name (a name made unique among the workbook's sheets).
SheetLayout layout_sheet(const Json& sheet, int start_row, const std::string& fallback_name,
                         const std::string& title = {});

// The text a cell shows for width purposes (numbers and truth values as Python prints them).
std::string cell_text(const Json& value);
// Display width of a text line: East Asian wide and full-width characters count 2.
std::size_t display_width(std::string_view line);
// Width of a column whose longest line has `longest` display columns: between 10 and 36.
double column_width_for(std::size_t longest);

// Accumulates the longest line per column over the cells of a worksheet.
class ColumnWidths {
 public:
  void add(int col, const Json& value);
  void add_text(int col, std::string_view text);
  // Widths for columns 1..max(used columns, 1).
  std::vector<double> widths() const;

 private:
  std::vector<std::size_t> longest_;  // index col-1
};

}  // namespace zelvo::skills::excel
