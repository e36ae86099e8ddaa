// Placeholder replacement inside the runs of a paragraph. The paragraph's text is the
// concatenation of its run texts; a token may start in one run and end in another (Word
// splits text at every edit or spell check). The replacement goes into the run that holds
// the token's first character, the rest of the token is cut from the following runs, and
// every other node of the paragraph (run properties, images, fields, bookmarks,
// hyperlinks) stays where it is.
#include "ooxml/docx_paragraph.hpp"

#include "ooxml/xml_text.hpp"

#include <cstring>

namespace zelvo::ooxml::detail {

namespace {

enum class SegKind { text, tab, brk };

struct Seg {
  pugi::xml_node node;
  SegKind kind;
  std::string text;  // "\t" and "\n" for tab and break
  bool dirty = false;
  bool removed = false;
};

bool name_is(pugi::xml_node n, const char* name) { return std::strcmp(n.name(), name) == 0; }

// Containers whose runs are part of the paragraph's text.
bool is_run_container(pugi::xml_node n) {
  static const char* const kNames[] = {"w:hyperlink", "w:fldSimple", "w:smartTag", "w:ins",  "w:sdt",
                                       "w:sdtContent", "w:customXml", "w:dir",     "w:bdo", "w:moveTo"};
  for (const char* k : kNames)
    if (name_is(n, k)) return true;
  return false;
}

void collect_run(pugi::xml_node run, std::vector<Seg>& out) {
  for (pugi::xml_node c = run.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (name_is(c, "w:t")) {
      out.push_back({c, SegKind::text, c.text().get()});
    } else if (name_is(c, "w:tab")) {
      out.push_back({c, SegKind::tab, "\t"});
    } else if (name_is(c, "w:br") || name_is(c, "w:cr")) {
      out.push_back({c, SegKind::brk, "\n"});
    }
  }
}

void collect(pugi::xml_node parent, std::vector<Seg>& out) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (name_is(c, "w:r")) {
      collect_run(c, out);
    } else if (is_run_container(c)) {
      collect(c, out);
    }
  }
}

std::string joined(const std::vector<Seg>& segs) {
  std::string s;
  for (const auto& g : segs)
    if (!g.removed) s += g.text;
  return s;
}

bool may_hold_token(const std::string& full, const TextMap& map) {
  for (const auto& [token, value] : map) {
    (void)value;
    if (token.rfind("{{", 0) != 0 && token.rfind("<<", 0) != 0) return true;  // no quick test
  }
  return full.find("{{") != std::string::npos || full.find("<<") != std::string::npos;
}

// Replaces [s, e) of the joined text by value; false when the span does not start and end
// inside run text.
bool splice(std::vector<Seg>& segs, std::size_t s, std::size_t e, const std::string& value) {
  std::size_t pos = 0;
  std::size_t first = segs.size(), last = segs.size(), first_start = 0, last_start = 0;
  for (std::size_t k = 0; k < segs.size(); ++k) {
    if (segs[k].removed) continue;
    const std::size_t len = segs[k].text.size();
    if (first == segs.size() && s >= pos && s < pos + len) {
      first = k;
      first_start = pos;
    }
    if (e - 1 >= pos && e - 1 < pos + len) {
      last = k;
      last_start = pos;
      break;
    }
    pos += len;
  }
  if (first == segs.size() || last == segs.size()) return false;
  if (segs[first].kind != SegKind::text || segs[last].kind != SegKind::text) return false;
  if (first == last) {
    Seg& g = segs[first];
    g.text = g.text.substr(0, s - first_start) + value + g.text.substr(e - first_start);
    g.dirty = true;
    return true;
  }
  Seg& a = segs[first];
  a.text = a.text.substr(0, s - first_start) + value;
  a.dirty = true;
  for (std::size_t k = first + 1; k < last; ++k) {
    if (segs[k].removed) continue;
    if (segs[k].kind == SegKind::text) {
      segs[k].text.clear();
      segs[k].dirty = true;
    } else {
      segs[k].removed = true;
    }
  }
  Seg& b = segs[last];
  b.text = b.text.substr(e - last_start);
  b.dirty = true;
  return true;
}

void set_t_text(pugi::xml_node t, const std::string& text) {
  while (t.first_child()) t.remove_child(t.first_child());
  t.append_child(pugi::node_pcdata).set_value(text.c_str());
  if (!t.attribute("xml:space")) t.append_attribute("xml:space") = "preserve";
}

// Writes a text segment back: w:t nodes with w:br/w:tab where the text has line feeds/tabs.
void write_back(Seg& g) {
  pugi::xml_node t = g.node;
  pugi::xml_node run = t.parent();
  if (g.text.empty()) {
    run.remove_child(t);
    return;
  }
  if (g.text.find_first_of("\n\t") == std::string::npos) {
    set_t_text(t, g.text);
    return;
  }
  std::string piece;
  auto flush_piece = [&] {
    if (piece.empty()) return;
    pugi::xml_node n = run.insert_child_before("w:t", t);
    set_t_text(n, piece);
    piece.clear();
  };
  for (char c : g.text) {
    if (c == '\n' || c == '\t') {
      flush_piece();
      run.insert_child_before(c == '\n' ? "w:br" : "w:tab", t);
    } else {
      piece += c;
    }
  }
  flush_piece();
  run.remove_child(t);
}

}  // namespace

std::string paragraph_text(pugi::xml_node p) {
  std::vector<Seg> segs;
  collect(p, segs);
  return joined(segs);
}

bool replace_in_paragraph(pugi::xml_node p, const TextMap& map) {
  std::vector<Seg> segs;
  collect(p, segs);
  std::string full = joined(segs);
  if (full.empty() || !may_hold_token(full, map)) return false;
  bool changed = false;
  for (const auto& [token, value] : map) {
    if (token.empty()) continue;
    std::size_t from = 0;
    while (true) {
      const std::size_t s = full.find(token, from);
      if (s == std::string::npos) break;
      if (splice(segs, s, s + token.size(), value)) {
        changed = true;
        full = joined(segs);
        from = s + value.size();
      } else {
        from = s + 1;
      }
    }
  }
  if (!changed) return false;
  for (auto& g : segs) {
    if (g.removed) {
      g.node.parent().remove_child(g.node);
    } else if (g.dirty) {
      write_back(g);
    }
  }
  return true;
}

void append_run_text(pugi::xml_node run, const std::string& text) {
  std::string piece;
  auto flush_piece = [&] {
    if (piece.empty()) return;
    set_t_text(run.append_child("w:t"), piece);
    piece.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == '\t') {
      flush_piece();
      run.append_child(c == '\n' ? "w:br" : "w:tab");
    } else if (c != '\r') {
      piece += c;
    }
  }
  flush_piece();
}

}  // namespace zelvo::ooxml::detail
