/*
 * Brings loosely shaped JSON for documents and workbooks into fixed section and sheet records, and
 * renders such records as plain text. Input passes through first_truthy, which picks among
 * alternative member names, then through the text and list normalisers, and ends in make_section
 * or make_sheet. Slides and sections can also be converted into sheets, with their texts turned
 * into labelled rows. The renderers look up the fixed member names alone, so records should be
 * normalised before rendering. Nothing is kept between calls.
 */
#include "skills/document_core/content_records.hpp"

#include "core/text.hpp"

namespace zelvo::skills {

namespace {

// An empty list gives [], not null, so readers of the record can rely on an array.
Json str_list(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// A blank is written only when another character follows, which trims both ends and shortens inner
// runs: "  a \n b " becomes "a b". Decoding first lets is_space see whole characters.
std::string collapse_space(const std::string& s) {
  const std::u32string u = text::to_u32(s);
  std::u32string out;
  bool in_space = false;
  for (char32_t c : u) {
    if (text::is_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(U' ');
    in_space = false;
    out.push_back(c);
  }
  return text::to_utf8(out);
}

// Strings are returned without quotes and null as empty text; other kinds use the spelling of
// text::py_str.
std::string value_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return text::py_str(v);
}

// Empty parts get no separator, so a missing summary leaves no blank line: "a", "", "b" joined
// with a line feed gives two lines.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Key order is priority, and a value that is not truthy does not block a later key. Without a
// match, or for input that is not an object, the result is JSON null, which the normalisers turn
// into empty text or an empty list.
Json first_truthy(const Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && text::truthy(*it)) return *it;
  }
  return nullptr;
}

// Scalars that are not truthy give empty text. Arrays and objects skip that test and are written
// out as text.
std::string normalize_text(const Json& v) {
  if (!text::truthy(v) && !(v.is_array() || v.is_object())) return {};
  return collapse_space(value_text(v));
}

// Removes blanks altogether, unlike normalize_text: "Make a PPT" becomes "makeappt". Words
// searched for in the result must be lower-case and without blanks too.
std::string normalize_request_text(const Json& v) {
  const std::u32string u = text::to_u32(text::lower(value_text(v)));
  std::u32string out;
  for (char32_t c : u)
    if (!text::is_space(c)) out.push_back(c);
  return text::to_utf8(out);
}

// Text is split at line breaks and both kinds of semicolon; array items are kept whole. "a;
// b\n\nc" gives a, b and c, since empty pieces are dropped. A lone number or an object gives an
// empty list.
std::vector<std::string> normalize_string_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    std::string piece;
    auto flush = [&] {
      std::string n = normalize_text(Json(piece));
      if (!n.empty()) out.push_back(std::move(n));
      piece.clear();
    };
    const std::string& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] == '\r' || s[i] == '\n' || s[i] == ';') {
        flush();
        ++i;
      } else if (s.compare(i, 3, "\xEF\xBC\x9B") == 0) {  // "；"
        flush();
        i += 3;
      } else {
        // Copies byte by byte; the ASCII separators cannot occur inside a multi-byte UTF-8
        // character, so characters stay intact.
        piece += s[i++];
      }
    }
    // The last piece has no separator behind it and would be lost without this call.
    flush();
  } else if (v.is_array()) {
    for (const auto& item : v) {
      // Items that are not truthy go on unconverted so that normalize_text can still drop them;
      // once written as text, a false would count as content.
      std::string n = normalize_text(item.is_string() ? item : (text::truthy(item) ? Json(value_text(item)) : item));
      if (!n.empty()) out.push_back(std::move(n));
    }
  }
  return out;
}

// Brings the spellings of a placeholder to one key: "{{ Client - Name }}" becomes "client_name". A
// run of blanks and hyphens gives one underscore, but underscores already present are not merged,
// so "a_ b" gives "a__b".
std::string normalize_placeholder_name(const std::string& s) {
  std::string t = text::lower(text::trim(s));
  for (const char* d : {"{{", "}}", "<<", ">>"}) t = text::replace_all(t, d, "");
  // Removing the markers exposes the blanks inside them; without a second trim they would turn
  // into underscores at the ends.
  t = text::trim(t);
  const std::u32string u = text::to_u32(t);
  std::u32string out;
  bool run = false;
  for (char32_t c : u) {
    if (text::is_space(c) || c == U'-') {
      if (!run) out.push_back(U'_');
      run = true;
    } else {
      run = false;
      out.push_back(c);
    }
  }
  return text::to_utf8(out);
}

