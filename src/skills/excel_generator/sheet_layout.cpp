/*
 * Turns a sheet record into positioned, styled cells and measures how wide the columns must be,
 * without touching a file format. layout_sheet moves a single row counter down the sheet: title,
 * summary, a blank row, headers, body rows, another blank row and the notes. Body cells point into
 * the record and made texts into the layout's own deque, so both must outlive the use of the
 * cells. ColumnWidths is fed cell by cell and keeps the longest line of each column in display
 * columns.
 */
#include "skills/excel_generator/sheet_layout.hpp"

#include "core/text.hpp"
#include "skills/excel_generator/sheet_records.hpp"

#include <algorithm>

namespace zelvo::skills::excel {

namespace {

void add_cell(SheetLayout& l, int row, int col, const Json& value, CellStyle style) {
  l.cells.push_back({row, col, &value, style});
}

// The text goes into a deque because its push_back leaves earlier elements in place; a growing
// vector would move them and leave the pointers in cells dangling.
void add_made_cell(SheetLayout& l, int row, int col, Json value, CellStyle style) {
  l.made.push_back(std::move(value));
  add_cell(l, row, col, l.made.back(), style);
}

}  // namespace

std::string make_unique_sheet_name(const Json& value, int position, std::set<std::string>& used) {
  const std::string base = normalize_sheet_name(value, position);
  std::string candidate = base;
  // The base is cut anew for each suffix: "_2" leaves 29 characters of it and "_10" leaves 28.
  // Names are compared in lower case but returned in their own case.
  for (int n = 2; used.count(text::lower(candidate)); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    const std::size_t keep = std::max<std::ptrdiff_t>(1, 31 - static_cast<std::ptrdiff_t>(suffix.size()));
    candidate = text::prefix(base, keep) + suffix;
  }
  used.insert(text::lower(candidate));
  return candidate;
}

SheetLayout layout_sheet(const Json& sheet, int start_row, const std::string& fallback_name,
                         const std::string& title) {
  SheetLayout l;
  const Json empty_list = Json::array();
  const Json& columns_in = sheet.is_object() && sheet.contains("columns") ? sheet["columns"] : empty_list;
  // This must stay a reference into the record: body cells keep the addresses of its elements, and
  // a local copy would be gone once the layout is returned.
  const Json& rows = sheet.is_object() && sheet.contains("rows") && sheet["rows"].is_array() ? sheet["rows"] : empty_list;
  std::vector<std::string> columns;
  if (columns_in.is_array())
    for (const Json& c : columns_in) columns.push_back(c.is_string() ? c.get<std::string>() : normalize_text(c));
  const std::vector<std::string> notes = normalize_string_list(sheet.is_object() ? sheet.value("notes", Json()) : Json());
  const std::string summary = normalize_text(sheet.is_object() ? sheet.value("summary", Json()) : Json());
  std::string name = title;
  if (name.empty() && sheet.is_object()) name = normalize_text(sheet.value("sheet_name", Json()));
  if (name.empty()) name = fallback_name;

  std::size_t longest_row = 0, row_cells = 0;
  bool any_list = false;
  for (const Json& r : rows)
    if (r.is_array()) {
      any_list = true;
      longest_row = std::max(longest_row, r.size());
      row_cells += std::max<std::size_t>(r.size(), 1);
    } else {
      ++row_cells;
    }
  l.cells.reserve(row_cells + columns.size() + notes.size() + 3);
  // At least 2, so that title, summary and notes span two columns even above a one-column table.
  const int width = static_cast<int>(std::max<std::size_t>({columns.size(), longest_row, 2}));

  int row = std::max(start_row, 1);
  auto merged_text = [&](const std::string& text_value, CellStyle style) {
    add_made_cell(l, row, 1, Json(text_value), style);
    if (width > 1) l.merges.push_back({row, width});
    ++row;
  };
  merged_text(name, CellStyle::Title);
  if (!summary.empty()) merged_text(summary, CellStyle::Summary);
  // From start_row 1 with a summary, the title is row 1, the summary row 2, row 3 stays blank and
  // the headers land in row 4.
  ++row;

  int header_row = 0;
  if (!columns.empty()) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      add_made_cell(l, row, static_cast<int>(i) + 1, Json(columns[i]), CellStyle::Header);
    header_row = row++;
  }
  for (const Json& r : rows) {
    if (!r.is_array()) {
      add_cell(l, row, 1, r, CellStyle::Body);
    } else if (r.empty()) {
      add_made_cell(l, row, 1, Json(""), CellStyle::Body);
    } else {
      for (std::size_t i = 0; i < r.size(); ++i) add_cell(l, row, static_cast<int>(i) + 1, r[i], CellStyle::Body);
    }
    ++row;
  }
  if (header_row && !rows.empty()) {
    const std::size_t last_col = std::max(columns.size(), any_list ? std::max<std::size_t>(longest_row, 1) : 1);
    // The counter is already one past the last body row. Headers in row 4 and two body rows leave
    // it at 7, so the filter covers rows 4 to 6 and row 5 is the first below the frozen part.
    l.auto_filter = AutoFilter{header_row, row - 1, static_cast<int>(last_col)};
    l.freeze_row = header_row + 1;
  }
  if (!notes.empty()) {
    // Without headers and rows, the blank row under the title already separates the notes.
    if (header_row || !rows.empty()) ++row;
    add_made_cell(l, row++, 1, Json("备注"), CellStyle::NoteLabel);
    for (const std::string& note : notes) merged_text(note, CellStyle::Note);
  }
  l.next_row = row;
  return l;
}

std::string cell_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return text::py_str(value);
}

std::size_t display_width(std::string_view line) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x80) {  // ASCII: one column, no decoding
      ++w;
      ++i;
      continue;
    }
    const char32_t c = text::next_code_point(line, i);
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
    w += wide ? 2 : 1;
  }
  return w;
}

double column_width_for(std::size_t longest) {
  // Two spare columns, then the limits: 5 gives 10, 20 gives 22 and 50 gives 36.
  return static_cast<double>(std::min<std::size_t>(std::max<std::size_t>(longest + 2, 10), 36));
}

void ColumnWidths::add(int col, const Json& value) {
  if (value.is_null()) return;
  if (value.is_string()) {
    add_text(col, value.get_ref<const std::string&>());  // read in place
    return;
  }
  add_text(col, cell_text(value));
}

void ColumnWidths::add_text(int col, std::string_view text_value) {
  if (col < 1 || text_value.empty()) return;
  if (static_cast<std::size_t>(col) > longest_.size()) longest_.resize(col, 0);
  std::size_t& longest = longest_[col - 1];
  std::size_t start = 0;
  // Runs one step past the end so that the last line is measured too.
  for (std::size_t i = 0; i <= text_value.size(); ++i) {
    if (i < text_value.size() && text_value[i] != '\r' && text_value[i] != '\n') continue;
    longest = std::max(longest, display_width(text_value.substr(start, i - start)));
    start = i + 1;
  }
}

std::vector<double> ColumnWidths::widths() const {
  std::vector<double> out;
  for (std::size_t w : longest_) out.push_back(column_width_for(w));
  if (out.empty()) out.push_back(column_width_for(0));
  return out;
}

}  // namespace zelvo::skills::excel
