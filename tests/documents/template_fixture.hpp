#pragma once
// Builds a Word template with python-docx, the way users' templates look: a placeholder
// split across three runs with different formatting, a paragraph holding an image, a
// hyperlink and a bookmark beside a placeholder, placeholders in the header, the footer
// and a table nested in a table cell.
#include "documents/py_reader.hpp"

#include <filesystem>
#include <string>

namespace zelvo::test {

inline std::string make_word_template(const std::filesystem::path& dir, const std::filesystem::path& out,
                                      const std::string& extra_body = "") {
  const std::string script = R"PY(
import sys
from docx import Document
from docx.oxml.ns import qn
from docx.oxml import OxmlElement
from PIL import Image
img = sys.argv[1] if len(sys.argv) > 1 else None
Image.new('RGB', (8, 8), (200, 30, 30)).save(r')PY" + (dir / "dot.png").string() + R"PY(')
d = Document()
p = d.add_paragraph()
r1 = p.add_run('报告：{{ti'); r2 = p.add_run('tl'); r2.bold = True; r3 = p.add_run('e}}（结束）'); r3.italic = True
p2 = d.add_paragraph('图片 ')
p2.add_run().add_picture(r')PY" + (dir / "dot.png").string() + R"PY(')
bm = OxmlElement('w:bookmarkStart'); bm.set(qn('w:id'), '7'); bm.set(qn('w:name'), 'mark'); p2._p.append(bm)
rid = p2.part.relate_to('https://example.com/', 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink', is_external=True)
h = OxmlElement('w:hyperlink'); h.set(qn('r:id'), rid)
hr = OxmlElement('w:r'); ht = OxmlElement('w:t'); ht.text = '链接'; hr.append(ht); h.append(hr); p2._p.append(h)
be = OxmlElement('w:bookmarkEnd'); be.set(qn('w:id'), '7'); p2._p.append(be)
p2.add_run(' {{company}}')
t = d.add_table(rows=1, cols=2)
t.cell(0, 0).text = '外层'
inner = t.cell(0, 1).add_table(rows=1, cols=1)
inner.cell(0, 0).text = '嵌套 {{date}}'
sec = d.sections[0]
sec.header.paragraphs[0].text = '页眉 {{title}}'
sec.footer.paragraphs[0].text = '页脚 <<company>>'
)PY" + extra_body + R"PY(
d.save(r')PY" + out.string() + R"PY(')
print('ok')
)PY";
  return run_python(script, dir);
}

}  // namespace zelvo::test