std::string normalize_placeholder_name(const Json& v) { return normalize_placeholder_name(value_text(v)); }

// Sets all four members even when empty, so a section has the same shape whatever it was built
// from.
Json make_section(std::string heading, std::string summary, std::vector<std::string> paragraphs,
                  std::vector<std::string> bullets) {
  Json s = Json::object();
  s["heading"] = std::move(heading);
  s["summary"] = std::move(summary);
  s["paragraphs"] = str_list(paragraphs);
  s["bullet_points"] = str_list(bullets);
  return s;
}

// Accepts a list, an object holding a "sections" list, or one section by itself. Other input gives
// an empty list.
Json normalize_sections(const Json& v) {
  Json items;
  if (v.is_array()) {
    items = v;
  } else if (v.is_object()) {
    auto it = v.find("sections");
    items = (it != v.end() && it->is_array()) ? *it : Json::array({v});
  } else {
    return Json::array();
  }
  Json out = Json::array();
  for (const auto& item : items) {
    // Plain text becomes a section with just a heading.
    if (item.is_string()) {
      std::string h = normalize_text(item);
      if (!h.empty()) out.push_back(make_section(h, "", {}, {}));
    } else if (item.is_object()) {
      std::string heading = normalize_text(first_truthy(item, {"heading", "title", "name", "section"}));
      std::string summary = normalize_text(first_truthy(item, {"summary", "overview", "description"}));
      auto paragraphs = normalize_string_list(first_truthy(item, {"paragraphs", "content", "details"}));
      auto bullets = normalize_string_list(first_truthy(item, {"bullet_points", "bullets", "items", "list"}));
      // A section without any usable text is dropped, so an empty object leaves no trace in the
      // output.
      if (heading.empty() && summary.empty() && paragraphs.empty() && bullets.empty()) continue;
      out.push_back(make_section(std::move(heading), std::move(summary), std::move(paragraphs), std::move(bullets)));
    }
  }
  return out;
}

// Takes nothing but a list, and skips slides that are not objects. Slides supply no paragraphs, so
// that list stays empty.
Json slides_to_sections(const Json& slides) {
  Json out = Json::array();
  if (!slides.is_array()) return out;
  for (const auto& s : slides) {
    if (!s.is_object()) continue;
    std::string heading = normalize_text(first_truthy(s, {"heading", "title"}));
    std::string summary = normalize_text(s.value("summary", Json()));
    auto bullets = normalize_string_list(first_truthy(s, {"bullet_points", "bullets"}));
    if (heading.empty() && summary.empty() && bullets.empty()) continue;
    out.push_back(make_section(std::move(heading), std::move(summary), {}, std::move(bullets)));
  }
  return out;
}

// Line order is heading, summary, paragraphs, bullets. Here the normalisers also split texts at
// semicolons and line breaks, so one stored paragraph can yield several lines.
std::string render_section_text(const Json& section) {
  if (!section.is_object()) return {};
  std::vector<std::string> lines;
  lines.push_back(normalize_text(section.value("heading", Json())));
  lines.push_back(normalize_text(section.value("summary", Json())));
  for (const auto& p : normalize_string_list(section.value("paragraphs", Json()))) lines.push_back(p);
  for (const auto& b : normalize_string_list(section.value("bullet_points", Json()))) lines.push_back("- " + b);
  return text::trim(join(lines, "\n"));
}

// Puts a blank line between sections and the closing text last. Empty blocks vanish in join, and
// input that is not an object gives empty text.
std::string render_full_content(const Json& business) {
  std::vector<std::string> blocks;
  if (business.is_object()) {
    const Json sections = business.value("sections", Json::array());
    if (sections.is_array())
      for (const auto& s : sections) blocks.push_back(render_section_text(s));
    blocks.push_back(normalize_text(business.value("closing", Json())));
  }
  return text::trim(join(blocks, "\n\n"));
}

// ---- sheets ----

