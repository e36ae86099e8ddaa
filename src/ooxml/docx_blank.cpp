/*
 * Builds the package of an empty Word document in memory. The style sheet is assembled at call
 * time from small pieces, the other parts are fixed strings, and blank_docx_package writes them
 * all under their part names. The parts lean on each other by name and id: content types and
 * relationships name the part paths, and the List Bullet style points at a list in the numbering
 * part. A part that is renamed, added or dropped must therefore change in each of these places.
 */
#include "ooxml/docx_blank.hpp"

#include <string>

namespace zelvo::ooxml::detail {

namespace {

// The Default for "xml" gives only the generic type, so each XML part that Word must recognise has
// an Override with its exact path, starting with a slash.
constexpr const char* kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(<Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/>)"
    R"(<Override PartName="/word/settings.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
    R"(</Types>)";

// Targets here are relative to the package root. DocxDocument::open finds the main part through
// the first relationship once the document has been saved and is opened again.
constexpr const char* kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
    R"(</Relationships>)";

// Targets here are relative to the folder of the main part: "styles.xml" means word/styles.xml.
constexpr const char* kDocumentRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" Target="numbering.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/>)"
    R"(</Relationships>)";

// The body holds nothing but its section properties, and appended content goes in front of them.
// Sizes are in twips (1/1440 inch): the page is A4, and its text width is 11906 - 2 × 1800 = 8306,
// the number append_table divides among its columns.
constexpr const char* kDocument =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<w:body><w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
    R"(<w:pgMar w:top="1440" w:right="1800" w:bottom="1440" w:left="1800" w:header="851" w:footer="992" w:gutter="0"/>)"
    R"(</w:sectPr></w:body></w:document>)";

// Compatibility mode 15 keeps Word from opening the document in its compatibility mode for older
// formats. The tab stop of 420 twips (21 pt) equals the bullet indent.
constexpr const char* kSettings =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:defaultTabStop w:val="420"/><w:compat><w:compatSetting w:name="compatibilityMode" )"
    R"(w:uri="http://schemas.microsoft.com/office/word" w:val="15"/></w:compat></w:settings>)";

// A paragraph reaches its bullet in two steps: numId 1 selects the w:num, which selects
// abstractNum 0. The schema wants abstractNum elements before num elements. Left and hanging
// indent are equal, so the bullet stands at the margin and the text 21 pt in.
constexpr const char* kNumbering =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:abstractNum w:abstractNumId="0"><w:multiLevelType w:val="hybridMultilevel"/>)"
    R"(<w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/><w:lvlText w:val="•"/><w:lvlJc w:val="left"/>)"
    R"(<w:pPr><w:ind w:left="420" w:hanging="420"/></w:pPr></w:lvl></w:abstractNum>)"
    R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>)";

constexpr const char* kCore =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
    R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:creator>Zelvo Pro</dc:creator></cp:coreProperties>)";

constexpr const char* kApp =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">)"
    R"(<Application>Zelvo Pro</Application></Properties>)";

// ppr and rpr are inserted as raw XML, so they must be well formed and keep the schema's element
// order. The id is what paragraphs refer to; the name is what DocxDocument looks styles up by.
std::string paragraph_style(const char* id, const char* name, const std::string& ppr, const std::string& rpr,
                            bool heading_like) {
  std::string s = std::string(R"(<w:style w:type="paragraph" w:styleId=")") + id + R"("><w:name w:val=")" + name +
                  R"("/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/>)";
  // These two must stand between w:next and w:pPr, as the schema orders a style's children. They
  // offer the style in Word's style gallery.
  if (heading_like) s += R"(<w:uiPriority w:val="9"/><w:qFormat/>)";
  s += "<w:pPr>" + ppr + "</w:pPr><w:rPr>" + rpr + "</w:rPr></w:style>";
  return s;
}

std::string styles_xml() {
  std::string s =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="SimSun" w:cs="Times New Roman"/>)"
      R"(<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US" w:eastAsia="zh-CN" w:bidi="ar-SA"/></w:rPr></w:rPrDefault>)"
      R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)"
      R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
      R"(<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/></w:style>)";
  // w:sz is in half-points, so 40 is 20 pt; w:szCs repeats it for complex scripts.
  s += paragraph_style("Title", "Title", R"(<w:spacing w:after="240"/><w:jc w:val="center"/>)",
                       R"(<w:b/><w:bCs/><w:sz w:val="40"/><w:szCs w:val="40"/>)", true);
  s += paragraph_style("Subtitle", "Subtitle", R"(<w:spacing w:after="200"/><w:jc w:val="center"/>)",
                       R"(<w:color w:val="595959"/><w:sz w:val="28"/><w:szCs w:val="28"/>)", true);
  // The three arrays run in parallel, one entry per heading level. The names are in lower case
  // because Word stores its built-in heading names so.
  const char* ids[] = {"Heading1", "Heading2", "Heading3"};
  const char* names[] = {"heading 1", "heading 2", "heading 3"};
  const char* sizes[] = {"30", "26", "24"};
  // The outline level counts from 0: Heading1 gets level 0 and size 30, which is 15 pt.
  for (int i = 0; i < 3; ++i) {
    s += paragraph_style(ids[i], names[i],
                         std::string(R"(<w:keepNext/><w:spacing w:before="240" w:after="120"/><w:outlineLvl w:val=")") +
                             std::to_string(i) + R"("/>)",
                         std::string(R"(<w:b/><w:bCs/><w:sz w:val=")") + sizes[i] + R"("/><w:szCs w:val=")" + sizes[i] +
                             R"("/>)",
                         true);
  }
  // numId 1 must exist in the numbering part. The indent repeats that of the list level there;
  // change both together.
  s += paragraph_style("ListBullet", "List Bullet",
                       R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr><w:ind w:left="420" w:hanging="420"/>)",
                       "", false);
  // Tables that name no style, such as those of append_table, take their cell margins from this
  // default: 108 twips (5.4 pt) left and right.
  s += R"(<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:uiPriority w:val="99"/><w:semiHidden/>)"
       R"(<w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/>)"
       R"(<w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>)";
  s += "</w:styles>";
  return s;
}

}  // namespace

// DocxDocument::create_blank loads word/document.xml and word/styles.xml by these very names,
// without following the relationships.
Package blank_docx_package() {
  Package p = Package::create();
  p.write_part("[Content_Types].xml", kContentTypes);
  p.write_part("_rels/.rels", kRootRels);
  p.write_part("word/document.xml", kDocument);
  p.write_part("word/_rels/document.xml.rels", kDocumentRels);
  p.write_part("word/styles.xml", styles_xml());
  p.write_part("word/numbering.xml", kNumbering);
  p.write_part("word/settings.xml", kSettings);
  p.write_part("docProps/core.xml", kCore);
  p.write_part("docProps/app.xml", kApp);
  return p;
}

}  // namespace zelvo::ooxml::detail
