/*
 * Brings loosely structured JSON into one uniform sheet record with the keys sheet_name, summary,
 * columns, rows and notes. normalize_sheets, slides_to_sheets and sections_to_sheets each look for
 * their input under several alternative keys through first_of, clean the texts with normalize_text
 * and normalize_string_list, and emit records of that shape. normalize_rows does the same for
 * tables, turning objects, text lines and single values into arrays of cells. The two render
 * functions go the other way and flatten a record into plain text.
 */
#include "skills/excel_generator/sheet_records.hpp"

#include "core/text.hpp"
#include "skills/excel_generator/sheet_layout.hpp"

#include <algorithm>
#include <set>

namespace zelvo::skills::excel {

namespace {

// One shared null lets member and first_of return a reference even when nothing is found.
const Json kNull;

const Json& member(const Json& m, const char* key) {
  if (!m.is_object()) return kNull;
  auto it = m.find(key);
  return it == m.end() ? kNull : *it;
}

// Follows Python truthiness: null, false, 0 and empty strings, arrays and objects count as empty,
// so first_of passes over a zero just as it passes over a missing key.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  return false;
}

// The first member of `keys` whose value is not empty (Python's `a or b or c`).
const Json& first_of(const Json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const Json& v = member(m, k);
    if (!is_empty_value(v)) return v;
  }
  return kNull;
}

// A line is stored only when it holds characters, so blank lines vanish and a carriage return
// followed by a line feed makes no extra entry.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Cuts at whichever separator comes first after start and keeps empty pieces, so "a,,b" gives
// three. The length is remembered along with the position because a full-width separator takes
// several bytes in UTF-8.
std::vector<std::string> split_any(const std::string& s, const std::vector<std::string>& seps) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t best = std::string::npos, len = 0;
    for (const auto& sep : seps) {
      const std::size_t p = s.find(sep, start);
      if (p < best) best = p, len = sep.size();
    }
    if (best == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, best - start));
    start = best + len;
  }
}

}  // namespace

Json string_array(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

std::string normalize_text(const Json& v) {
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0)) return {};
  const std::string raw = v.is_string() ? v.get<std::string>() : text::py_str(v);
  std::u32string out;
  bool blank = false;
  for (char32_t c : text::to_u32(raw)) {
    if (text::is_space(c)) {
      blank = true;
      continue;
    }
    // A space is written only once another character follows, which trims both ends and collapses
    // runs: "  a   b " becomes "a b".
    if (blank && !out.empty()) out.push_back(U' ');
    blank = false;
    out.push_back(c);
  }
  return text::to_utf8(out);
}

// Removes whitespace entirely instead of collapsing it, so "Sales  Report" becomes "salesreport".
// Unlike in normalize_text, 0 and false keep their text here.
std::string normalize_request_text(const Json& v) {
  if (v.is_null()) return {};
  std::u32string out;
  for (char32_t c : text::to_u32(text::lower(v.is_string() ? v.get<std::string>() : text::py_str(v))))
    if (!text::is_space(c)) out.push_back(c);
  return text::to_utf8(out);
}

// Only a string is split, at line breaks and at both semicolon forms; the items of an array stay
// whole even when they contain one. Objects, numbers and truth values give an empty list.
std::vector<std::string> normalize_string_list(const Json& v) {
  std::vector<std::string> out;
  auto keep = [&](const Json& item) {
    std::string n = normalize_text(item);
    if (!n.empty()) out.push_back(std::move(n));
  };
  if (v.is_string()) {
    for (const std::string& line : split_lines(v.get<std::string>()))
      for (const std::string& part : split_any(line, {";", "；"})) keep(Json(part));
  } else if (v.is_array()) {
    for (const Json& item : v) keep(item);
  }
  return out;
}

// Removing the marks can uncover spaces, hence the second trim: "{{ Sales - Date }}" ends as
// "sales_date", its inner run of spaces and hyphens reduced to one underscore.
std::string normalize_placeholder_name(const Json& v) {
  std::string s = v.is_null() ? std::string() : (v.is_string() ? v.get<std::string>() : text::py_str(v));
  s = text::lower(text::trim(s));
  for (const char* d : {"{{", "}}", "<<", ">>"}) s = text::replace_all(s, d, "");
  s = text::trim(s);
  std::u32string out;
  bool run = false;
  for (char32_t c : text::to_u32(s)) {
    if (text::is_space(c) || c == U'-') {
      if (!run) out.push_back(U'_');
      run = true;
    } else {
      out.push_back(c);
      run = false;
    }
  }
  return text::to_utf8(out);
}