std::string normalize_sheet_name(const Json& v, int position) {
  const std::string fallback = "Sheet" + std::to_string(position);
  std::string name = normalize_text(v);
  if (name.empty()) name = fallback;
  std::string cleaned;
  // Going byte by byte is enough because the replaced characters are all ASCII.
  for (char c : name) cleaned += (std::string(":\\/?*[]").find(c) != std::string::npos) ? '_' : c;
  while (!cleaned.empty() && cleaned.front() == '\'') cleaned.erase(0, 1);
  while (!cleaned.empty() && cleaned.back() == '\'') cleaned.pop_back();
  cleaned = text::prefix(cleaned, 31);
  // A name made up of apostrophes alone is empty by now and takes the fallback as well.
  return cleaned.empty() ? fallback : cleaned;
}

// Null, numbers and booleans keep their type. Nested values become compact JSON text, and strings
// are only trimmed, so line breaks inside a cell survive.
Json normalize_cell_value(const Json& v) {
  if (v.is_null() || v.is_number() || v.is_boolean()) return v;
  if (v.is_array() || v.is_object()) return dump_compact(v);
  return text::trim(value_text(v));
}

// Returns the column names first, then the rows as arrays of cells. Rows may arrive as a list, one
// object, delimited text or a single scalar; each form is first made into a list and then handled
// the same way.
std::pair<Json, Json> normalize_rows(const Json& raw, const Json& columns_in) {
  Json columns = Json::array();
  for (const auto& c : normalize_string_list(columns_in.is_array() ? columns_in : Json::array())) columns.push_back(c);
  if (columns_in.is_string())
    for (const auto& c : normalize_string_list(columns_in)) columns.push_back(c);
  Json rows = Json::array();
  // Without rows the given columns are still returned, so a sheet can consist of headings alone.
  if (raw.is_null()) return {columns, rows};
  Json list;
  if (raw.is_array()) {
    list = raw;
  } else if (raw.is_object()) {
    list = Json::array({raw});
  } else if (raw.is_string()) {
    list = Json::array();
    std::string s = raw.get<std::string>();
    std::string line;
    auto split_line = [&](const std::string& l) {
      const std::string t = text::trim(l);
      // Blank lines make no row; this also absorbs the empty line that CR LF produces below.
      if (t.empty()) return;
      Json row = Json::array();
      // Adjacent separators give an empty cell, so "a,,b" yields "a", "" and "b". Quotes have no
      // special meaning.
      auto push_parts = [&](const std::vector<std::string>& seps) {
        std::size_t i = 0;
        std::string cell;
        while (i < t.size()) {
          bool hit = false;
          for (const auto& sep : seps) {
            if (t.compare(i, sep.size(), sep) == 0) {
              row.push_back(text::trim(cell));
              cell.clear();
              i += sep.size();
              hit = true;
              break;
            }
          }
          if (!hit) cell += t[i++];
        }
        // The text after the last separator is a cell too, even when empty.
        row.push_back(text::trim(cell));
      };
      // Chosen line by line, with tabs ahead of commas: a tab between "a" and "1,200" gives two
      // cells, while "a,1,200" gives three.
      if (t.find('\t') != std::string::npos) {
        push_parts({"\t"});
      } else if (t.find(',') != std::string::npos || t.find("\xEF\xBC\x8C") != std::string::npos) {
        push_parts({",", "\xEF\xBC\x8C"});
      } else {
        row.push_back(t);
      }
      list.push_back(row);
    };
    for (char c : s) {
      if (c == '\r' || c == '\n') {
        split_line(line);
        line.clear();
      } else {
        line += c;
      }
    }
    // Text need not end with a line break, so the last line is handled here.
    split_line(line);
  } else {
    list = Json::array({Json::array({raw})});
  }
  // Without given columns, the keys of all object rows are collected in order of first appearance.
  // For [{"a":1},{"b":2}] the columns are a and b, and the rows become [1,""] and ["",2].
  if (columns.empty()) {
    for (const auto& row : list) {
      if (!row.is_object()) continue;
      for (const auto& [k, val] : row.items()) {
        (void)val;
        const std::string n = normalize_text(Json(k));
        if (n.empty()) continue;
        bool seen = false;
        for (const auto& c : columns) seen = seen || c == n;
        // Adds a name once, however many rows use it.
        if (!seen) columns.push_back(n);
      }
    }
  }
  for (const auto& row : list) {
    Json cells = Json::array();
    // Object rows follow the column order, with "" for a missing key to keep cells under their
    // headings. Keys that are not among the columns are left out.
    if (row.is_object()) {
      for (const auto& c : columns) {
        auto it = row.find(c.get<std::string>());
        cells.push_back(normalize_cell_value(it != row.end() ? *it : Json("")));
      }
    } else if (row.is_array()) {
      // Array rows keep their own length; they are neither padded nor cut to the columns.
      for (const auto& item : row) cells.push_back(normalize_cell_value(item));
    } else {
      cells.push_back(normalize_cell_value(row));
    }
    if (!cells.empty()) rows.push_back(cells);
  }
  // Adds a heading only when every row has exactly one cell; wider rows without names keep an
  // empty column list.
  if (columns.empty() && !rows.empty()) {
    bool single = true;
    for (const auto& r : rows) single = single && r.size() == 1;
    if (single) columns = Json::array({"内容"});
  }
  return {columns, rows};
}

