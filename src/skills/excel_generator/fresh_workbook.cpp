/*
 * Writes business data to a new workbook with libxlsxwriter. Each sheet record is laid out, then
 * write_layout puts merges, cells, filter, frozen rows and column widths on its worksheet. Whether
 * a formula was written is passed up from write_cell to write_fresh_workbook. If one was, the
 * closed file is opened again as a package and rewritten without the stored formula results.
 */
#include "skills/excel_generator/fresh_workbook.hpp"

#include "skills/excel_generator/cell_formula.hpp"
#include "skills/excel_generator/cell_value.hpp"
#include "skills/excel_generator/sheet_layout.hpp"

#include "ooxml/package.hpp"

#include <pugixml.hpp>
#include <xlsxwriter.h>

#include <array>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zelvo::skills::excel {

namespace {

// The index is the numeric value of CellStyle, so the specs in make_formats must keep the enum's
// order. The workbook owns the formats, and the pointers end with it.
struct Formats {
  std::array<lxw_format*, 6> by_style{};
  lxw_format* of(CellStyle s) const { return by_style[static_cast<int>(s)]; }
};

Formats make_formats(lxw_workbook* wb) {
  struct Spec {
    double size;
    bool bold, italic;
    lxw_color_t color;
    lxw_color_t fill;  // 0: none
    uint8_t halign, valign;
    bool wrap, border;
  };
  const std::array<Spec, 6> specs = {{
      {14, true, false, 0x0F172A, 0, LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_CENTER, false, false},    // title
      {10, false, true, 0x475569, 0, LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_CENTER, true, false},     // summary
      {10, true, false, 0xFFFFFF, 0x0F766E, LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, true, true},  // header
      {10, false, false, 0x0F172A, 0, LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_TOP, true, true},        // body
      {10, true, false, 0x0F172A, 0xE2E8F0, LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_CENTER, false, false},  // note label
      {10, false, false, 0x334155, 0xF8FAFC, LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_TOP, true, true},  // note
  }};
  Formats f;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Spec& s = specs[i];
    lxw_format* fmt = workbook_add_format(wb);
    format_set_font_name(fmt, "Microsoft YaHei");
    format_set_font_size(fmt, s.size);
    if (s.bold) format_set_bold(fmt);
    if (s.italic) format_set_italic(fmt);
    format_set_font_color(fmt, s.color);
    // Since 0 stands for no fill, a black fill cannot be expressed in this table.
    if (s.fill) {
      format_set_pattern(fmt, LXW_PATTERN_SOLID);
      format_set_bg_color(fmt, s.fill);
    }
    // The two calls do not overwrite each other: the library tells horizontal from vertical
    // alignments by their value.
    format_set_align(fmt, s.halign);
    format_set_align(fmt, s.valign);
    if (s.wrap) format_set_text_wrap(fmt);
    if (s.border) {
      format_set_border(fmt, LXW_BORDER_THIN);
      format_set_border_color(fmt, 0xD0D7DE);
    }
    f.by_style[i] = fmt;
  }
  return f;
}

// Turns a library error code into an exception, so that a failed write stops the workbook instead
// of leaving a gap in it.
void check(lxw_error e, const char* what) {
  if (e != LXW_NO_ERROR) throw std::runtime_error(std::string(what) + ": " + lxw_strerror(e));
}

// libxlsxwriter stores 0 as every formula's last result. Excel recalculates on opening, but
// other programs (LibreOffice) show that stored 0; without a stored result they calculate.
void drop_formula_results(const std::filesystem::path& file, std::size_t sheet_count) {
  // The file must be closed before this runs. Worksheet parts are numbered from 1 in the order the
  // sheets were added.
  ooxml::Package pkg = ooxml::Package::open(file);
  for (std::size_t i = 1; i <= sheet_count; ++i) {
    const std::string part = "xl/worksheets/sheet" + std::to_string(i) + ".xml";
    if (!pkg.has_part(part)) continue;
    const std::string xml = pkg.read_part(part);
    pugi::xml_document doc;
    // A part that does not parse is left as it was; its formulas merely keep their stored results.
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_declaration)) continue;
    for (pugi::xml_node row : doc.child("worksheet").child("sheetData").children("row"))
      for (pugi::xml_node c : row.children("c"))
        if (c.child("f")) {
          c.remove_child("v");
          // The t attribute gives the type of the stored result, so it goes together with v.
          c.remove_attribute("t");
        }
    std::ostringstream os;
    doc.save(os, "", pugi::format_raw, pugi::encoding_utf8);
    pkg.write_part(part, os.str());
  }
  const std::filesystem::path tmp = pkg.write_temp(file.parent_path());
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces the old file.
  std::filesystem::rename(tmp, file);
}

