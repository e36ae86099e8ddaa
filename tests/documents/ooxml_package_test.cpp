/*
 * Exercises the OOXML layer from text cleaning and file placement up to whole documents and the
 * limits on unpacked size. Python scripts build many of the inputs and read the results back with
 * python-docx and zipfile, so a reader independent of the C++ code judges the output. The tests
 * work in temporary folders of their own. The limit test also changes environment variables and
 * the process-wide settings, and must restore both for the tests that follow.
 */
#include "ooxml/docx_document.hpp"
#include "ooxml/new_file.hpp"
#include "ooxml/xml_text.hpp"

#include "core/settings.hpp"
#include "core/temp_dir.hpp"
#include "documents/py_reader.hpp"
#include "documents/template_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace zelvo::ooxml;
namespace fs = std::filesystem;

TEST(XmlText, RemovesControlsAndBrokenSequences) {
  // The literal is split because a hex escape takes all the hex digits after it, and "\x01b" would
  // be one character.
  EXPECT_EQ(xml_safe_text("a\x01" "b\tc\nd\x7f"), "ab\tc\nd");
  EXPECT_EQ(xml_safe_text("中\xe6\x96"), "中\xEF\xBF\xBD\xEF\xBF\xBD");  // one mark per broken byte
  // These bytes are valid UTF-8 for U+FFFE, which XML 1.0 does not allow. The character is
  // removed, not replaced by a mark as broken bytes are.
  EXPECT_EQ(xml_safe_text("x\xEF\xBF\xBEy"), "xy");
}

