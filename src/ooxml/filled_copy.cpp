/*
 * Turns a filled template's package into that of an ordinary document, changing parts in memory
 * only; the caller saves them. The content types are parsed once and serve two steps that share
 * types_changed: converting a template's main type and dropping the overrides of signature parts.
 * They are written back once at the end, and only after a change, so an unaffected part keeps its
 * original bytes.
 */
#include "ooxml/filled_copy.hpp"

#include <pugixml.hpp>

#include <array>
#include <cstring>
#include <sstream>

namespace zelvo::ooxml {

namespace {

constexpr const char* kTypes = "[Content_Types].xml";
constexpr const char* kSignatureOrigin =
    "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin";

// One row per known main part type; content_type is compared exactly, including case.
struct Kind {
  const char* content_type;
  const char* document_type;  // what a filled copy carries
  const char* extension;
  bool is_template;
};

// Document rows map to themselves, template rows to the document type with the same macro support:
// the macro-enabled Excel template becomes the macro-enabled sheet type with .xlsm.
constexpr std::array<Kind, 8> kKinds = {{
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", ".xlsx", false},
    {"application/vnd.ms-excel.sheet.macroEnabled.main+xml", "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
     ".xlsm", false},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", ".xlsx", true},
    {"application/vnd.ms-excel.template.macroEnabled.main+xml", "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
     ".xlsm", true},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", ".docx", false},
    {"application/vnd.ms-word.document.macroEnabled.main+xml", "application/vnd.ms-word.document.macroEnabled.main+xml",
     ".docm", false},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", ".docx", true},
    {"application/vnd.ms-word.template.macroEnabledTemplate.main+xml",
     "application/vnd.ms-word.document.macroEnabled.main+xml", ".docm", true},
}};

std::string serialize(const pugi::xml_document& doc) {
  std::ostringstream os;
  // format_raw adds no indentation or line breaks. The parse in load drops the XML declaration, so
  // save writes a new one.
  doc.save(os, "", pugi::format_raw, pugi::encoding_utf8);
  return os.str();
}

bool load(pugi::xml_document& doc, const Package& pkg, const std::string& name) {
  // read_part throws for a missing part, so absence is tested first and reported as false, like a
  // parse error. Passing a size limit still throws.
  if (!pkg.has_part(name)) return false;
  const std::string data = pkg.read_part(name);
  return static_cast<bool>(doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata_single));
}

}  // namespace

FilledCopy prepare_filled_copy(Package& pkg, const std::string& fallback) {
  FilledCopy out{fallback, {}};
  pugi::xml_document types;
  // Without readable content types the fallback extension stands and the package, signature
  // included, stays as it was.
  if (!load(types, pkg, kTypes)) return out;
  bool types_changed = false;
  pugi::xml_node root = types.child("Types");
  for (pugi::xml_node o : root.children("Override")) {
    const char* ct = o.attribute("ContentType").value();
    for (const Kind& k : kKinds) {
      if (std::strcmp(ct, k.content_type) != 0) continue;
      out.extension = k.extension;
      if (k.is_template) {
        o.attribute("ContentType").set_value(k.document_type);
        types_changed = true;
        out.notes.push_back(std::string("模板文件类型已转换为普通文档 (") + k.extension + ")");
      }
    }
  }

  // The signature: its origin relationship, the parts below _xmlsignatures/ and their overrides.
  pugi::xml_document rels;
  if (load(rels, pkg, "_rels/.rels")) {
    bool signed_doc = false;
    pugi::xml_node rroot = rels.child("Relationships");
    for (pugi::xml_node r = rroot.first_child(); r;) {
      // The successor is fetched first, because a removed node no longer leads to it.
      pugi::xml_node next = r.next_sibling();
      if (std::strcmp(r.attribute("Type").value(), kSignatureOrigin) == 0) {
        rroot.remove_child(r);
        signed_doc = true;
      }
      r = next;
    }
    std::vector<std::string> sig_parts;
    for (const std::string& name : pkg.part_names())
      if (name.rfind("_xmlsignatures/", 0) == 0) sig_parts.push_back(name);
    // Either trace is enough to act on; the relationships part is rewritten only when a
    // relationship was taken out.
    if (signed_doc || !sig_parts.empty()) {
      if (signed_doc) pkg.write_part("_rels/.rels", serialize(rels));
      for (const std::string& name : sig_parts) pkg.remove_part(name);
      for (pugi::xml_node o = root.first_child(); o;) {
        pugi::xml_node next = o.next_sibling();
        // Part names here begin with a slash, unlike the zip entry names above; 16 is the length
        // of that prefix.
        if (std::strncmp(o.attribute("PartName").value(), "/_xmlsignatures/", 16) == 0) {
          root.remove_child(o);
          types_changed = true;
        }
        o = next;
      }
      out.notes.push_back("模板带有数字签名，填充后签名不再有效，已移除签名");
    }
  }
  if (types_changed) pkg.write_part(kTypes, serialize(types));
  return out;
}

}  // namespace zelvo::ooxml