// Returns whether a formula was written. Layout positions count from 1 and the library's from 0,
// so row 1, column 1 becomes 0, 0.
bool write_cell(lxw_worksheet* ws, const LaidCell& c, lxw_format* fmt) {
  const lxw_row_t r = static_cast<lxw_row_t>(c.row - 1);
  const lxw_col_t col = static_cast<lxw_col_t>(c.col - 1);
  if (c.value->is_string()) {
    // Plain text, the usual cell, is written from the request itself without a copy.
    const std::string& t = c.value->get_ref<const std::string&>();
    // The short cut takes only text that stored_value would leave unchanged. 20,000 Chinese
    // characters take about 60,000 bytes and so go the longer way, where they are counted as
    // characters and kept whole.
    if (!t.empty() && t.size() <= kMaxCellChars && !starts_formula(t)) {
      check(worksheet_write_string(ws, r, col, t.c_str(), fmt), "写入单元格失败");
      return false;
    }
  }
  const StoredValue v = stored_value(*c.value);
  switch (v.kind) {
    // A blank cell is still written so that its format, such as border and fill, shows.
    case StoredKind::Blank: check(worksheet_write_blank(ws, r, col, fmt), "写入单元格失败"); break;
    case StoredKind::Number: check(worksheet_write_number(ws, r, col, v.number, fmt), "写入单元格失败"); break;
    case StoredKind::Boolean: check(worksheet_write_boolean(ws, r, col, v.boolean, fmt), "写入单元格失败"); break;
    case StoredKind::Formula: check(worksheet_write_formula(ws, r, col, v.text.c_str(), fmt), "写入公式失败"); break;
    case StoredKind::Text: check(worksheet_write_string(ws, r, col, v.text.c_str(), fmt), "写入单元格失败"); break;
  }
  return v.kind == StoredKind::Formula;
}

// Returns whether a formula was written.
bool write_layout(lxw_worksheet* ws, const SheetLayout& l, const Formats& f) {
  bool formulas = false;
  worksheet_gridlines(ws, LXW_SHOW_SCREEN_GRIDLINES);
  // Merging comes before the cells because worksheet_merge_range writes the cells of the area
  // itself and would overwrite a value already there.
  for (const MergedRow& m : l.merges) {
    // The merged area's first cell is written below with its value.
    worksheet_merge_range(ws, m.row - 1, 0, m.row - 1, static_cast<lxw_col_t>(m.last_col - 1), "", nullptr);
  }
  ColumnWidths widths;
  for (const LaidCell& c : l.cells) {
    // write_cell stands on the left of ||; on the right it would be skipped after the first
    // formula, and later cells would go missing.
    formulas = write_cell(ws, c, f.of(c.style)) || formulas;
    widths.add(c.col, *c.value);
  }
  if (l.auto_filter)
    check(worksheet_autofilter(ws, l.auto_filter->first_row - 1, 0, l.auto_filter->last_row - 1,
                               static_cast<lxw_col_t>(l.auto_filter->last_col - 1)),
          "设置筛选失败");
  // The library takes the first row that scrolls: a freeze_row of 4 is passed as 3 and keeps rows
  // 1 to 3 in place.
  if (l.freeze_row) worksheet_freeze_panes(ws, static_cast<lxw_row_t>(*l.freeze_row - 1), 0);
  // Widths are set last, since each cell written above contributes to them.
  const std::vector<double> w = widths.widths();
  for (std::size_t i = 0; i < w.size(); ++i)
    check(worksheet_set_column(ws, static_cast<lxw_col_t>(i), static_cast<lxw_col_t>(i), w[i], nullptr),
          "设置列宽失败");
  return formulas;
}

}  // namespace

namespace {

// The default sheet of a request without sheets: the business title in one cell.
Json default_sheet(const Json& business) {
  const std::string title = business.is_object() ? business.value("title", std::string()) : std::string();
  return Json{{"sheet_name", "工作表1"},
              {"summary", business.is_object() ? business.value("summary", std::string()) : std::string()},
              {"columns", Json::array({"内容"})},
              {"rows", Json::array({Json::array({title.empty() ? "AI生成工作簿" : title})})},
              {"notes", Json::array()}};
}

const Json& business_sheets(const Json& business) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const Json kNone = Json::array();
  return business.is_object() && business.contains("sheets") && business["sheets"].is_array() ? business["sheets"]
                                                                                               : kNone;
}

}  // namespace

void write_fresh_workbook(const Json& business, const std::filesystem::path& file) {
  // The sheets are read in place (a request of 200,000 cells is not copied); a record that is
  // no object lays out as an empty one.
  const Json fallback = business_sheets(business).empty() ? Json::array({default_sheet(business)}) : Json();
  // fallback is an array only when the business data has no sheets, so its type tells which source
  // to use. It has to live as long as this reference.
  const Json& sheets = fallback.is_array() ? fallback : business_sheets(business);
  const Json no_record = Json::object();
  // The deleter covers the exceptions thrown below. Closing may still write the file then, and run
  // in the generator removes it.
  std::unique_ptr<lxw_workbook, void (*)(lxw_workbook*)> wb(workbook_new(file.c_str()), [](lxw_workbook* w) {
    if (w) workbook_close(w);
  });
  if (!wb) throw std::runtime_error("无法创建工作簿: " + file.string());
  const Formats formats = make_formats(wb.get());
  bool formulas = false;
  std::set<std::string> used;
  int position = 1;
  for (const Json& record : sheets) {
    const Json& sheet = record.is_object() ? record : no_record;
    // The position advances for each record, object or not, and the set of used names is shared by
    // the whole workbook.
    const std::string name = make_unique_sheet_name(sheet.value("sheet_name", Json()), position++, used);
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), name.c_str());
    if (!ws) throw std::runtime_error("无法添加工作表: " + name);
    // As in write_layout, the call comes first so that || cannot skip a sheet.
    formulas = write_layout(ws, layout_sheet(sheet, 1, name, name), formats) || formulas;
  }
  // release() hands the workbook over, so it is closed exactly once and the result can be checked;
  // the deleter would discard it. The library writes the file during this call.
  const lxw_error e = workbook_close(wb.release());
  check(e, "保存工作簿失败");
  // One worksheet was added for each record, so sheets.size() is also the number of worksheet
  // parts.
  if (formulas) drop_formula_results(file, sheets.size());
}

}  // namespace zelvo::skills::excel
