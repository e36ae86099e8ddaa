/*
 * Edits an existing xlsx package in place of its XML parts, so that what is not touched stays as
 * the template has it. load follows the relationships from the package root to the workbook, its
 * sheets and the shared strings; parts are parsed on first use and cached in Impl. schema reads
 * placeholders and samples, replace_placeholders rewrites texts, and append_business_sheets writes
 * layouts below existing content or on new sheets. Edits change the cached documents and mark
 * their parts as changed, and only the two saving methods serialize those parts back into the
 * package.
 */
#include "skills/excel_generator/template_workbook.hpp"

#include "core/text.hpp"
#include "skills/excel_generator/cell_value.hpp"
#include "skills/excel_generator/excel_placeholders.hpp"
#include "skills/excel_generator/sheet_layout.hpp"
#include "skills/excel_generator/sheet_records.hpp"

#include "ooxml/package.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace zelvo::skills::excel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* kSharedStringsType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";
constexpr const char* kStylesType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr const char* kOfficeDocType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr const char* kStrictOfficeDocType = "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument";

// Child order of <worksheet>: new elements go before the first later sibling.
constexpr std::array<const char*, 38> kWorksheetOrder = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr",
    "sheetProtection", "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate",
    "customSheetViews", "mergeCells", "phoneticPr", "conditionalFormatting", "dataValidations",
    "hyperlinks", "printOptions", "pageMargins", "pageSetup", "headerFooter", "rowBreaks", "colBreaks",
    "customProperties", "cellWatches", "ignoredErrors", "smartTags", "drawing", "drawingHF", "legacyDrawing",
    "legacyDrawingHF", "picture", "oleObjects", "controls", "webPublishItems", "tableParts"};

int order_of(const char* name) {
  for (std::size_t i = 0; i < kWorksheetOrder.size(); ++i)
    if (std::strcmp(kWorksheetOrder[i], name) == 0) return static_cast<int>(i);
  return 1000;  // extLst and unknown elements stay last
}

// Returns the existing child or creates it at its place in the schema order. Appending blindly
// would put, say, cols after sheetData, and Excel rejects a worksheet whose children are out of
// order.
pugi::xml_node child_in_order(pugi::xml_node ws, const char* name) {
  if (pugi::xml_node n = ws.child(name)) return n;
  const int mine = order_of(name);
  for (pugi::xml_node c = ws.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && order_of(c.name()) > mine) return ws.insert_child_before(name, c);
  return ws.append_child(name);
}

// Column letters are a base-26 system without a zero, hence the col - 1 in both steps. For 28 the
// first step gives 27 % 26 = 1, "B", and leaves 27 / 26 = 1, which puts "A" in front: "AB".
std::string column_letters(int col) {
  std::string s;
  while (col > 0) {
    const int r = (col - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + r));
    col = (col - 1) / 26;
  }
  return s;
}

// "B3" -> (3, 2); (0, 0) when malformed.
std::pair<int, int> parse_ref(const char* ref) {
  // The reverse of column_letters: "AB12" gives 1 * 26 + 2 = 28 for the column and 12 for the row.
  // Anything left over after the digits, such as the colon of a range, makes the reference
  // malformed.
  int col = 0, row = 0;
  const char* p = ref;
  while (*p && std::isalpha(static_cast<unsigned char>(*p))) col = col * 26 + (std::toupper(*p++) - 'A' + 1);
  while (*p && std::isdigit(static_cast<unsigned char>(*p))) row = row * 10 + (*p++ - '0');
  if (*p || !row || !col) return {0, 0};
  return {row, col};
}

std::string ref_of(int row, int col) { return column_letters(col) + std::to_string(row); }

bool is_named(pugi::xml_node n, const char* name) {
  return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
}

// The <t> nodes that make up the text of a string item (<si>, <is>): its own <t>, then each
// run's <t>; phonetic runs (<rPh>) are not part of the text.
std::vector<pugi::xml_node> text_nodes(pugi::xml_node item) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (is_named(c, "t")) out.push_back(c);
    else if (is_named(c, "r"))
      if (pugi::xml_node t = c.child("t")) out.push_back(t);
  }
  return out;
}

std::string joined_text(pugi::xml_node item) {
  std::string s;
  for (pugi::xml_node t : text_nodes(item)) s += t.text().get();
  return s;
}

void set_t_text(pugi::xml_node t, const std::string& value) {
  while (t.first_child()) t.remove_child(t.first_child());
  t.append_child(pugi::node_pcdata).set_value(value.c_str());
  // Without this attribute, spaces at the start or end of the text may be dropped when the
  // workbook is opened.
  if (!t.attribute("xml:space")) t.append_attribute("xml:space") = "preserve";
}

void set_text_children(pugi::xml_node n, const std::string& value) {
  while (n.first_child()) n.remove_child(n.first_child());
  set_t_text(n.append_child("t"), value);
}

