/*
 * Reads, edits and saves a Word document held as a package of parts. Opening follows the
 * relationships from the package to the main part and from there to the styles, headers and
 * footers, and parses each into an XML tree. Edits change only these trees and mark the part
 * dirty. The package learns of them in flush, which must run before the package is saved or turned
 * into a filled copy. Parts that were not edited keep the bytes they had in the package.
 */
#include "ooxml/docx_document.hpp"

#include "core/text.hpp"
#include "ooxml/docx_blank.hpp"
#include "ooxml/docx_paragraph.hpp"
#include "ooxml/xml_text.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace fs = std::filesystem;

namespace zelvo::ooxml {

namespace {

// Whitespace-only text is kept, since a run may consist of a single space that separates two
// words. The declaration is kept as a node, which flush relies on.
constexpr unsigned kParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;
// Raw output adds no indentation, which would otherwise become extra text nodes at the next parse.
// pugixml adds no declaration of its own; flush takes care of it.
constexpr unsigned kFormat = pugi::format_raw | pugi::format_no_declaration;

// A parsed part and its path in the package. Whoever changes doc must set dirty, or flush skips
// the part and the change is lost on saving.
struct XmlPart {
  std::string name;
  pugi::xml_document doc;
  bool dirty = false;
};

bool name_is(pugi::xml_node n, const char* name) { return std::strcmp(n.name(), name) == 0; }

// A relationship target relative to the folder of the part that names it.
std::string resolve_target(const std::string& base_folder, const std::string& target) {
  // A leading slash means the target counts from the package root; part names are kept without it.
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::vector<std::string> parts;
  std::stringstream in(base_folder + target);
  for (std::string item; std::getline(in, item, '/');) {
    if (item.empty() || item == ".") continue;
    // "word/" with "../custom/a.xml" gives custom/a.xml. A ".." above the root is ignored.
    if (item == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(item);
    }
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The slash is kept, so a target can be appended directly; a part at the root gives an empty
// string.
std::string folder_of(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// The fixed place of a part's relationships: word/document.xml has them in
// word/_rels/document.xml.rels.
std::string rels_of(const std::string& part) {
  const std::string folder = folder_of(part);
  return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

bool ends_with(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// document is set by both open and create_blank, and the methods use it unchecked. styles stays
// null when the package has no style part, so each lookup tests it first.
struct DocxDocument::Impl {
  Package pkg;
  std::unique_ptr<XmlPart> document;
  std::unique_ptr<XmlPart> styles;
  std::vector<std::unique_ptr<XmlPart>> headers_footers;
  std::string run_font;

  explicit Impl(Package p) : pkg(std::move(p)) {}

  std::unique_ptr<XmlPart> load(const std::string& name) {
    auto part = std::make_unique<XmlPart>();
    part->name = name;
    // load_buffer copies the data, so the tree outlives this local string.
    const std::string data = pkg.read_part(name);
    const pugi::xml_parse_result r = part->doc.load_buffer(data.data(), data.size(), kParse);
    if (!r) throw OoxmlError("part " + name + " is not readable XML: " + r.description());
    return part;
  }

  // A missing element yields a null node rather than an error; open tests for that once, so later
  // calls can count on a body.
  pugi::xml_node body() const { return document->doc.child("w:document").child("w:body"); }

  // The paragraph style of that name (case-insensitive, as Word treats built-in names).
  pugi::xml_node find_style(const std::string& style_name) const {
    // A null node means "no such style". A found node is a handle into the styles tree, so
    // set_style_font edits the part itself through it.
    if (!styles || style_name.empty()) return {};
    const std::string want = text::lower(style_name);
    for (pugi::xml_node s : styles->doc.child("w:styles").children("w:style")) {
      if (std::strcmp(s.attribute("w:type").value(), "paragraph") != 0) continue;
      if (text::lower(s.child("w:name").attribute("w:val").value()) == want) return s;
    }
    return {};
  }

  // Ids are compared exactly, unlike names; an unknown id gives an empty name.
  std::string style_name_of_id(const std::string& id) const {
    if (!styles) return {};
    for (pugi::xml_node s : styles->doc.child("w:styles").children("w:style")) {
      if (id == s.attribute("w:styleId").value()) {
        std::string name = s.child("w:name").attribute("w:val").value();
        // Word stores the built-in heading names in lower case; show them as Word does.
        if (text::starts_with(name, "heading ")) name[0] = 'H';
        return name;
      }
    }
    return {};
  }

  // The default may be marked "1" or "true", as both are valid XML booleans.
  std::string default_paragraph_style_name() const {
    if (!styles) return {};
    for (pugi::xml_node s : styles->doc.child("w:styles").children("w:style")) {
      if (std::strcmp(s.attribute("w:type").value(), "paragraph") == 0 &&
          (std::strcmp(s.attribute("w:default").value(), "1") == 0 ||
           std::strcmp(s.attribute("w:default").value(), "true") == 0))
        return s.child("w:name").attribute("w:val").value();
    }
    return {};
  }
};

// The special members are defined here because Impl is incomplete in the header, and unique_ptr
// needs the full type to destroy it.
DocxDocument::DocxDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DocxDocument::DocxDocument(DocxDocument&&) noexcept = default;
DocxDocument& DocxDocument::operator=(DocxDocument&&) noexcept = default;
DocxDocument::~DocxDocument() = default;


// Without package relationships, or when they cannot be parsed, the conventional path is used. A
// missing main part or body throws, whereas a relationship to an absent part is passed over. A
// styles, header or footer part that exists but is not readable XML throws too, from load.
DocxDocument DocxDocument::open(const fs::path& path) {
  Package pkg = Package::open(path);
  auto impl = std::make_unique<Impl>(std::move(pkg));
  // The main part from the package relationships (word/document.xml by convention).
  std::string main = "word/document.xml";
  if (impl->pkg.has_part("_rels/.rels")) {
    pugi::xml_document rels;
    const std::string data = impl->pkg.read_part("_rels/.rels");
    if (rels.load_buffer(data.data(), data.size())) {
      for (pugi::xml_node r : rels.child("Relationships").children("Relationship")) {
        // Only the end of the type is compared, because the namespace in front of it differs
        // between the transitional and strict forms of the format.
        if (ends_with(r.attribute("Type").value(), "/officeDocument")) {
          main = resolve_target("", r.attribute("Target").value());
          break;
        }
      }
    }
  }
  if (!impl->pkg.has_part(main)) throw OoxmlError(path.filename().string() + " is not a Word document");
  impl->document = impl->load(main);
  if (!impl->body()) throw OoxmlError(path.filename().string() + " has no document body");
  const std::string rels_name = rels_of(main);
  if (impl->pkg.has_part(rels_name)) {
    pugi::xml_document rels;
    const std::string data = impl->pkg.read_part(rels_name);
    if (rels.load_buffer(data.data(), data.size())) {
      for (pugi::xml_node r : rels.child("Relationships").children("Relationship")) {
        // External targets are addresses outside the package, not part names.
        if (std::strcmp(r.attribute("TargetMode").value(), "External") == 0) continue;
        const std::string type = r.attribute("Type").value();
        const std::string target = resolve_target(folder_of(main), r.attribute("Target").value());
        if (!impl->pkg.has_part(target)) continue;
        if (ends_with(type, "/styles")) {
          impl->styles = impl->load(target);
        } else if (ends_with(type, "/header") || ends_with(type, "/footer")) {
          impl->headers_footers.push_back(impl->load(target));
        }
      }
    }
  }
  return DocxDocument(std::move(impl));
}

DocxDocument DocxDocument::create_blank() {
  auto impl = std::make_unique<Impl>(detail::blank_docx_package());
  impl->document = impl->load("word/document.xml");
  impl->styles = impl->load("word/styles.xml");
  return DocxDocument(std::move(impl));
}


// An unknown style returns false before anything is touched. Missing elements and attributes are
// created; other formatting of the style stays.
bool DocxDocument::set_style_font(const std::string& style_name, const std::string& font, double size_pt) {
  pugi::xml_node style = impl_->find_style(style_name);
  if (!style) return false;
  pugi::xml_node rpr = style.child("w:rPr");
  if (!rpr) rpr = style.append_child("w:rPr");
  pugi::xml_node fonts = rpr.child("w:rFonts");
  if (!fonts) fonts = rpr.prepend_child("w:rFonts");
  // A theme font takes precedence over an explicit one in Word, so the new font would have no
  // effect if these stayed.
  for (const char* theme : {"w:asciiTheme", "w:hAnsiTheme", "w:eastAsiaTheme"}) fonts.remove_attribute(theme);
  for (const char* a : {"w:ascii", "w:hAnsi", "w:eastAsia"}) {
    if (!fonts.attribute(a)) fonts.append_attribute(a);
    fonts.attribute(a) = font.c_str();
  }
  // Word counts in half-points: 10.5 pt becomes "21". Sizes between are rounded to the nearest
  // half-point.
  const std::string half_points = std::to_string(static_cast<long>(std::lround(size_pt * 2)));
  for (const char* tag : {"w:sz", "w:szCs"}) {
    pugi::xml_node n = rpr.child(tag);
    if (!n) n = rpr.append_child(tag);
    if (!n.attribute("w:val")) n.append_attribute("w:val");
    n.attribute("w:val") = half_points.c_str();
  }
  impl_->styles->dirty = true;
  return true;
}

void DocxDocument::set_run_font(std::string font) { impl_->run_font = std::move(font); }

void DocxDocument::append_paragraph(const std::string& text_in, const std::string& style_name, Align align) {
  pugi::xml_node body = impl_->body();
  // The section properties must remain the body's last element, so new content goes in front of
  // them. Whitespace text is kept when parsing and may follow them, hence the step back to the
  // last element.
  pugi::xml_node sect = body.last_child();
  while (sect && sect.type() != pugi::node_element) sect = sect.previous_sibling();
  pugi::xml_node p = (sect && name_is(sect, "w:sectPr")) ? body.insert_child_before("w:p", sect) : body.append_child("w:p");
  const pugi::xml_node style = impl_->find_style(style_name);
  if (style || align != Align::none) {
    pugi::xml_node ppr = p.append_child("w:pPr");
    // A paragraph refers to the style's id, not its name: "Heading 1" finds the style named
    // "heading 1" and writes Heading1. w:pStyle must come before w:jc.
    if (style) ppr.append_child("w:pStyle").append_attribute("w:val") = style.attribute("w:styleId").value();
    if (align != Align::none) ppr.append_child("w:jc").append_attribute("w:val") = align == Align::center ? "center" : "left";
  }
  const std::string t = xml_safe_text(text_in);
  // Without text the paragraph is still added, with no run: an empty line.
  if (!t.empty()) {
    pugi::xml_node r = p.append_child("w:r");
    if (!impl_->run_font.empty()) {
      pugi::xml_node fonts = r.append_child("w:rPr").append_child("w:rFonts");
      for (const char* a : {"w:ascii", "w:hAnsi", "w:eastAsia"}) fonts.append_attribute(a) = impl_->run_font.c_str();
    }
    detail::append_run_text(r, t);
  }
  impl_->document->dirty = true;
}

// The widest row sets the number of columns and shorter rows are filled up with empty cells. When
// no row has a cell, nothing is added and the part stays unchanged.
void DocxDocument::append_table(const std::vector<std::vector<std::string>>& rows) {
  std::size_t cols = 0;
  for (const auto& r : rows) cols = std::max(cols, r.size());
  if (cols == 0) return;
  pugi::xml_node body = impl_->body();
  pugi::xml_node sect = body.last_child();
  while (sect && sect.type() != pugi::node_element) sect = sect.previous_sibling();
  pugi::xml_node tbl =
      (sect && name_is(sect, "w:sectPr")) ? body.insert_child_before("w:tbl", sect) : body.append_child("w:tbl");
  pugi::xml_node pr = tbl.append_child("w:tblPr");
  pugi::xml_node w = pr.append_child("w:tblW");
  // With type "pct" the unit is a fiftieth of a percent, so 5000 is the full text width.
  w.append_attribute("w:w") = "5000";
  w.append_attribute("w:type") = "pct";
  pugi::xml_node borders = pr.append_child("w:tblBorders");
  for (const char* side : {"w:top", "w:left", "w:bottom", "w:right", "w:insideH", "w:insideV"}) {
    pugi::xml_node b = borders.append_child(side);
    b.append_attribute("w:val") = "single";
    // Border widths are in eighths of a point: 4 is half a point.
    b.append_attribute("w:sz") = "4";
    b.append_attribute("w:space") = "0";
    b.append_attribute("w:color") = "auto";
  }
  pugi::xml_node grid = tbl.append_child("w:tblGrid");
  // 8306 twips is the text width of the blank document's page. Division drops the remainder: three
  // columns get 2768 each.
  const std::string width = std::to_string(8306 / cols);
  for (std::size_t c = 0; c < cols; ++c) grid.append_child("w:gridCol").append_attribute("w:w") = width.c_str();
  bool header = true;
  for (const auto& r : rows) {
    pugi::xml_node tr = tbl.append_child("w:tr");
    for (std::size_t c = 0; c < cols; ++c) {
      pugi::xml_node tc = tr.append_child("w:tc");
      pugi::xml_node tcw = tc.append_child("w:tcPr").append_child("w:tcW");
      tcw.append_attribute("w:w") = width.c_str();
      tcw.append_attribute("w:type") = "dxa";
      // Created before the test for empty text, because Word requires a paragraph in every cell.
      pugi::xml_node p = tc.append_child("w:p");
      const std::string t = c < r.size() ? xml_safe_text(r[c]) : std::string();
      if (t.empty()) continue;
      pugi::xml_node run = p.append_child("w:r");
      // w:rPr must be the run's first child, so it is written before the text, and only when there
      // is a font or bold to put in it.
      if (header || !impl_->run_font.empty()) {
        pugi::xml_node rpr = run.append_child("w:rPr");
        if (!impl_->run_font.empty()) {
          pugi::xml_node fonts = rpr.append_child("w:rFonts");
          for (const char* a : {"w:ascii", "w:hAnsi", "w:eastAsia"}) fonts.append_attribute(a) = impl_->run_font.c_str();
        }
        if (header) rpr.append_child("w:b");
      }
      detail::append_run_text(run, t);
    }
    header = false;
  }
  impl_->document->dirty = true;
}

// Only direct children of the body are listed, so paragraphs in tables are not. A paragraph that
// names no style gets the name of the document's default paragraph style.
std::vector<DocxParagraphInfo> DocxDocument::body_paragraphs() const {
  std::vector<DocxParagraphInfo> out;
  const std::string fallback = impl_->default_paragraph_style_name();
  for (pugi::xml_node p : impl_->body().children("w:p")) {
    DocxParagraphInfo info;
    info.text = detail::paragraph_text(p);
    const char* id = p.child("w:pPr").child("w:pStyle").attribute("w:val").value();
    info.style = *id ? impl_->style_name_of_id(id) : fallback;
    out.push_back(std::move(info));
  }
  return out;
}

// Indices start at 0 and count the cell elements present: a cell spanning two columns counts once,
// so col can differ from the visual column. Text of a table nested in a cell is not part of that
// cell's text.
void DocxDocument::for_each_body_table_cell(
    const std::function<bool(int table, int row, int col, const std::string& text)>& visit) const {
  int ti = 0;
  for (pugi::xml_node tbl : impl_->body().children("w:tbl")) {
    int ri = 0;
    for (pugi::xml_node tr : tbl.children("w:tr")) {
      int ci = 0;
      for (pugi::xml_node tc : tr.children("w:tc")) {
        std::string cell;
        bool first = true;
        for (pugi::xml_node p : tc.children("w:p")) {
          if (!first) cell += "\n";
          first = false;
          cell += detail::paragraph_text(p);
        }
        // Leaves all three loops, so no later row or table is visited either.
        if (!visit(ti, ri, ci, cell)) return;
        ++ci;
      }
      ++ri;
    }
    ++ti;
  }
}

std::vector<std::string> DocxDocument::all_paragraph_texts() const {
  std::vector<std::string> out;
  // ".//" searches at any depth, which is what reaches paragraphs inside tables, unlike
  // body_paragraphs.
  for (pugi::xpath_node xp : impl_->body().select_nodes(".//w:p")) out.push_back(detail::paragraph_text(xp.node()));
  for (const auto& hf : impl_->headers_footers)
    for (pugi::xpath_node xp : hf->doc.document_element().select_nodes(".//w:p"))
      out.push_back(detail::paragraph_text(xp.node()));
  return out;
}

std::size_t DocxDocument::replace_placeholders(const TextMap& map_in) {
  TextMap map;
  // Only the values are cleaned for XML; the tokens and their order stay as given.
  for (const auto& [token, value] : map_in) map.emplace_back(token, xml_safe_text(value));
  std::size_t changed = 0;
  auto visit_part = [&](XmlPart& part, pugi::xml_node root) {
    // Counted per part, so that a header without any token is not marked dirty and keeps its
    // original bytes.
    std::size_t here = 0;
    for (pugi::xpath_node xp : root.select_nodes(".//w:p")) {
      if (detail::replace_in_paragraph(xp.node(), map)) ++here;
    }
    if (here) part.dirty = true;
    changed += here;
  };
  visit_part(*impl_->document, impl_->body());
  for (auto& hf : impl_->headers_footers) visit_part(*hf, hf->doc.document_element());
  return changed;
}

// Clearing the flag after writing makes repeated calls cheap, and further edits after a save are
// picked up by the next one.
void DocxDocument::flush() {
  auto put = [&](XmlPart* part) {
    if (!part || !part->dirty) return;
    std::ostringstream out;
    // A declaration that was in the part is a node of the tree and is written with it; this line
    // supplies one only when there is none, so it never appears twice.
    if (!part->doc.first_child() || part->doc.first_child().type() != pugi::node_declaration)
      out << R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" << "\n";
    part->doc.save(out, "", kFormat, pugi::encoding_utf8);
    impl_->pkg.write_part(part->name, out.str());
    part->dirty = false;
  };
  put(impl_->document.get());
  put(impl_->styles.get());
  for (auto& hf : impl_->headers_footers) put(hf.get());
}

FilledCopy DocxDocument::prepare_filled_copy() {
  flush();
  // The qualifier is needed: inside the class, the plain name would find this member instead of
  // the free function.
  return ooxml::prepare_filled_copy(impl_->pkg, ".docx");
}

fs::path DocxDocument::save_new(const fs::path& wanted) {
  flush();
  return impl_->pkg.save_new(wanted);
}

void DocxDocument::save_replace(const fs::path& target) {
  flush();
  impl_->pkg.save_replace(target);
}

}  // namespace zelvo::ooxml
