#pragma once
// Paragraph-level work on WordprocessingML shared by the DOCX units (internal to ooxml).
#include "ooxml/docx_document.hpp"

#include <pugixml.hpp>

#include <string>

namespace zelvo::ooxml::detail {

// The paragraph's text: w:t of its runs (also inside hyperlinks, fields, insertions),
// w:tab as "\t", w:br and w:cr as "\n". Drawings and text boxes are not part of it.
std::string paragraph_text(pugi::xml_node p);

// Replaces the map's tokens in the paragraph inside the runs they span; runs it does not
// touch, and everything that is not run text, stay as they are. True when text changed.
bool replace_in_paragraph(pugi::xml_node p, const TextMap& map);

// Appends text to a run as w:t, w:br (line feed) and w:tab (tab) children.
void append_run_text(pugi::xml_node run, const std::string& text);

}  // namespace zelvo::ooxml::detail