// Replaces the map's tokens inside the runs of a string item: each replacement goes into the
// run that holds the token's first character and the rest of the token is cut from the runs
// after it, so the formatting of every run stays. Returns the new text when anything changed.
std::optional<std::string> replace_in_item(pugi::xml_node item, const Json& map) {
  // nodes, pieces and original run in parallel, one entry per run, and full is always the pieces
  // joined. Tokens are applied one after another to the current text, so a later token can also
  // match inside a value that an earlier one put in.
  const std::vector<pugi::xml_node> nodes = text_nodes(item);
  if (nodes.empty()) return std::nullopt;
  std::vector<std::string> pieces;
  std::string full;
  for (pugi::xml_node t : nodes) {
    pieces.emplace_back(t.text().get());
    full += pieces.back();
  }
  const std::vector<std::string> original = pieces;
  bool changed = false;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string& token = it.key();
    if (token.empty() || full.find(token) == std::string::npos) continue;
    const std::string value = it->is_string() ? it->get<std::string>() : text::py_str(*it);
    std::vector<std::size_t> hits;
    for (std::size_t at = full.find(token); at != std::string::npos; at = full.find(token, at + token.size()))
      hits.push_back(at);
    // One pass over the pieces: text outside the hits is kept, each hit becomes the value in
    // the piece where it starts.
    std::vector<std::string> out(pieces.size());
    // offset is where the current piece starts in full, and h is the first hit not yet passed.
    // With the pieces "Hi {{na" and "me}}!" and the value "Bo" for "{{name}}", the hit covers
    // positions 3 to 10. The first piece keeps "Hi " and takes the value, the second skips to
    // position 11 and keeps "!", which gives "Hi Bo" and "!".
    std::size_t h = 0, offset = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::size_t end = offset + pieces[k].size();
      std::size_t i = offset;
      while (i < end) {
        if (h < hits.size() && hits[h] <= i) {
          if (hits[h] == i) out[k] += value;
          const std::size_t hit_end = hits[h] + token.size();
          i = std::min(end, hit_end);
          // The hit is passed only when its end is reached. If the piece ends earlier, h stays,
          // and the next piece continues cutting the same token without writing the value again.
          if (i == hit_end) ++h;
          continue;
        }
        const std::size_t next = h < hits.size() ? std::min(end, hits[h]) : end;
        out[k].append(full, i, next - i);
        i = next;
      }
      offset = end;
    }
    pieces = std::move(out);
    full.clear();
    for (const auto& piece : pieces) full += piece;
    changed = true;
  }
  if (!changed) return std::nullopt;
  // Runs whose text is the same as before are not written, so their nodes stay as loaded.
  for (std::size_t k = 0; k < nodes.size(); ++k)
    if (pieces[k] != original[k]) set_t_text(nodes[k], pieces[k]);
  return full;
}