namespace {

// Counterpart of make_section: all five members are set, whatever the source.
Json make_sheet(std::string name, std::string summary, Json columns, Json rows, Json notes) {
  Json s = Json::object();
  s["sheet_name"] = std::move(name);
  s["summary"] = std::move(summary);
  s["columns"] = std::move(columns);
  s["rows"] = std::move(rows);
  s["notes"] = std::move(notes);
  return s;
}

// Builds two-cell rows of label and text, numbering each group from 1. Summary "S" with notes a
// and b under "要点" gives 摘要/S, 要点1/a and 要点2/b.
Json summary_rows(const std::string& summary, const std::vector<std::pair<std::string, std::vector<std::string>>>& groups) {
  Json rows = Json::array();
  if (!summary.empty()) rows.push_back(Json::array({"摘要", summary}));
  for (const auto& [label, items] : groups) {
    int n = 1;
    for (const auto& item : items) rows.push_back(Json::array({label + std::to_string(n++), item}));
  }
  return rows;
}

}  // namespace

// Accepts a list, an object holding a "sheets" list, or one sheet by itself. An object item yields
// a sheet even when it has no content, unlike in the two converters below.
Json normalize_sheets(const Json& v) {
  Json items;
  if (v.is_array()) {
    items = v;
  } else if (v.is_object()) {
    auto it = v.find("sheets");
    items = (it != v.end() && it->is_array()) ? *it : Json::array({v});
  } else {
    return Json::array();
  }
  Json out = Json::array();
  int position = 0;
  for (const auto& item : items) {
    // Counts skipped items too, so a fallback name such as "Sheet3" tells the place in the input.
    ++position;
    if (item.is_string()) {
      const std::string t = normalize_text(item);
      if (t.empty()) continue;
      // The text serves twice: cleaned and shortened as the sheet name, and in full as its one
      // cell.
      out.push_back(make_sheet(normalize_sheet_name(item, position), "", Json::array({"内容"}),
                               Json::array({Json::array({t})}), Json::array()));
    } else if (item.is_object()) {
      const std::string name = normalize_sheet_name(first_truthy(item, {"sheet_name", "name", "title"}), position);
      const std::string summary = normalize_text(first_truthy(item, {"summary", "description", "overview"}));
      const auto notes = normalize_string_list(first_truthy(item, {"notes", "bullet_points", "bullets", "items", "list"}));
      Json raw_rows = first_truthy(item, {"rows", "data", "records"});
      const Json pairs = first_truthy(item, {"key_value_pairs", "metrics", "pairs"});
      // Key/value pairs are used only when no rows were given. Each pair becomes an object row, so
      // without given columns normalize_rows takes the headings from its two keys.
      if (raw_rows.is_null() && pairs.is_object()) {
        raw_rows = Json::array();
        for (const auto& [k, val] : pairs.items()) {
          Json r = Json::object();
          r["项目"] = k;
          r["值"] = val;
          raw_rows.push_back(r);
        }
      }
      Json col_names = str_list(normalize_string_list(first_truthy(item, {"columns", "headers", "fields"})));
      auto [columns, rows] = normalize_rows(raw_rows, col_names);
      // A sheet without rows shows its summary and notes as rows instead. Given columns are kept;
      // the default headings fill in only when there are none.
      if (rows.empty() && (!summary.empty() || !notes.empty())) {
        if (columns.empty()) columns = Json::array({"项目", "内容"});
        rows = summary_rows(summary, {{"要点", notes}});
      }
      out.push_back(make_sheet(name, summary, columns, rows, str_list(notes)));
    }
  }
  return out;
}

