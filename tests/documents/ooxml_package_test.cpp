#include "ooxml/docx_document.hpp"
#include "ooxml/new_file.hpp"
#include "ooxml/xml_text.hpp"

#include "core/temp_dir.hpp"
#include "documents/py_reader.hpp"
#include "documents/template_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace zelvo::ooxml;
namespace fs = std::filesystem;

TEST(XmlText, RemovesControlsAndBrokenSequences) {
  EXPECT_EQ(xml_safe_text("a\x01" "b\tc\nd\x7f"), "ab\tc\nd");
  EXPECT_EQ(xml_safe_text("中\xe6\x96"), "中\xEF\xBF\xBD\xEF\xBF\xBD");  // one mark per broken byte
  EXPECT_EQ(xml_safe_text("x\xEF\xBF\xBEy"), "xy");
}

TEST(NewFile, NeverReplacesAnExistingFile) {
  zelvo::test::TempDir dir;
  const fs::path wanted = dir.path() / "报告.docx";
  std::ofstream(wanted) << "old";
  for (int i = 0; i < 2; ++i) {
    const fs::path tmp = temp_path_in(dir.path());
    std::ofstream(tmp) << "new" << i;
    const fs::path got = place_new_file(tmp, wanted);
    EXPECT_EQ(got.filename().string(), i == 0 ? "报告 (2).docx" : "报告 (3).docx");
    EXPECT_FALSE(fs::exists(tmp));
  }
  std::ifstream in(wanted);
  std::string s;
  in >> s;
  EXPECT_EQ(s, "old");
}

TEST(Docx, BlankDocumentReadsBackInPythonDocx) {
  zelvo::test::TempDir dir;
  DocxDocument doc = DocxDocument::create_blank();
  EXPECT_TRUE(doc.set_style_font("Heading 1", "Microsoft YaHei", 15));
  EXPECT_FALSE(doc.set_style_font("No Such Style", "X", 10));
  doc.set_run_font("Microsoft YaHei");
  doc.append_paragraph("标题", "Title", Align::center);
  doc.append_paragraph("第一章", "Heading 1");
  doc.append_paragraph("行一\n行二\t制表\x01 坏\xff", "");
  doc.append_paragraph("要点", "List Bullet");
  doc.append_paragraph("无样式", "Missing Style");
  doc.append_table({{"姓名", "年龄"}, {"张三", "20"}, {"李四"}});
  const fs::path out = doc.save_new(dir.path() / "blank.docx");
  const std::string got = zelvo::test::run_python(R"(
from docx import Document
d = Document(r')" + out.string() + R"(')
for p in d.paragraphs:
    r = p.runs[0]
    f = r._r.rPr.rFonts
    print(p.style.name, '|', repr(p.text), '|', f.get('{http://schemas.openxmlformats.org/wordprocessingml/2006/main}eastAsia'), p.alignment)
print(d.styles['Heading 1'].font.name, d.styles['Heading 1'].font.size.pt)
t = d.tables[0]
print([[c.text for c in r.cells] for r in t.rows], t.rows[0].cells[0].paragraphs[0].runs[0].bold)
)", dir.path());
  EXPECT_EQ(got,
            "Title | '标题' | Microsoft YaHei CENTER (1)\n"
            "Heading 1 | '第一章' | Microsoft YaHei None\n"
            "Normal | '行一\\n行二\\t制表 坏\ufffd' | Microsoft YaHei None\n"
            "List Bullet | '要点' | Microsoft YaHei None\n"
            "Normal | '无样式' | Microsoft YaHei None\n"
            "Microsoft YaHei 15.0\n"
            "[['姓名', '年龄'], ['张三', '20'], ['李四', '']] True\n");
}

TEST(Docx, PlaceholdersReplacedInsideRunsAndEverythingElseKept) {
  zelvo::test::TempDir dir;
  const fs::path tpl = dir.path() / "tpl.docx";
  ASSERT_EQ(zelvo::test::make_word_template(dir.path(), tpl), "ok\n");
  DocxDocument doc = DocxDocument::open(tpl);
  const auto paras = doc.body_paragraphs();
  ASSERT_GE(paras.size(), 2u);
  EXPECT_EQ(paras[0].text, "报告：{{title}}（结束）");
  EXPECT_EQ(paras[1].text, "图片 链接 {{company}}");
  const std::size_t n = doc.replace_placeholders(
      {{"{{title}}", "周报"}, {"{{company}}", "某公司\n第二行"}, {"{{date}}", "2026-03-15"}, {"<<company>>", "ACME"}});
  EXPECT_EQ(n, 5u);
  const fs::path out = doc.save_new(dir.path() / "out.docx");
  const std::string got = zelvo::test::run_python(R"(
import zipfile
from docx import Document
d = Document(r')" + out.string() + R"(')
p = d.paragraphs[0]
print([(r.text, bool(r.bold), bool(r.italic)) for r in p.runs])
x = d.paragraphs[1]._p.xml
print(d.paragraphs[1].text.replace('\n', '/'), 'graphicData' in x, 'w:hyperlink' in x, 'bookmarkStart' in x, '链接' in x)
print(d.tables[0].cell(0, 1).tables[0].cell(0, 0).text)
print(d.sections[0].header.paragraphs[0].text, '|', d.sections[0].footer.paragraphs[0].text)
a = zipfile.ZipFile(r')" + tpl.string() + R"(')
b = zipfile.ZipFile(r')" + out.string() + R"(')
same = [n for n in a.namelist() if a.read(n) == b.read(n)]
print(sorted(set(a.namelist()) - set(same)))
print(a.getinfo('word/media/image1.png').CRC == b.getinfo('word/media/image1.png').CRC)
)", dir.path());
  EXPECT_EQ(got,
            "[('报告：周报', False, False), ('', True, False), ('（结束）', False, True)]\n"
            "图片  某公司/第二行 True True True True\n"  // python-docx leaves hyperlink text out
            "嵌套 2026-03-15\n"
            "页眉 周报 | 页脚 ACME\n"
            "['word/document.xml', 'word/footer1.xml', 'word/header1.xml']\n"
            "True\n");
}

TEST(Docx, SequentialReplacementAndUnreadableFiles) {
  zelvo::test::TempDir dir;
  DocxDocument doc = DocxDocument::create_blank();
  doc.append_paragraph("{{a}}");
  doc.replace_placeholders({{"{{a}}", "x {{b}}"}, {"{{b}}", "y"}});
  EXPECT_EQ(doc.body_paragraphs()[0].text, "x y");
  std::ofstream(dir.path() / "bad.docx") << "not a zip";
  EXPECT_THROW(DocxDocument::open(dir.path() / "bad.docx"), OoxmlError);
}