// A target with a leading slash counts from the package root, others from base_dir. "xl/" with
// "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", and "xl/" with "../docProps/app.xml"
// gives "docProps/app.xml". The result has no leading slash, the form in which parts are looked up
// here.
std::string resolve_target(const std::string& base_dir, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::vector<std::string> parts;
  std::stringstream ss(base_dir + target);
  std::string seg;
  while (std::getline(ss, seg, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The relationships of a part lie in a _rels folder beside it: "xl/workbook.xml" has
// "xl/_rels/workbook.xml.rels".
std::string rels_of(const std::string& part) {
  const auto slash = part.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + file + ".rels";
}

std::string dir_of(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// One parsed part of the package. While it is loaded, its elements carry unprefixed names if
// prefix is set, and changed must be set by whoever edits doc, since write_changed passes over
// parts without it.
struct XmlPart {
  std::string name;
  pugi::xml_document doc;
  std::string prefix;  // the namespace prefix taken off the element names while loaded ("x")
  bool changed = false;
  bool added = false;
};

// Namespaces whose elements the code reads by their local names.
constexpr std::array<const char*, 3> kKnownNamespaces = {
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "http://schemas.openxmlformats.org/package/2006/relationships",
    "http://schemas.openxmlformats.org/package/2006/content-types"};

// Handles n, its following siblings and everything below them. An empty from means elements
// without a prefix, so names that belong to other namespaces keep theirs in both directions: with
// "x:" and "", "x:row" becomes "row", while "mc:Choice" is left alone.
void rename_prefixed(pugi::xml_node n, const std::string& from, const std::string& to) {
  for (pugi::xml_node c = n; c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const char* name = c.name();
    if (from.empty() ? std::strchr(name, ':') == nullptr : std::strncmp(name, from.c_str(), from.size()) == 0)
      c.set_name((to + (name + from.size())).c_str());
    if (c.first_child()) rename_prefixed(c.first_child(), from, to);
  }
}

// A part written with a prefix for its own namespace (<x:worksheet xmlns:x="…main">) is read
// like the usual unprefixed form: the prefix comes off its element names while it is loaded
// and goes back on when it is saved.
void strip_namespace_prefix(XmlPart& part) {
  pugi::xml_node root = part.doc.document_element();
  const std::string name = root.name();
  const auto colon = name.find(':');
  if (colon == std::string::npos) return;
  const std::string prefix = name.substr(0, colon);
  const std::string ns = root.attribute(("xmlns:" + prefix).c_str()).value();
  if (std::find(kKnownNamespaces.begin(), kKnownNamespaces.end(), ns) == kKnownNamespaces.end()) return;
  // Unprefixed elements of another default namespace would become indistinguishable.
  if (pugi::xml_attribute d = root.attribute("xmlns"); d && ns != d.value()) return;
  part.prefix = prefix;
  rename_prefixed(root, prefix + ":", "");
}

constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The attribute name of a relationship id on `root`'s elements ("r:id" under the usual
// prefix); the namespace is declared when the document has none.
std::string rel_id_attribute(pugi::xml_node root) {
  for (pugi::xml_attribute a : root.attributes()) {
    const std::string n = a.name();
    if (n.rfind("xmlns:", 0) == 0 && std::string(a.value()) == kRelNs) return n.substr(6) + ":id";
  }
  root.append_attribute("xmlns:r") = kRelNs;
  return "r:id";
}

// The prefix is put back only for the time of writing and then taken off again, so the part can
// still be read and edited by plain names after a save. Elements added meanwhile without a prefix
// receive it here as well, which places them in the right namespace. Raw formatting adds no
// indentation to the XML.
std::string serialize(XmlPart& part) {
  if (!part.prefix.empty()) rename_prefixed(part.doc.document_element(), "", part.prefix + ":");
  std::ostringstream os;
  part.doc.save(os, "", pugi::format_raw, pugi::encoding_utf8);
  if (!part.prefix.empty()) rename_prefixed(part.doc.document_element(), part.prefix + ":", "");
  return os.str();
}

}  // namespace

// Holds the open package and the documents parsed from it. Node handles, among them those in
// shared_nodes, point into the documents in parts, so a loaded part must not be dropped or parsed
// again while the workbook is in use.
struct TemplateWorkbook::Impl {
  fs::path source;
  std::optional<ooxml::Package> pkg;
  // Each part sits behind its own pointer, so loading further parts leaves references and node
  // handles to earlier ones valid.
  std::map<std::string, std::unique_ptr<XmlPart>> parts;  // loaded XML parts
  std::string workbook_part;
  struct Sheet {
    std::string name;
    std::string part;
  };
  std::vector<Sheet> sheets;
  std::string shared_strings_part;
  // shared and shared_nodes have the same length, and their index is the number stored in a t="s"
  // cell. Whoever changes a string item must update its text here too.
  std::vector<std::string> shared;  // texts by index
  std::vector<pugi::xml_node> shared_nodes;
  std::string styles_part;
  // Indexed by CellStyle; the numbers are valid only after ensure_styles has run.
  std::array<int, 6> style_ids{};
  bool styles_added = false;

  bool has_entry(const std::string& name) const { return pkg->has_part(name); }

  std::string read_entry(const std::string& name) const {
    if (!pkg->has_part(name)) throw std::runtime_error("模板缺少部件: " + name);
    return pkg->read_part(name);
  }

  // Parses a part on first use and then returns the same object, so edits made by one method are
  // seen by the others before anything is saved. Throws when the part is missing or is not
  // well-formed XML.
  XmlPart& xml(const std::string& name) {
    auto it = parts.find(name);
    if (it != parts.end()) return *it->second;
    auto p = std::make_unique<XmlPart>();
    p->name = name;
    const std::string data = read_entry(name);
    // The extra flag keeps text made only of whitespace when it is the sole content of its
    // element; by default pugixml drops it, and a run holding a single space would lose it.
    if (!p->doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata_single))
      throw std::runtime_error("模板部件不是有效的 XML: " + name);
    strip_namespace_prefix(*p);
    return *parts.emplace(name, std::move(p)).first->second;
  }

  // The part exists only in memory until write_changed runs, so a search for a free name has to
  // look in parts as well as in the package. An already loaded part of that name would be returned
  // unchanged, which is why callers pick an unused one.
  XmlPart& add_xml(const std::string& name, const char* content) {
    auto p = std::make_unique<XmlPart>();
    p->name = name;
    p->doc.load_string(content);
    p->changed = p->added = true;
    return *parts.emplace(name, std::move(p)).first->second;
  }

  // The order matters: the root relationships name the workbook part, its own relationships give
  // the targets by id, and only then can the sheet list be resolved. Formats that cannot serve as
  // a template end with a message of their own before any sheet is read.
  void load() {
    try {
      pkg.emplace(ooxml::Package::open(source));
    } catch (const std::exception& e) {
      throw std::runtime_error("无法打开模板工作簿 " + source.filename().string() + ": " + e.what());
    }
    const std::string file = source.filename().string();
    pugi::xml_node rels = xml("_rels/.rels").doc.child("Relationships");
    bool strict = false;
    for (pugi::xml_node r : rels.children("Relationship")) {
      const std::string type = r.attribute("Type").value();
      if (type == kOfficeDocType) workbook_part = resolve_target("", r.attribute("Target").value());
      if (type == kStrictOfficeDocType) strict = true;
    }
    // The strict relationship type matters only when no ordinary workbook relationship was found.
    if (workbook_part.empty() && strict)
      throw std::runtime_error("模板 " + file +
                               " 是严格 Open XML (Strict) 格式的工作簿，不能用作模板：请在 Excel 中另存为“Excel 工作簿 (*.xlsx)”后再试");
    if (workbook_part.empty()) throw std::runtime_error("模板不是 Excel 工作簿: " + file);
    if (text::lower(workbook_part).size() > 4 && text::lower(workbook_part).ends_with(".bin"))
      throw std::runtime_error("模板 " + file +
                               " 是二进制工作簿 (.xlsb)，不能用作模板：请在 Excel 中另存为“Excel 工作簿 (*.xlsx)”后再试");
    // Maps relationship ids to part names, as the workbook's sheet elements refer to their
    // worksheets by id only.
    std::map<std::string, std::string> targets;
    for (pugi::xml_node r : xml(rels_of(workbook_part)).doc.child("Relationships").children("Relationship")) {
      const std::string type = r.attribute("Type").value();
      const std::string target = resolve_target(dir_of(workbook_part), r.attribute("Target").value());
      targets[r.attribute("Id").value()] = target;
      if (type == kSharedStringsType) shared_strings_part = target;
      if (type == kStylesType) styles_part = target;
    }
    const pugi::xml_node wb_root = xml(workbook_part).doc.child("workbook");
    const std::string id_attr = rel_id_attribute(wb_root);
    for (pugi::xml_node s : wb_root.child("sheets").children("sheet")) {
      auto t = targets.find(s.attribute(id_attr.c_str()).value());
      if (t == targets.end() || !has_entry(t->second)) continue;  // chart sheets and broken links
      sheets.push_back({s.attribute("name").value(), t->second});
    }
    if (!shared_strings_part.empty() && has_entry(shared_strings_part)) {
      // Every item is stored, even one without text, because the cells address them by position
      // and a gap would shift all later strings.
      for (pugi::xml_node si : xml(shared_strings_part).doc.child("sst").children("si")) {
        shared.push_back(joined_text(si));
        shared_nodes.push_back(si);
      }
    }
  }

  pugi::xml_node sheet_root(const Sheet& s) { return xml(s.part).doc.child("worksheet"); }

  // Calls f(row, col, cell) for every cell of the worksheet, in document order.
  template <class F>
  void for_each_cell(pugi::xml_node ws, F&& f) const {
    // The r attributes of rows and cells are optional in the format. A row without one follows the
    // previous row, and a cell without one, or with a malformed one, follows the previous cell:
    // after "C5" comes column 4. f may change a cell's content but must not remove the cell or its
    // row, as the walk continues from them.
    int row_no = 0;
    for (pugi::xml_node row : ws.child("sheetData").children("row")) {
      row_no = row.attribute("r") ? row.attribute("r").as_int() : row_no + 1;
      int col_no = 0;
      for (pugi::xml_node c : row.children("c")) {
        auto [r, col] = c.attribute("r") ? parse_ref(c.attribute("r").value()) : std::pair<int, int>{row_no, col_no + 1};
        if (!r) r = row_no, col = col_no + 1;
        col_no = col;
        f(r, col, c);
      }
    }
  }

  // The cell's value as text: strings, numbers as written, truth values; "" for formulas,
  // errors and empty cells. `is_text` tells whether the value is a string. The view points
  // into the loaded parts (a shared string is not copied for every cell that shows it).
  std::string_view text_view(pugi::xml_node c, bool* is_text = nullptr) const {
    const std::string_view t = c.attribute("t").value();
    if (is_text) *is_text = false;
    if (c.child("f")) return {};
    if (t == "s") {
      const long idx = shared_index(c);
      if (idx < 0) return {};
      if (is_text) *is_text = true;
      return shared[static_cast<std::size_t>(idx)];
    }
    if (t == "inlineStr") {
      if (is_text) *is_text = true;
      const std::vector<pugi::xml_node> nodes = text_nodes(c.child("is"));
      if (nodes.size() == 1) return nodes[0].text().get();
      // The joined text exists nowhere in the document, so it is kept in scratch. Such a view is
      // good only until the next inline string with several runs is read.
      scratch = joined_text(c.child("is"));
      return scratch;
    }
    if (t == "str") {
      if (is_text) *is_text = true;
      return c.child("v").text().get();
    }
    // False reads as empty text. A caller that must tell it from an empty cell has to look at the
    // v element, as first_empty_row does.
    if (t == "b") return c.child("v").text().as_int() ? "True" : "";
    if (t == "e") return {};
    return c.child("v").text().get();
  }
  std::string value_text(pugi::xml_node c, bool* is_text = nullptr) const { return std::string(text_view(c, is_text)); }

  // The shared-string index of a t="s" cell, or -1 when it is missing or out of range.
  long shared_index(pugi::xml_node c) const {
    // A cell without a value yields the default of -1, which fails the range check like other
    // negative numbers.
    const long long idx = c.child("v").text().as_llong(-1);
    return idx >= 0 && static_cast<std::size_t>(idx) < shared.size() ? static_cast<long>(idx) : -1;
  }

  // Mutable because text_view is const but must store the text its view points to.
  mutable std::string scratch;  // the joined text of a multi-run inline string

  void ensure_styles();
  void add_styles_part();
  // Adds a new part's relationship from the workbook and its content type; returns the id.
  std::string add_part_to_workbook(const std::string& part, const char* rel_type, const char* content_type);
  void write_changed();
  pugi::xml_node cell_at(pugi::xml_node ws, int row, int col);
  void write_cell(pugi::xml_node ws, const LaidCell& cell);
  void write_layout(const Sheet& s, const SheetLayout& l);
  int first_empty_row(pugi::xml_node ws) const;
  Sheet& add_sheet(const std::string& name);
};

// After construction the sheet list and the shared strings are loaded, while the worksheets are
// parsed only when first needed. Throws when the file cannot serve as a template.
TemplateWorkbook::TemplateWorkbook(const fs::path& file) : impl_(std::make_unique<Impl>()) {
  impl_->source = file;
  impl_->load();
}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
TemplateWorkbook::~TemplateWorkbook() = default;

std::vector<std::string> TemplateWorkbook::sheet_names() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->sheets) out.push_back(s.name);
  return out;
}