// Each slide with a summary or bullets becomes a sheet. The position also counts dropped slides,
// so an untitled third slide is "Sheet3".
Json slides_to_sheets(const Json& slides) {
  Json out = Json::array();
  if (!slides.is_array()) return out;
  int p = 0;
  for (const auto& s : slides) {
    ++p;
    if (!s.is_object()) continue;
    const std::string name = normalize_sheet_name(first_truthy(s, {"heading", "title"}), p);
    const std::string summary = normalize_text(s.value("summary", Json()));
    const auto bullets = normalize_string_list(first_truthy(s, {"bullet_points", "bullets"}));
    Json rows = summary_rows(summary, {{"要点", bullets}});
    if (rows.empty()) continue;
    out.push_back(make_sheet(name, summary, Json::array({"项目", "内容"}), rows, Json::array()));
  }
  return out;
}

// Rows run summary, paragraphs, bullets. A section with just a heading is dropped, because the
// heading names the sheet and makes no row.
Json sections_to_sheets(const Json& sections) {
  Json out = Json::array();
  if (!sections.is_array()) return out;
  int p = 0;
  for (const auto& s : sections) {
    ++p;
    if (!s.is_object()) continue;
    const std::string name = normalize_sheet_name(first_truthy(s, {"heading", "title", "name"}), p);
    const std::string summary = normalize_text(first_truthy(s, {"summary", "overview", "description"}));
    const auto paragraphs = normalize_string_list(first_truthy(s, {"paragraphs", "content", "details"}));
    const auto bullets = normalize_string_list(first_truthy(s, {"bullet_points", "bullets", "items", "list"}));
    Json rows = summary_rows(summary, {{"说明", paragraphs}, {"要点", bullets}});
    if (rows.empty()) continue;
    out.push_back(make_sheet(name, summary, Json::array({"项目", "内容"}), rows, Json::array()));
  }
  return out;
}

// Gives a shortened view: the column line, at most 10 rows and at most 5 notes, with no mark where
// rows or notes are cut off.
std::string render_sheet_rows_as_text(const Json& sheet) {
  if (!sheet.is_object()) return {};
  auto cell_text = [](const Json& c) { return c.is_null() ? std::string() : value_text(c); };
  std::vector<std::string> lines;
  const Json columns = sheet.value("columns", Json::array());
  if (columns.is_array() && !columns.empty()) {
    std::string l;
    for (std::size_t i = 0; i < columns.size(); ++i) l += (i ? " | " : "") + cell_text(columns[i]);
    lines.push_back(l);
  }
  const Json rows = sheet.value("rows", Json::array());
  if (rows.is_array()) {
    for (std::size_t r = 0; r < rows.size() && r < 10; ++r) {
      std::string l;
      if (rows[r].is_array()) {
        for (std::size_t i = 0; i < rows[r].size(); ++i) l += (i ? " | " : "") + cell_text(rows[r][i]);
      } else {
        // A row that is not an array is written as a single cell.
        l = cell_text(rows[r]);
      }
      lines.push_back(l);
    }
  }
  const Json notes = sheet.value("notes", Json::array());
  if (notes.is_array())
    for (std::size_t i = 0; i < notes.size() && i < 5; ++i) lines.push_back("备注: " + cell_text(notes[i]));
  // Lines that came out empty, such as a row with one null cell, disappear in join.
  return text::trim(join(lines, "\n"));
}

// Puts the name and summary above the shortened rows; empty parts leave no blank line.
std::string render_sheet_text(const Json& sheet) {
  if (!sheet.is_object()) return {};
  return text::trim(join({normalize_text(sheet.value("sheet_name", Json())), normalize_text(sheet.value("summary", Json())),
                          render_sheet_rows_as_text(sheet)},
                         "\n"));
}

}  // namespace zelvo::skills