Json normalize_cell_value(const Json& v) {
  if (v.is_null() || v.is_number() || v.is_boolean()) return v;
  // Nested values are kept as compact JSON text. Invalid UTF-8 in them is replaced, because dump
  // throws on it by default.
  if (v.is_array() || v.is_object()) return Json(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  return Json(text::trim(v.is_string() ? v.get<std::string>() : v.dump()));
}

// Returns the cleaned column names and the rows as arrays of cells. An object counts as one
// record, a string as one row per line, and a single number or truth value as a table of one cell;
// "a,b" over "c,d" gives two rows of two cells.
std::pair<std::vector<std::string>, Json> normalize_rows(const Json& value, const Json& columns_in) {
  std::vector<std::string> columns;
  if (columns_in.is_array())
    for (const Json& c : columns_in) {
      std::string n = normalize_text(c);
      if (!n.empty()) columns.push_back(std::move(n));
    }
  Json out = Json::array();
  if (value.is_null()) return {columns, out};
  Json raw = Json::array();
  if (value.is_object()) {
    raw.push_back(value);
  } else if (value.is_string()) {
    for (const std::string& line0 : split_lines(value.get<std::string>())) {
      const std::string line = text::trim(line0);
      if (line.empty()) continue;
      std::vector<std::string> cells;
      // A tab takes precedence over commas, so a line with tabs keeps a cell such as "1,200" in
      // one piece.
      if (line.find('\t') != std::string::npos) cells = split_any(line, {"\t"});
      else if (line.find(',') != std::string::npos || line.find("，") != std::string::npos)
        cells = split_any(line, {",", "，"});
      else cells = {line};
      Json row = Json::array();
      for (const auto& c : cells) row.push_back(text::trim(c));
      raw.push_back(row);
    }
  } else if (value.is_array()) {
    raw = value;
  } else {
    raw.push_back(Json::array({value}));
  }
  if (columns.empty()) {
    // Without given columns, the keys of all records are joined in the order they are first met,
    // so a key that appears only in a later record still gets its column.
    std::set<std::string> seen;
    for (const Json& r : raw)
      if (r.is_object())
        for (auto it = r.begin(); it != r.end(); ++it) {
          std::string n = normalize_text(Json(it.key()));
          if (!n.empty() && seen.insert(n).second) columns.push_back(n);
        }
  }
  for (const Json& r : raw) {
    Json row = Json::array();
    if (r.is_object()) {
      // A record without a given column gets empty text there, which keeps the cells of the row
      // under their headers.
      for (const auto& c : columns) row.push_back(normalize_cell_value(r.contains(c) ? r[c] : Json("")));
    } else if (r.is_array()) {
      for (const Json& c : r) row.push_back(normalize_cell_value(c));
    } else {
      row.push_back(normalize_cell_value(r));
    }
    if (!row.empty()) out.push_back(std::move(row));
  }
  if (columns.empty() && !out.empty() &&
      std::all_of(out.begin(), out.end(), [](const Json& r) { return r.size() == 1; }))
    columns = {"内容"};
  return {columns, out};
}

Json normalize_sheets(const Json& value) {
  Json items;
  if (value.is_array()) items = value;
  else if (value.is_object()) items = member(value, "sheets").is_array() ? value["sheets"] : Json::array({value});
  else return Json::array();
  Json out = Json::array();
  int position = 0;
  for (const Json& item : items) {
    // Counted before an item can be skipped, so the position passed to normalize_sheet_name is the
    // item's place in the input, not in the output.
    ++position;
    if (item.is_string()) {
      const std::string t = normalize_text(item);
      if (t.empty()) continue;
      out.push_back({{"sheet_name", normalize_sheet_name(Json(t), position)},
                     {"summary", ""},
                     {"columns", Json::array({"内容"})},
                     {"rows", Json::array({Json::array({t})})},
                     {"notes", Json::array()}});
      continue;
    }
    if (!item.is_object()) continue;
    const std::string name = normalize_sheet_name(first_of(item, {"sheet_name", "name", "title"}), position);
    const std::string summary = normalize_text(first_of(item, {"summary", "description", "overview"}));
    const std::vector<std::string> notes =
        normalize_string_list(first_of(item, {"notes", "bullet_points", "bullets", "items", "list"}));
    Json raw_rows = first_of(item, {"rows", "data", "records"});
    const Json& pairs = first_of(item, {"key_value_pairs", "metrics", "pairs"});
    // Key/value pairs serve only as a substitute for missing rows. Each pair becomes a record with
    // two fields, which normalize_rows then treats like other records.
    if (is_empty_value(raw_rows) && pairs.is_object()) {
      raw_rows = Json::array();
      for (auto it = pairs.begin(); it != pairs.end(); ++it) raw_rows.push_back({{"项目", it.key()}, {"值", *it}});
    }
    const Json columns_in = string_array(normalize_string_list(first_of(item, {"columns", "headers", "fields"})));
    auto [columns, rows] = normalize_rows(raw_rows, columns_in);
    // A sheet with a summary or notes but no table still gets body rows: one for the summary, then
    // the notes numbered from 1. Given columns are kept as the headers.
    if (rows.empty() && (!summary.empty() || !notes.empty())) {
      if (columns.empty()) columns = {"项目", "内容"};
      if (!summary.empty()) rows.push_back(Json::array({"摘要", summary}));
      int n = 1;
      for (const auto& note : notes) rows.push_back(Json::array({"要点" + std::to_string(n++), note}));
    }
    out.push_back({{"sheet_name", name},
                   {"summary", summary},
                   {"columns", string_array(columns)},
                   {"rows", rows},
                   {"notes", string_array(notes)}});
  }
  return out;
}

namespace {

Json pair_sheet(const std::string& name, const std::string& summary, const Json& rows) {
  return {{"sheet_name", name}, {"summary", summary}, {"columns", Json::array({"项目", "内容"})},
          {"rows", rows},       {"notes", Json::array()}};
}

}  // namespace

// Each slide becomes a two-column sheet of label and text, with the summary row first and the
// bullets numbered after it. A slide with neither is left out, yet still counts for the position
// of later ones.
Json slides_to_sheets(const Json& slides) {
  Json out = Json::array();
  if (!slides.is_array()) return out;
  int p = 0;
  for (const Json& s : slides) {
    ++p;
    if (!s.is_object()) continue;
    const std::string name = normalize_sheet_name(first_of(s, {"heading", "title"}), p);
    const std::string summary = normalize_text(member(s, "summary"));
    Json rows = Json::array();
    if (!summary.empty()) rows.push_back(Json::array({"摘要", summary}));
    int n = 1;
    for (const auto& b : normalize_string_list(first_of(s, {"bullet_points", "bullets"})))
      rows.push_back(Json::array({"要点" + std::to_string(n++), b}));
    if (!rows.empty()) out.push_back(pair_sheet(name, summary, rows));
  }
  return out;
}

Json sections_to_sheets(const Json& sections) {
  Json out = Json::array();
  if (!sections.is_array()) return out;
  int p = 0;
  for (const Json& s : sections) {
    ++p;
    if (!s.is_object()) continue;
    const std::string name = normalize_sheet_name(first_of(s, {"heading", "title", "name"}), p);
    const std::string summary = normalize_text(first_of(s, {"summary", "overview", "description"}));
    Json rows = Json::array();
    if (!summary.empty()) rows.push_back(Json::array({"摘要", summary}));
    int n = 1;
    for (const auto& para : normalize_string_list(first_of(s, {"paragraphs", "content", "details"})))
      rows.push_back(Json::array({"说明" + std::to_string(n++), para}));
    // Bullets are numbered from 1 again, independently of the paragraphs above them.
    n = 1;
    for (const auto& b : normalize_string_list(first_of(s, {"bullet_points", "bullets", "items", "list"})))
      rows.push_back(Json::array({"要点" + std::to_string(n++), b}));
    if (!rows.empty()) out.push_back(pair_sheet(name, summary, rows));
  }
  return out;
}

// Gives an excerpt, not the whole sheet: the headers, at most 10 rows and at most 5 notes, one
// line each with cells joined by " | ". A null cell leaves its place empty.
std::string render_sheet_rows_as_text(const Json& sheet) {
  std::vector<std::string> lines;
  auto join = [](const Json& items) {
    std::string s;
    bool first = true;
    for (const Json& c : items) {
      if (!first) s += " | ";
      first = false;
      s += c.is_null() ? std::string() : (c.is_string() ? c.get<std::string>() : text::py_str(c));
    }
    return s;
  };
  const Json& columns = member(sheet, "columns");
  if (columns.is_array() && !columns.empty()) lines.push_back(join(columns));
  const Json& rows = member(sheet, "rows");
  if (rows.is_array())
    for (std::size_t i = 0; i < rows.size() && i < 10; ++i)
      lines.push_back(rows[i].is_array() ? join(rows[i]) : join(Json::array({rows[i]})));
  const Json& notes = member(sheet, "notes");
  if (notes.is_array())
    for (std::size_t i = 0; i < notes.size() && i < 5; ++i) lines.push_back("备注: " + text::py_str(notes[i]));
  std::string out;
  for (const auto& l : lines) {
    if (text::trim(l).empty()) continue;
    if (!out.empty()) out += "\n";
    out += l;
  }
  return text::trim(out);
}

std::string render_sheet_text(const Json& sheet) {
  if (!sheet.is_object()) return {};
  std::string out;
  for (const std::string& part : {normalize_text(member(sheet, "sheet_name")), normalize_text(member(sheet, "summary")),
                                  render_sheet_rows_as_text(sheet)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += "\n";
    out += part;
  }
  return text::trim(out);
}

}  // namespace zelvo::skills::excel