// Matches the sheet name exactly, including case. A formula is returned as its text with "=" in
// front, not as its result; an unknown sheet or a cell that does not exist gives empty text.
std::string TemplateWorkbook::cell_text(const std::string& sheet, int row, int col) const {
  for (const auto& s : impl_->sheets) {
    if (s.name != sheet) continue;
    std::string out;
    impl_->for_each_cell(impl_->sheet_root(s), [&](int r, int c, pugi::xml_node cell) {
      if (r == row && c == col) out = cell.child("f") ? "=" + std::string(cell.child("f").text().get())
                                                        : impl_->value_text(cell);
    });
    return out;
  }
  return {};
}

Json TemplateWorkbook::schema() const {
  // Placeholders come from every cell of every sheet; the samples the AI sees only from the
  // first 10 sheets, rows 1 to 40 and columns 1 to 12, at most 18 per sheet. A shared string
  // is read once however many cells show it.
  struct Read {
    std::string text;
    std::vector<std::string> tokens;
  };
  auto read = [](std::string_view raw) {
    Read r;
    // normalize_text empties the number 0, but here the value arrives as text and would come
    // through as "0", so a zero is emptied beforehand.
    if (raw == "0" || raw == "0.0") raw = {};
    r.text = normalize_text(Json(std::string(raw)));
    r.tokens = find_placeholders(r.text);
    return r;
  };
  // One slot per shared string, filled when the first cell showing it is met and reused on every
  // sheet.
  std::vector<std::optional<Read>> shared_read(impl_->shared.size());
  Json placeholders = Json::array();
  std::set<std::string> seen;
  Json samples = Json::array();
  for (std::size_t i = 0; i < impl_->sheets.size(); ++i) {
    const pugi::xml_node ws = impl_->sheet_root(impl_->sheets[i]);
    Json cells = Json::array();
    Read scratch;
    impl_->for_each_cell(ws, [&](int r, int c, pugi::xml_node cell) {
      const Read* got = &scratch;
      // Formula cells and invalid indexes get -1 and go through text_view, which returns empty
      // text for them, so they yield neither placeholders nor samples.
      const long idx = !cell.child("f") && std::string_view(cell.attribute("t").value()) == "s" ? impl_->shared_index(cell) : -1;
      if (idx >= 0) {
        auto& slot = shared_read[static_cast<std::size_t>(idx)];
        if (!slot) slot = read(impl_->shared[static_cast<std::size_t>(idx)]);
        got = &*slot;
      } else {
        scratch = read(impl_->text_view(cell));
      }
      // Tokens are collected before the sample limits are checked, so a placeholder in row 500 or
      // on the twelfth sheet is still reported. seen drops repeats and keeps the order of first
      // appearance.
      for (const auto& tok : got->tokens)
        if (seen.insert(tok).second) placeholders.push_back(tok);
      if (i < 10 && r <= 40 && c <= 12 && (!got->text.empty() || !got->tokens.empty()) && cells.size() < 18)
        cells.push_back({{"cell", ref_of(r, c)}, {"text", text::prefix(got->text, 160)}});
    });
    if (!cells.empty()) samples.push_back({{"sheet_name", impl_->sheets[i].name}, {"cells", cells}});
  }
  return {{"placeholders", placeholders}, {"sheet_samples", samples}};
}