TEST(NewFile, NeverReplacesAnExistingFile) {
  zelvo::test::TempDir dir;
  const fs::path wanted = dir.path() / "报告.docx";
  std::ofstream(wanted) << "old";
  // The first round's file stays in place, so the second round finds both the plain name and "(2)"
  // taken and moves on to "(3)".
  for (int i = 0; i < 2; ++i) {
    // The temporary file lies in the target's folder, so putting it in place needs no copy across
    // file systems.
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
  // An unknown style is reported by the return value and does not throw.
  EXPECT_FALSE(doc.set_style_font("No Such Style", "X", 10));
  doc.set_run_font("Microsoft YaHei");
  doc.append_paragraph("标题", "Title", Align::center);
  doc.append_paragraph("第一章", "Heading 1");
  // The line break and the tab must survive as Word elements, the control character must vanish,
  // and the stray 0xFF byte must become U+FFFD.
  doc.append_paragraph("行一\n行二\t制表\x01 坏\xff", "");
  doc.append_paragraph("要点", "List Bullet");
  // A paragraph with an unknown style is still written, and falls back to Normal.
  doc.append_paragraph("无样式", "Missing Style");
  // The last row is one cell short; it reads back padded with an empty cell.
  doc.append_table({{"姓名", "年龄"}, {"张三", "20"}, {"李四"}});
  const fs::path out = doc.save_new(dir.path() / "blank.docx");
  // The script prints the eastAsia font because Word takes the font of Chinese characters from
  // that attribute, not from the ordinary font name. The raw string is interrupted to insert the
  // path, which stands in Python single quotes and so must not contain one.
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
  // The text found here includes that of the hyperlink, which python-docx omits when the result is
  // read back below.
  EXPECT_EQ(paras[1].text, "图片 链接 {{company}}");
  const std::size_t n = doc.replace_placeholders(
      {{"{{title}}", "周报"}, {"{{company}}", "某公司\n第二行"}, {"{{date}}", "2026-03-15"}, {"<<company>>", "ACME"}});
  // The five hits are the title in the body and in the header, {{company}} in the body, {{date}}
  // in the nested table and <<company>> in the footer.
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
  // The new title goes into the run where the placeholder begins; the bold run stays, though
  // empty, so the formatting around it is unchanged. The list of names holds the parts whose bytes
  // differ: just the three with replaced text, while images, styles and the rest must be copied
  // unaltered.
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
  // The pairs are applied in order, each to the result of the one before: "{{a}}" becomes "x
  // {{b}}", then "x y". With the pairs swapped, {{b}} would remain.
  doc.replace_placeholders({{"{{a}}", "x {{b}}"}, {"{{b}}", "y"}});
  EXPECT_EQ(doc.body_paragraphs()[0].text, "x y");
  std::ofstream(dir.path() / "bad.docx") << "not a zip";
  EXPECT_THROW(DocxDocument::open(dir.path() / "bad.docx"), OoxmlError);
}

namespace {

// A python-docx document whose body is padded by `pad_mb` MiB of paragraphs after the
// {{title}} paragraph, or (bomb) whose document.xml is replaced by `pad_mb` MiB of blanks
// that deflate to almost nothing.
std::string make_sized_docx(const fs::path& dir, const fs::path& out, int pad_mb, bool bomb) {
  // The document is built in memory and copied part by part, with the body streamed in pieces. In
  // bomb mode the blanks come in blocks of 64 MiB, so pad_mb should be a multiple of 64. Otherwise
  // the padding goes after the first closing paragraph tag, which keeps {{title}} first. The
  // entry's size is unknown when it is opened, so force_zip64 is needed to let it pass 2 GiB.
  return zelvo::test::run_python(R"(
import io, zipfile
from docx import Document
d = Document()
d.add_paragraph('{{title}}')
buf = io.BytesIO()
d.save(buf)
src = zipfile.ZipFile(io.BytesIO(buf.getvalue()))
pad_mb = )" + std::to_string(pad_mb) + R"(
bomb = )" + (bomb ? "True" : "False") + R"(
with zipfile.ZipFile(r')" + out.string() + R"(', 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for info in src.infolist():
        data = src.read(info.filename)
        if info.filename != 'word/document.xml':
            z.writestr(info.filename, data)
            continue
        with z.open('word/document.xml', 'w', force_zip64=True) as f:
            if bomb:
                chunk = b' ' * (64 << 20)
                for _ in range(pad_mb // 64):
                    f.write(chunk)
                continue
            text = data.decode()
            cut = text.index('</w:p>') + len('</w:p>')
            f.write(text[:cut].encode())
            para = ('<w:p><w:r><w:t>' + 'x' * 10220 + '</w:t></w:r></w:p>').encode()
            for _ in range(pad_mb * 1024 * 1024 // len(para)):
                f.write(para)
            f.write(text[cut:].encode())
print('ok')
)", dir);
}

// VmHWM is the peak resident memory in kB. A peak does not fall when memory is freed, so the
// difference of two readings reveals even a short-lived large buffer, as far as it exceeds the
// earlier peak.
long max_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return 0;
}

}  // namespace

TEST(Package, APartThatWouldInflatePastTheLimitIsRefusedBeforeAllocating) {
  zelvo::test::TempDir dir;
  const fs::path bomb = dir.path() / "bomb.docx";
  // 2304 MiB makes 36 blocks of 64 MiB, and the total is beyond what a signed 32-bit size can
  // hold.
  ASSERT_EQ(make_sized_docx(dir.path(), bomb, 2304, true), "ok\n");  // 2.25 GiB of blanks
  EXPECT_LT(fs::file_size(bomb), 20u << 20);
  const long before = max_rss_mb();
  try {
    DocxDocument::open(bomb);
    ADD_FAILURE() << "the bomb was opened";
  } catch (const OoxmlError& e) {
    EXPECT_EQ(std::string(e.what()),
              "bomb.docx 的部件 word/document.xml 解压后有 2304 MB，超过单个部件的上限 512 MB"
              "（ZELVO_OOXML_MAX_PART_MB），文件可能是压缩炸弹，已拒绝读取");
  }
  // Growth below 100 MB shows that the part was refused by its size, not inflated up to the 512 MB
  // limit first.
  EXPECT_LT(max_rss_mb() - before, 100);
}

TEST(Package, AllPartsReadFromOneFileShareTheSecondLimit) {
  zelvo::test::TempDir dir;
  const fs::path doc = dir.path() / "two.docx";
  ASSERT_EQ(make_sized_docx(dir.path(), doc, 3, false), "ok\n");  // a 3 MiB body
  ::setenv("ZELVO_OOXML_MAX_PART_MB", "4", 1);
  ::setenv("ZELVO_OOXML_MAX_PACKAGE_MB", "5", 1);
  // The changed variables take effect through this reload, so it has to come before the package is
  // opened.
  zelvo::reload_settings();
  // Both reads must go through this one object, because the running total belongs to it. The first
  // read of 3 MiB fits the part limit of 4 and the total of 5; reading the same part again counts
  // afresh and makes 6.
  Package pkg = Package::open(doc);
  EXPECT_GT(pkg.read_part("word/document.xml").size(), 3000000u);
  try {
    (void)pkg.read_part("word/document.xml");  // read again: 6 MiB in all
    ADD_FAILURE() << "the second read passed the limit";
  } catch (const OoxmlError& e) {
    EXPECT_EQ(std::string(e.what()),
              "two.docx 解压后超过整个文件的上限 5 MB（ZELVO_OOXML_MAX_PACKAGE_MB），文件可能是压缩炸弹，已拒绝读取");
  }
  ::setenv("ZELVO_OOXML_MAX_PART_MB", "2", 1);
  zelvo::reload_settings();
  // A newly opened package starts its total at zero, so 3 MiB would fit within 5; here the part
  // limit of 2 refuses it.
  EXPECT_THROW(Package::open(doc).read_part("word/document.xml"), OoxmlError);
  ::unsetenv("ZELVO_OOXML_MAX_PART_MB");
  ::unsetenv("ZELVO_OOXML_MAX_PACKAGE_MB");
  // Brings back the normal limits for later tests in this process; the read below confirms that
  // the same file passes again.
  zelvo::reload_settings();
  EXPECT_NO_THROW(Package::open(doc).read_part("word/document.xml"));
}

TEST(Package, ARealDocumentBodyOf250MBStillFills) {
  zelvo::test::TempDir dir;
  const fs::path big = dir.path() / "big.docx";
  // A padding paragraph has 10253 bytes, so 250 MiB holds 25567 of them. That is why the script
  // below expects more than 25000 paragraphs: it proves the body was not cut short. The size stays
  // under the 512 MB part limit.
  ASSERT_EQ(make_sized_docx(dir.path(), big, 250, false), "ok\n");
  DocxDocument doc = DocxDocument::open(big);
  EXPECT_EQ(doc.replace_placeholders({{"{{title}}", "大文档"}}), 1u);
  const fs::path out = doc.save_new(dir.path() / "out.docx");
  EXPECT_EQ(zelvo::test::run_python(R"(
import zipfile
from docx import Document
d = Document(r')" + out.string() + R"(')
print(d.paragraphs[0].text, len(d.paragraphs) > 25000)
)", dir.path()),
            "大文档 True\n");
}

TEST(Docx, FilledCopiesOfTemplatesAndMacroDocumentsKeepAKindOfficeOpens) {
  zelvo::test::TempDir dir;
  // python-docx writes a document; its content type is changed as Word saves .dotx and .docm.
  const std::string made = zelvo::test::run_python(R"(
import io, zipfile
from docx import Document
d = Document()
d.add_paragraph('{{title}}')
buf = io.BytesIO()
d.save(buf)
src = zipfile.ZipFile(io.BytesIO(buf.getvalue()))
main = b'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'
for name, kind, extra in [('t.dotx', b'application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml', False),
                          ('m.docm', b'application/vnd.ms-word.document.macroEnabled.main+xml', True)]:
    with zipfile.ZipFile(r')" + dir.path().string() + R"(/' + name, 'w', zipfile.ZIP_DEFLATED) as z:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename == '[Content_Types].xml':
                data = data.replace(main, kind)
            z.writestr(info.filename, data)
        if extra:
            z.writestr('word/vbaProject.bin', b'VBA')
print('ok')
)", dir.path());
  ASSERT_EQ(made, "ok\n");
  DocxDocument t = DocxDocument::open(dir.path() / "t.dotx");
  // This call comes before saving, as it changes the main part's content type from template to
  // document and returns the extension that suits it.
  FilledCopy copy = t.prepare_filled_copy();
  EXPECT_EQ(copy.extension, ".docx");
  const fs::path out = t.save_new(dir.path() / "t_out.docx");
  DocxDocument m = DocxDocument::open(dir.path() / "m.docm");
  // A macro document keeps its own extension, since Word does not accept macro content under
  // .docx.
  EXPECT_EQ(m.prepare_filled_copy().extension, ".docm");
  // No placeholder was replaced, so {{title}} must still be there: preparing the copy alters the
  // declared type and leaves the text alone.
  EXPECT_EQ(zelvo::test::run_python(R"(
import zipfile
from docx import Document
z = zipfile.ZipFile(r')" + out.string() + R"(')
print('template.main' in z.read('[Content_Types].xml').decode(), Document(r')" + out.string() + R"(').paragraphs[0].text)
)", dir.path()),
            "False {{title}}\n");
}
