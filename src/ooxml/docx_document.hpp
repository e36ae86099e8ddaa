#pragma once
// A Word document (DOCX) over its package: styles, the body's paragraphs and tables,
// headers and footers. Only the parts that change are rewritten on saving.
#include "ooxml/filled_copy.hpp"
#include "ooxml/package.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::ooxml {

enum class Align { none, left, center };

// Placeholder tokens and their texts, applied in this order.
using TextMap = std::vector<std::pair<std::string, std::string>>;

struct DocxParagraphInfo {
  std::string text;   // runs' text; tabs as "\t", breaks as "\n"
  std::string style;  // the paragraph style's name, empty for the default
};

class DocxDocument {
 public:
  // Throws OoxmlError when the file is no readable DOCX.
  static DocxDocument open(const std::filesystem::path& path);
  // A new empty document with the styles Normal, Title, Subtitle, Heading 1–3 and List Bullet.
  static DocxDocument create_blank();

  DocxDocument(DocxDocument&&) noexcept;
  DocxDocument& operator=(DocxDocument&&) noexcept;
  ~DocxDocument();

  // Sets the style's font (Latin and East Asian) and size; false when there is no such style.
  bool set_style_font(const std::string& style_name, const std::string& font, double size_pt);
  // Font written on every appended run (ascii, hAnsi and eastAsia); empty: the style's.
  void set_run_font(std::string font);

  // Appends a paragraph at the end of the body. A style the document lacks is left out
  // (the paragraph keeps the default style). Line feeds become breaks, tabs tabs.
  void append_paragraph(const std::string& text, const std::string& style_name = {}, Align align = Align::none);

  // Appends a table with single borders; the first row is the header (bold).
  void append_table(const std::vector<std::vector<std::string>>& rows);

  std::vector<DocxParagraphInfo> body_paragraphs() const;
  // The cells of the body's top-level tables in order; a cell's text is its paragraphs'
  // texts joined by line feeds. Stops when visit returns false.
  void for_each_body_table_cell(
      const std::function<bool(int table, int row, int col, const std::string& text)>& visit) const;

  // The text of every paragraph: the body's (tables and nested tables included), then the
  // headers' and footers'.
  std::vector<std::string> all_paragraph_texts() const;

  // Replaces the tokens in every paragraph of the body (tables and nested tables included),
  // the headers and the footers, inside the runs they span; returns the paragraphs changed.
  std::size_t replace_placeholders(const TextMap& map);

  // Makes the document a valid filled copy of the template it was opened from (see
  // filled_copy.hpp); call before saving it.
  FilledCopy prepare_filled_copy();

  // Saves as a new file (never replacing one: "name (2).docx" …); returns the path used.
  std::filesystem::path save_new(const std::filesystem::path& wanted);
  void save_replace(const std::filesystem::path& target);

 private:
  struct Impl;
  explicit DocxDocument(std::unique_ptr<Impl> impl);
  void flush();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::ooxml