namespace {

// Turns a cell into a formula cell of `text` ("=…").
void make_formula_cell(pugi::xml_node c, const std::string& text) {
  // The old type attribute and stored value would contradict the formula, so both go, while the
  // style attribute stays. The format stores the formula without its leading "=": "=A1+B1" is
  // written as "A1+B1".
  c.remove_attribute("t");
  while (c.first_child()) c.remove_child(c.first_child());
  c.append_child("f").text().set(text.substr(1).c_str());
}

}  // namespace

// Returns the number of cells whose text changed, not the number of tokens: one shared string
// shown by three cells counts 3. Works in two passes, first over the shared strings and then over
// the cells, because the second pass needs to know which strings changed. Cells that already hold
// a formula are left as they are.
int TemplateWorkbook::replace_placeholders(const Json& map) {
  if (!map.is_object() || map.empty()) return 0;
  // Shared strings are replaced once each, inside their runs; the cells that show them stay
  // as they are unless the new text is a formula, which a shared string cannot hold.
  std::set<long> changed_shared, formula_shared;
  if (!impl_->shared_strings_part.empty()) {
    for (std::size_t i = 0; i < impl_->shared_nodes.size(); ++i) {
      std::optional<std::string> now = replace_in_item(impl_->shared_nodes[i], map);
      if (!now) continue;
      impl_->xml(impl_->shared_strings_part).changed = true;
      changed_shared.insert(static_cast<long>(i));
      if (stored_value(Json(*now)).kind == StoredKind::Formula) formula_shared.insert(static_cast<long>(i));
      // Keeps the cached text in step with the document, since text_view and a later call to
      // schema read it from here.
      impl_->shared[i] = std::move(*now);
    }
  }
  int changed = 0;
  for (auto& s : impl_->sheets) {
    XmlPart& part = impl_->xml(s.part);
    impl_->for_each_cell(part.doc.child("worksheet"), [&](int, int, pugi::xml_node c) {
      if (c.child("f")) return;
      const std::string_view t = c.attribute("t").value();
      if (t == "s") {
        const long idx = impl_->shared_index(c);
        // An invalid index arrives as -1, which is never in the set, so such a cell is passed
        // over.
        if (!changed_shared.count(idx)) return;
        ++changed;
        if (formula_shared.count(idx)) {
          make_formula_cell(c, impl_->shared[static_cast<std::size_t>(idx)]);
          // Only a conversion to a formula touches the worksheet. For other shared strings the
          // change lies in the shared-strings part, already marked above, and the sheet need not
          // be written.
          part.changed = true;
        }
        return;
      }
      std::optional<std::string> now;
      if (t == "inlineStr") {
        now = replace_in_item(c.child("is"), map);
      } else if (t == "str") {
        // A t="str" cell keeps its text directly in the v element and has no runs, so the tokens
        // are replaced in the plain string.
        auto [text, did] = replace_text_tokens(c.child("v").text().get(), map);
        if (did) {
          c.child("v").text().set(text.c_str());
          now = std::move(text);
        }
      }
      if (!now) return;
      ++changed;
      part.changed = true;
      if (stored_value(Json(*now)).kind == StoredKind::Formula) make_formula_cell(c, *now);
    });
  }
  return changed;
}

// Appends the six generated styles to the style sheet once per workbook; later calls return at
// once. Entries are referred to by position, so new ones go to the end, and the indexes used by
// the template's own cells keep their meaning.
void TemplateWorkbook::Impl::ensure_styles() {
  if (styles_added) return;
  // A styles part added earlier but not yet saved is found in parts, not in the package.
  if (styles_part.empty() || (!has_entry(styles_part) && !parts.count(styles_part))) add_styles_part();
  XmlPart& st = xml(styles_part);
  pugi::xml_node ss = st.doc.child("styleSheet");
  auto list = [&](const char* name) {
    pugi::xml_node n = ss.child(name);
    if (!n) throw std::runtime_error(std::string("模板样式缺少 ") + name);
    return n;
  };
  // All four lists are fetched before anything is appended, so a style sheet that lacks one throws
  // without having been half changed.
  pugi::xml_node fonts = list("fonts"), fills = list("fills"), borders = list("borders"), xfs = list("cellXfs");
  auto count_of = [](pugi::xml_node n) { return static_cast<int>(std::distance(n.begin(), n.end())); };
  auto recount = [&](pugi::xml_node n) {
    if (!n.attribute("count")) n.append_attribute("count");
    n.attribute("count").set_value(count_of(n));
  };
  struct Spec {
    const char* size;
    bool bold, italic;
    const char* color;
    const char* fill;
    const char* h;
    const char* v;
    bool wrap, border;
  };
  // The order follows CellStyle: title, summary, header, body, note label, note. A new style needs
  // its entry at the same place in both, and style_ids must grow with them.
  const std::array<Spec, 6> specs = {{
      {"14", true, false, "FF0F172A", nullptr, "left", "center", false, false},
      {"10", false, true, "FF475569", nullptr, "left", "center", true, false},
      {"10", true, false, "FFFFFFFF", "FF0F766E", "center", "center", true, true},
      {"10", false, false, "FF0F172A", nullptr, "left", "top", true, true},
      {"10", true, false, "FF0F172A", "FFE2E8F0", "left", "center", false, false},
      {"10", false, false, "FF334155", "FFF8FAFC", "left", "top", true, true},
  }};
  // The count before appending is the index of the new entry. All bordered styles share this one
  // border, while each style gets a font of its own.
  const int border_id = count_of(borders);
  {
    pugi::xml_node b = borders.append_child("border");
    for (const char* side : {"left", "right", "top", "bottom"}) {
      pugi::xml_node e = b.append_child(side);
      e.append_attribute("style") = "thin";
      e.append_child("color").append_attribute("rgb") = "FFD0D7DE";
    }
    b.append_child("diagonal");
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Spec& s = specs[i];
    const int font_id = count_of(fonts);
    pugi::xml_node f = fonts.append_child("font");
    if (s.bold) f.append_child("b");
    if (s.italic) f.append_child("i");
    f.append_child("sz").append_attribute("val") = s.size;
    f.append_child("color").append_attribute("rgb") = s.color;
    f.append_child("name").append_attribute("val") = "Microsoft YaHei";
    f.append_child("family").append_attribute("val") = "2";
    // Styles without a fill refer to the first entry, which by convention is the empty fill.
    int fill_id = 0;
    if (s.fill) {
      fill_id = count_of(fills);
      pugi::xml_node pf = fills.append_child("fill").append_child("patternFill");
      pf.append_attribute("patternType") = "solid";
      pf.append_child("fgColor").append_attribute("rgb") = s.fill;
      pf.append_child("bgColor").append_attribute("indexed") = "64";
    }
    // This index is what a cell carries in its s attribute. If the template has 4 formats, the
    // title gets 4 and the note 9.
    style_ids[i] = count_of(xfs);
    pugi::xml_node xf = xfs.append_child("xf");
    xf.append_attribute("numFmtId") = "0";
    xf.append_attribute("fontId") = font_id;
    xf.append_attribute("fillId") = fill_id;
    xf.append_attribute("borderId") = s.border ? border_id : 0;
    xf.append_attribute("xfId") = "0";
    xf.append_attribute("applyFont") = "1";
    if (s.fill) xf.append_attribute("applyFill") = "1";
    if (s.border) xf.append_attribute("applyBorder") = "1";
    xf.append_attribute("applyAlignment") = "1";
    pugi::xml_node al = xf.append_child("alignment");
    al.append_attribute("horizontal") = s.h;
    al.append_attribute("vertical") = s.v;
    if (s.wrap) al.append_attribute("wrapText") = "1";
  }
  // The count attributes must match the lists again after the additions; one that is missing is
  // created.
  for (pugi::xml_node n : {fonts, fills, borders, xfs}) recount(n);
  st.changed = true;
  styles_added = true;
}

// Returns the cell at this position and creates the row and the cell when they do not exist,
// keeping rows and cells in ascending order as the format demands. An existing cell comes back
// with its content and style.
pugi::xml_node TemplateWorkbook::Impl::cell_at(pugi::xml_node ws, int row, int col) {
  pugi::xml_node data = child_in_order(ws, "sheetData");
  pugi::xml_node row_node;
  // Searches from the end because layouts are written downwards, mostly below the existing
  // content, so the place is usually found in a few steps.
  for (pugi::xml_node r = data.last_child(); r; r = r.previous_sibling()) {
    const int rn = r.attribute("r").as_int();
    if (rn == row) {
      row_node = r;
      break;
    }
    if (rn < row) {
      row_node = data.insert_child_after("row", r);
      break;
    }
  }
  // No row stands before the wanted one, so it becomes the first.
  if (!row_node) row_node = data.first_child() ? data.insert_child_before("row", data.first_child()) : data.append_child("row");
  if (!row_node.attribute("r")) row_node.append_attribute("r") = row;
  // spans is an optional hint about the columns a row uses. A new cell could lie outside it, so it
  // is removed instead of being recalculated.
  row_node.remove_attribute("spans");
  for (pugi::xml_node c = row_node.last_child(); c; c = c.previous_sibling()) {
    const int cn = parse_ref(c.attribute("r").value()).second;
    if (cn == col) return c;
    if (cn < col) {
      pugi::xml_node n = row_node.insert_child_after("c", c);
      n.append_attribute("r") = ref_of(row, col).c_str();
      return n;
    }
  }
  pugi::xml_node n = row_node.first_child() ? row_node.insert_child_before("c", row_node.first_child())
                                            : row_node.append_child("c");
  n.append_attribute("r") = ref_of(row, col).c_str();
  return n;
}

// Replaces the content, type and style of the cell. ensure_styles must have run before, as
// write_layout sees to, or the style index would be 0.
void TemplateWorkbook::Impl::write_cell(pugi::xml_node ws, const LaidCell& cell) {
  pugi::xml_node c = cell_at(ws, cell.row, cell.col);
  while (c.first_child()) c.remove_child(c.first_child());
  c.remove_attribute("t");
  if (!c.attribute("s")) c.append_attribute("s");
  c.attribute("s").set_value(style_ids[static_cast<int>(cell.style)]);
  const StoredValue v = stored_value(*cell.value);
  switch (v.kind) {
    // A blank cell stays in the sheet without a value, so that its border and fill still show.
    case StoredKind::Blank: break;
    case StoredKind::Number: c.append_child("v").text().set(text::py_float(v.number).c_str()); break;
    case StoredKind::Boolean:
      c.append_attribute("t") = "b";
      c.append_child("v").text().set(v.boolean ? "1" : "0");
      break;
    case StoredKind::Formula: c.append_child("f").text().set(v.text.substr(1).c_str()); break;
    case StoredKind::Text:
      // Text is stored inside the cell, which leaves the shared-strings table and its indexes
      // alone.
      c.append_attribute("t") = "inlineStr";
      set_text_children(c.append_child("is"), v.text);
      break;
  }
}

int TemplateWorkbook::Impl::first_empty_row(pugi::xml_node ws) const {
  int last = 0;
  for_each_cell(ws, [&](int r, int, pugi::xml_node c) {
    bool is_text = false;
    const std::string_view t = text_view(c, &is_text);
    // The last condition catches values that text_view reports as empty, such as false and errors.
    // Cells that carry only a style do not count as content.
    if (c.child("f") || !t.empty() || (!is_text && c.child("v"))) last = std::max(last, r);
  });
  // One row stays blank between the old content and the new: with content down to row 10 the
  // layout starts in row 12.
  return last ? last + 2 : 1;
}

// Writes a layout into a worksheet and then adjusts what depends on the whole sheet. The styles
// must come first because the cells refer to them, and the widths last because they are measured
// from the cells just written together with those already there.
void TemplateWorkbook::Impl::write_layout(const Sheet& s, const SheetLayout& l) {
  ensure_styles();
  XmlPart& part = xml(s.part);
  part.changed = true;
  pugi::xml_node ws = part.doc.child("worksheet");
  for (const LaidCell& c : l.cells) write_cell(ws, c);
  // New ranges are added to those of the template, for example "A3:D3" for row 3 over four
  // columns. An empty mergeCells element is not allowed, so the element is created only when there
  // is something to merge.
  if (!l.merges.empty()) {
    pugi::xml_node mc = child_in_order(ws, "mergeCells");
    for (const MergedRow& m : l.merges)
      mc.append_child("mergeCell").append_attribute("ref") = (ref_of(m.row, 1) + ":" + ref_of(m.row, m.last_col)).c_str();
    if (!mc.attribute("count")) mc.append_attribute("count");
    mc.attribute("count").set_value(static_cast<int>(std::distance(mc.begin(), mc.end())));
  }
  if (l.auto_filter) {
    // A worksheet can hold only one filter of its own, so an existing one is moved to the new
    // table. Its old criteria belong to other columns and are removed.
    pugi::xml_node af = child_in_order(ws, "autoFilter");
    while (af.first_child()) af.remove_child(af.first_child());
    if (!af.attribute("ref")) af.append_attribute("ref");
    af.attribute("ref").set_value((ref_of(l.auto_filter->first_row, 1) + ":" +
                                   ref_of(l.auto_filter->last_row, l.auto_filter->last_col)).c_str());
  }
  pugi::xml_node views = child_in_order(ws, "sheetViews");
  pugi::xml_node view = views.child("sheetView");
  if (!view) {
    view = views.append_child("sheetView");
    view.append_attribute("workbookViewId") = "0";
  }
  // Grid lines are shown when the attribute is absent.
  view.remove_attribute("showGridLines");
  if (l.freeze_row) {
    // The old selections may name panes that no longer exist, so they go together with the old
    // pane. The pane has to be the first child of the view, with the selection after it.
    view.remove_child("pane");
    while (view.child("selection")) view.remove_child("selection");
    pugi::xml_node pane = view.prepend_child("pane");
    // ySplit counts the rows above the split: with freeze_row 5, four rows stay in view and the
    // scrolling part begins at A5.
    pane.append_attribute("ySplit") = *l.freeze_row - 1;
    pane.append_attribute("topLeftCell") = ref_of(*l.freeze_row, 1).c_str();
    pane.append_attribute("activePane") = "bottomLeft";
    pane.append_attribute("state") = "frozen";
    pugi::xml_node sel = view.insert_child_after("selection", pane);
    sel.append_attribute("pane") = "bottomLeft";
  }
  // Column widths from everything the worksheet now holds.
  ColumnWidths widths;
  int max_row = 1, max_col = 1;
  for_each_cell(ws, [&](int r, int col, pugi::xml_node c) {
    max_row = std::max(max_row, r);
    max_col = std::max(max_col, col);
    // A formula is measured by its own text, as its result is not known here.
    if (c.child("f")) widths.add_text(col, "=" + std::string(c.child("f").text().get()));
    else widths.add_text(col, value_text(c));
  });
  const std::vector<double> w = widths.widths();
  // The previous column definitions are replaced as a whole, since old ranges could overlap the
  // new ones. widths returns at least one entry, so cols never ends up empty, which the format
  // would not allow.
  pugi::xml_node cols = child_in_order(ws, "cols");
  while (cols.first_child()) cols.remove_child(cols.first_child());
  for (std::size_t i = 0; i < w.size(); ++i) {
    pugi::xml_node col = cols.append_child("col");
    col.append_attribute("min") = static_cast<int>(i + 1);
    col.append_attribute("max") = static_cast<int>(i + 1);
    col.append_attribute("width") = w[i];
    col.append_attribute("customWidth") = "1";
  }
  // The dimension element is optional, so it is corrected when present and not created otherwise.
  if (pugi::xml_node dim = ws.child("dimension"))
    dim.attribute("ref").set_value(("A1:" + ref_of(max_row, max_col)).c_str());
}

std::string TemplateWorkbook::Impl::add_part_to_workbook(const std::string& part, const char* rel_type,
                                                         const char* content_type) {
  XmlPart& rels = xml(rels_of(workbook_part));
  pugi::xml_node rel_root = rels.doc.child("Relationships");
  std::set<std::string> ids;
  for (pugi::xml_node r : rel_root.children("Relationship")) ids.insert(r.attribute("Id").value());
  // Takes the lowest free number: with rId1 and rId3 in use, the new part gets rId2.
  int k = 1;
  while (ids.count("rId" + std::to_string(k))) ++k;
  const std::string rid = "rId" + std::to_string(k);
  pugi::xml_node rel = rel_root.append_child("Relationship");
  rel.append_attribute("Id") = rid.c_str();
  rel.append_attribute("Type") = rel_type;
  // The leading slash makes the target absolute, so it holds whatever folder the workbook part
  // lies in; resolve_target reads it back the same way.
  rel.append_attribute("Target") = ("/" + part).c_str();
  rels.changed = true;

  // A package must state the content type of its parts. Without this entry the new part would be
  // linked, but Excel could not tell what it is.
  XmlPart& ct = xml("[Content_Types].xml");
  pugi::xml_node ov = ct.doc.child("Types").append_child("Override");
  ov.append_attribute("PartName") = ("/" + part).c_str();
  ov.append_attribute("ContentType") = content_type;
  ct.changed = true;
  return rid;
}

// A workbook saved without a styles part (some generators leave it out) gets the minimal
// one Excel itself writes, so that the generated cells can carry their styles.
void TemplateWorkbook::Impl::add_styles_part() {
  // A relationship to a missing part gets the part; otherwise a new part is linked.
  const bool linked = !styles_part.empty();
  int n = 1;
  std::string part = linked ? styles_part : dir_of(workbook_part) + "styles.xml";
  // For a new link, the names styles.xml, styles2.xml and so on are tried until one is free both
  // in the package and among the parts not yet saved.
  while (!linked && (has_entry(part) || parts.count(part)))
    part = dir_of(workbook_part) + "styles" + std::to_string(++n) + ".xml";
  // The skeleton holds the four lists that ensure_styles extends. Its two fills are the ones Excel
  // reserves at positions 0 and 1, so the generated fills start at 2.
  add_xml(part,
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
          "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
          "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
          "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
          "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
          "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
          "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
          "</styleSheet>");
  constexpr const char* kStylesContent = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
  if (!linked) {
    add_part_to_workbook(part, kStylesType, kStylesContent);
  } else {
    XmlPart& ct = xml("[Content_Types].xml");
    pugi::xml_node types = ct.doc.child("Types");
    // The template may already declare the type of the missing part, and a second entry for the
    // same name would make the package invalid.
    if (!types.find_child_by_attribute("Override", "PartName", ("/" + part).c_str())) {
      pugi::xml_node ov = types.append_child("Override");
      ov.append_attribute("PartName") = ("/" + part).c_str();
      ov.append_attribute("ContentType") = kStylesContent;
      ct.changed = true;
    }
  }
  // From here on ensure_styles finds the part by this name in the cache.
  styles_part = part;
}

// Creates an empty worksheet and enters it in the four places that must agree: the part itself,
// the workbook's relationships, the content types and the sheet list. The name must already be
// unique. The returned reference is good only until the next sheet is added, because the vector
// may move its elements.
TemplateWorkbook::Impl::Sheet& TemplateWorkbook::Impl::add_sheet(const std::string& name) {
  int n = 1;
  std::string part;
  do part = dir_of(workbook_part) + "worksheets/sheet" + std::to_string(n++) + ".xml";
  while (has_entry(part) || parts.count(part));
  add_xml(part,
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
          "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>"
          "<sheetData/><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
          "footer=\"0.3\"/></worksheet>");
  const std::string rid = add_part_to_workbook(part, kWorksheetType,
                                                "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");

  XmlPart& wb = xml(workbook_part);
  pugi::xml_node sheets_node = wb.doc.child("workbook").child("sheets");
  // Sheet ids must be unique but may have gaps, so the highest one is continued: 1, 2 and 5 lead
  // to 6.
  int max_id = 0;
  for (pugi::xml_node s : sheets_node.children("sheet")) max_id = std::max(max_id, s.attribute("sheetId").as_int());
  pugi::xml_node sh = sheets_node.append_child("sheet");
  sh.append_attribute("name") = name.c_str();
  sh.append_attribute("sheetId") = max_id + 1;
  // The attribute must use the prefix that this workbook binds to the relationships namespace,
  // which need not be "r".
  sh.append_attribute(rel_id_attribute(wb.doc.child("workbook")).c_str()) = rid.c_str();
  wb.changed = true;
  sheets.push_back({name, part});
  return sheets.back();
}

// Writes each record to the sheet of the same name, compared without case, or to a new sheet when
// there is none. The list of sheets grows during the loop, so a second record with the same name
// lands below the first one. Without a list of sheets in the business data nothing changes.
void TemplateWorkbook::append_business_sheets(const Json& business) {
  const Json sheets = business.is_object() && business.contains("sheets") && business["sheets"].is_array()
                          ? business["sheets"]
                          : Json::array();
  std::set<std::string> used;
  for (const auto& s : impl_->sheets) used.insert(text::lower(s.name));
  int position = 0;
  for (const Json& sheet : sheets) {
    ++position;
    const std::string target = normalize_sheet_name(sheet.is_object() ? sheet.value("sheet_name", Json()) : Json(), position);
    Impl::Sheet* existing = nullptr;
    for (auto& s : impl_->sheets)
      if (text::lower(s.name) == text::lower(target)) existing = &s;
    // The layout's cells point into this copy, so it has to live until write_layout has finished.
    Json record = sheet.is_object() ? sheet : Json::object();
    if (existing) {
      // Takes a copy of the entry, so the name and part used below do not depend on the vector's
      // storage. The title then shows the name as the template spells it, not as the record does.
      const Impl::Sheet s = *existing;
      record["sheet_name"] = s.name;
      impl_->write_layout(s, layout_sheet(record, impl_->first_empty_row(impl_->sheet_root(s)), s.name));
    } else {
      // The chosen name is entered in used at the same time, so later records are checked against
      // it as well.
      const std::string name = make_unique_sheet_name(Json(target), position, used);
      record["sheet_name"] = name;
      const Impl::Sheet s = impl_->add_sheet(name);
      impl_->write_layout(s, layout_sheet(record, 1, name));
    }
  }
}

// Moves the edits from the cached documents into the package. Parts that were only read are not
// serialized. Clearing the flag lets a later save write only what has changed since.
void TemplateWorkbook::Impl::write_changed() {
  for (const auto& [name, part] : parts) {
    if (!part->changed) continue;
    pkg->write_part(name, serialize(*part));
    part->changed = false;
  }
}

ooxml::FilledCopy TemplateWorkbook::prepare_filled_copy() {
  // The edits must be in the package first, since the copy is made from the package and knows
  // nothing of the cached documents. The same holds for save_temp.
  impl_->write_changed();
  return ooxml::prepare_filled_copy(*impl_->pkg, ".xlsx");
}

fs::path TemplateWorkbook::save_temp(const fs::path& folder) {
  impl_->write_changed();
  return impl_->pkg->write_temp(folder);
}

}  // namespace zelvo::skills::excel
