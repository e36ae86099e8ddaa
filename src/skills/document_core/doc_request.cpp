/*
 * Reads a loosely shaped JSON request for the Word and Excel generators and settles what they need
 * before writing: template or blank file, source text, metadata, title and names. What differs
 * between the two lives in the DocKind records, so the functions branch on its fields and not on a
 * type. should_use_template looks at explicit fields first and falls back to the text that
 * extract_material_text gathers, partly through content_blocks. In template mode settle_template
 * chains resolve_template_name, find_template_file and pick_default_template_name, and reports its
 * outcome in a TemplateChoice. No request state is kept between calls.
 */
#include "skills/document_core/doc_request.hpp"

#include "core/text.hpp"
#include "skills/document_core/content_records.hpp"
#include "webapi/ai_client.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

namespace fs = std::filesystem;

namespace zelvo::skills {

namespace {

// The phrases are searched in text that normalize_request_text has stripped of white space, so one
// with a blank could never match. "blank word" becomes "blankword" here; the duplicates this
// creates do no harm.
std::vector<std::string> no_blanks(std::vector<std::string> v) {
  for (auto& s : v) s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return v;
}

// Entries must be lower case and without blanks, because they are compared with
// normalize_request_text output: "Use Template" arrives as "usetemplate".
const std::vector<std::string> kTemplatePhrases = {"基于模板", "使用模板", "用模板",       "套用模板",
                                                   "按模板",   "根据模板", "withtemplate", "usetemplate"};

// Fields that steer the run or hold structured content, kept out of the metadata. Keys are
// compared exactly as the request spells them, before normalize_placeholder_name changes them.
const std::set<std::string> kBaseExcluded = {"slides",        "sections",         "template",
                                             "no_template",   "use_template",     "template_file",
                                             "with_template", "without_template", "template_required",
                                             "open_after_generate"};

bool excluded(const DocKind& kind, const std::string& key) {
  return kBaseExcluded.count(key) ||
         std::find(kind.extra_excluded.begin(), kind.extra_excluded.end(), key) != kind.extra_excluded.end();
}

// Covers the common Chinese ideographs but not full-width punctuation, so a mark such as "，" ends
// a file name found in running text.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }
bool is_name_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-' ||
         is_cjk(c);
}

// Gives "" for a field that is absent or not a string; a numeric title, for example, is not
// converted here.
std::string str_field(const Json& req, const std::string& key) {
  if (!req.is_object()) return {};
  auto it = req.find(key);
  if (it == req.end() || !it->is_string()) return {};
  return text::trim(it->get<std::string>());
}

// A falsy value does not block the search: with an empty "title" and a filled "subject" the
// subject is returned. The result can be of any JSON type, so callers check or normalise it.
Json first_non_empty(const Json& req, const std::vector<std::string>& keys) {
  if (!req.is_object()) return nullptr;
  for (const auto& k : keys) {
    auto it = req.find(k);
    if (it != req.end() && text::truthy(*it)) return *it;
  }
  return nullptr;
}

// Containers are written by hand to control the separators, and the recursion brings nested values
// back here. Scalars other than floats are left to dump_compact.
void dump_prompt(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += "{";
      bool first = true;
      for (const auto& [k, val] : v.items()) {
        if (!first) out += ", ";
        first = false;
        // dump() throws on invalid UTF-8 by default, so the key is repaired first.
        out += Json(text::make_valid_utf8(k)).dump();
        out += ": ";
        dump_prompt(val, out);
      }
      out += "}";
      break;
    }
    case Json::value_t::array: {
      out += "[";
      bool first = true;
      for (const auto& val : v) {
        if (!first) out += ", ";
        first = false;
        dump_prompt(val, out);
      }
      out += "]";
      break;
    }
    case Json::value_t::number_float: out += text::py_float(v.get<double>()); break;
    default: out += dump_compact(v);
  }
}

}  // namespace

// Built once on the first call and shared by reference afterwards. Keep extension and
// default_template in lower case: pick_default_template_name and settle_template compare them with
// lower-cased names.
const DocKind& word_kind() {
  static const DocKind k = [] {
    DocKind d;
    d.log_prefix = "[WORD]";
    d.extension = ".docx";
    d.default_template = "template.docx";
    d.kind_word = "Word";
    d.no_template_phrases = no_blanks({"不基于模板", "不要模板", "不用模板", "不使用模板", "无模板", "空白word", "空白 word",
                                       "空白文档", "blankword", "blank word", "blankdoc", "blank doc", "withouttemplate",
                                       "no template", "notemplate"});
    d.title_fields = {"title", "document_title", "subject", "name"};
    d.kind_fields = {"document_type", "doc_type"};
    // The order here is the order of the fragments in the material text. A field in this list is
    // also skipped by the later pass over the remaining fields.
    d.fixed_text_fields = {"title",   "subtitle", "description", "material",      "prompt",  "content",
                           "text",    "summary",  "closing",     "document_type", "doc_type"};
    d.title_cut_chars = "。.!?！？";
    d.default_title = "AI生成文档";
    d.content_key = "sections";
    d.heading_key = "heading";
    return d;
  }();
  return k;
}

const DocKind& excel_kind() {
  static const DocKind k = [] {
    DocKind d;
    d.log_prefix = "[EXCEL]";
    d.extension = ".xlsx";
    d.default_template = "template.xlsx";
    d.kind_word = "Excel";
    d.no_template_phrases = no_blanks({"不基于模板", "不要模板", "不用模板", "不使用模板", "无模板", "空白excel",
                                       "空白 excel", "空白工作簿", "空白表格", "blankexcel", "blank excel", "blankworkbook",
                                       "blank workbook", "blankspreadsheet", "blank spreadsheet", "withouttemplate",
                                       "no template", "notemplate"});
    d.title_fields = {"title", "workbook_title", "document_title", "subject", "name"};
    d.kind_fields = {"workbook_type", "document_type"};
    d.fixed_text_fields = {"title",   "subtitle", "description", "material",      "prompt",       "content",
                           "text",    "summary",  "closing",     "workbook_type", "document_type"};
    // Keeps "sheets" out of the metadata and the loose text fields; content_blocks renders it as
    // structured content instead.
    d.extra_excluded = {"sheets"};
    // Unlike the Word list this has no ASCII full stop, so "Sales v1.5 report" stays whole, while
    // Word would cut it to "Sales v1".
    d.title_cut_chars = "。！？!?";
    d.default_title = "AI生成工作簿";
    d.content_key = "sheets";
    d.heading_key = "sheet_name";
    return d;
  }();
  return k;
}

// Together with is_falsy this gives three outcomes: a value such as 2, "maybe", null or a list is
// neither true nor false, and should_use_template then goes on to its next source. Strings must
// match exactly, without trimming or case folding.
bool is_truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  if (v.is_string()) {
    static const std::set<std::string> kTrue = {"1", "ON", "on", "Yes", "yes", "True", "true"};
    return kTrue.count(v.get<std::string>()) > 0;
  }
  return false;
}

bool is_falsy(const Json& v) {
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) {
    static const std::set<std::string> kFalse = {"0", "No", "no", "OFF", "off", "False", "false"};
    return kFalse.count(v.get<std::string>()) > 0;
  }
  return false;
}

bool is_template_required(const Json& request) {
  // The contains() test has to come first, since operator[] on a const object requires the key to
  // exist.
  return request.is_object() && request.contains("template_required") && is_truthy(request["template_required"]);
}

// Substring search in squeezed lower-case text: "Blank  Word please" becomes "blankwordplease" and
// matches "blankword".
bool contains_no_template_request(const DocKind& kind, const std::string& t) {
  const std::string n = normalize_request_text(Json(t));
  for (const auto& p : kind.no_template_phrases)
    if (n.find(p) != std::string::npos) return true;
  return false;
}

// Also true for refusals, because "不使用模板" contains "使用模板". Ask contains_no_template_request first,
// as should_use_template does.
bool contains_template_request(const std::string& t) {
  const std::string n = normalize_request_text(Json(t));
  for (const auto& p : kTemplatePhrases)
    if (n.find(p) != std::string::npos) return true;
  return false;
}

// Finds the extension and walks back over name characters, working on code points so that Chinese
// characters are taken whole. "see 报价单-v2.docx" gives "报价单-v2.docx"; a blank ends the walk, so "my
// plan.docx" gives "plan.docx".
std::string find_template_file_name(const DocKind& kind, const std::string& t) {
  const std::u32string u = text::to_u32(t);
  const std::u32string ext = text::to_u32(kind.extension);
  for (std::size_t i = 0; i + ext.size() <= u.size(); ++i) {
    if (u.compare(i, ext.size(), ext) != 0) continue;
    std::size_t start = i;
    while (start > 0 && is_name_char(u[start - 1])) --start;
    // An extension with no name character before it is passed over and the search goes on to the
    // next one.
    if (start < i) return text::to_utf8(u.substr(start, i - start + ext.size()));
  }
  return {};
}

// The sources are tried from most to least explicit and the first that decides wins: positive
// flags, negative flags, a template field, then the wording. With both use_template and
// no_template set to true, the template is used.
bool should_use_template(const DocKind& kind, const Json& request) {
  if (request.is_object()) {
    for (const char* k : {"use_template", "with_template"}) {
      if (!request.contains(k)) continue;
      if (is_falsy(request[k])) return false;
      if (is_truthy(request[k])) return true;
    }
    for (const char* k : {"no_template", "without_template"}) {
      if (!request.contains(k)) continue;
      if (is_truthy(request[k])) return false;
      if (is_falsy(request[k])) return true;
    }
    const Json t = first_non_empty(request, {"template", "template_file"});
    if (t.is_string()) {
      const std::string v = text::lower(text::trim(t.get<std::string>()));
      // A string in the field settles the matter here, and words such as "None" are read as a
      // refusal. A value that is not a string leaves the decision to the text below.
      return !(v.empty() || v == "none" || v == "null" || v == "no" || v == "false");
    }
  }
  const std::string material = extract_material_text(kind, request);
  // The refusal must be tested before the request for a template, as the refusing phrases contain
  // the asking ones.
  if (contains_no_template_request(kind, material)) return false;
  // Searches the serialised request, so a file name in a nested value counts too.
  if (!find_template_file_name(kind, dump_compact(request)).empty()) return true;
  return contains_template_request(material);
}

// One rendered text per section, sheet or slide. Content keys that do not hold a list are ignored,
// and a request that is not an object gives no blocks.
std::vector<std::string> content_blocks(const DocKind& kind, const Json& req) {
  std::vector<std::string> out;
  if (!req.is_object()) return out;
  // Returns a pointer into req instead of a copy; it is valid as long as req is, which covers its
  // use here.
  auto list = [&](const char* key) -> const Json* {
    auto it = req.find(key);
    return it != req.end() && it->is_array() ? &*it : nullptr;
  };
  if (kind.content_key == "sheets") {
    auto add = [&](const Json& sheets) {
      for (const Json& s : sheets) out.push_back(render_sheet_text(s));
    };
    if (const Json* v = list("sheets")) add(normalize_sheets(*v));
    if (const Json* v = list("sections")) add(sections_to_sheets(*v));
    if (const Json* v = list("slides")) add(slides_to_sheets(*v));
    return out;
  }
  if (const Json* v = list("sections"))
    for (const auto& s : normalize_sections(*v)) out.push_back(render_section_text(s));
  if (const Json* v = list("slides")) {
    for (const auto& s : *v) {
      if (!s.is_object()) continue;
      std::string block;
      auto add = [&](const std::string& t) {
        if (!t.empty()) block += (block.empty() ? "" : "\n") + t;
      };
      add(normalize_text(first_truthy(s, {"heading", "title"})));
      add(normalize_text(s.value("summary", Json())));
      for (const auto& b : normalize_string_list(first_truthy(s, {"bullet_points", "bullets"}))) add(b);
      // A slide without usable text still yields an empty block; extract_material_text drops it.
      out.push_back(block);
    }
  }
  return out;
}

// Gathers in three passes: the fixed fields in their set order, the rendered content, then other
// string fields under their own key. Fragments are joined by blank lines. A request that is a
// plain string is returned unchanged.
std::string extract_material_text(const DocKind& kind, const Json& request) {
  if (!request.is_object()) return request.is_string() ? request.get<std::string>() : text::py_str(request);
  std::vector<std::string> fragments;
  std::set<std::string> seen;
  auto add = [&](const std::string& label, const std::string& value) {
    // Repeats are recognised by value, not by label, so the earlier pass wins: {"title": "Plan",
    // "text": "Plan"} gives just "title: Plan".
    if (value.empty() || seen.count(value)) return;
    seen.insert(value);
    fragments.push_back(label.empty() ? value : label + ": " + value);
  };
  for (const auto& f : kind.fixed_text_fields) add(f, str_field(request, f));
  for (const auto& b : content_blocks(kind, request)) add("", b);
  for (const auto& [k, v] : request.items()) {
    if (!v.is_string()) continue;
    if (std::find(kind.fixed_text_fields.begin(), kind.fixed_text_fields.end(), k) != kind.fixed_text_fields.end())
      continue;
    // These keys are left out even when they hold a string, so a template file name does not
    // become part of the material.
    if (k == "template" || k == "template_file" || k == "sections" || k == "slides" ||
        std::find(kind.extra_excluded.begin(), kind.extra_excluded.end(), k) != kind.extra_excluded.end())
      continue;
    add(k, text::trim(v.get<std::string>()));
  }
  std::string out;
  for (const auto& f : fragments) out += (out.empty() ? "" : "\n\n") + f;
  return out;
}

// Keeps non-blank string fields under placeholder-style names, so "Client Name" becomes
// "client_name". If two keys normalise to the same name, the one visited later replaces the other.
// Ordinary text fields such as title are included.
Json extract_metadata(const DocKind& kind, const Json& request) {
  Json meta = Json::object();
  if (!request.is_object()) return meta;
  for (const auto& [k, v] : request.items()) {
    if (excluded(kind, k) || !v.is_string()) continue;
    const std::string t = text::trim(v.get<std::string>());
    if (!t.empty()) meta[normalize_placeholder_name(k)] = t;
  }
  return meta;
}

// Tries a title field, then the first sentence of the descriptive text, then the heading of the
// first content record, then the kind's default. An explicit title is not shortened; the inferred
// ones are cut with text::prefix.
std::string infer_title(const DocKind& kind, const Json& source, const Json& content) {
  const std::string title = normalize_text(first_non_empty(source, kind.title_fields));
  if (!title.empty()) return title;
  const std::string desc = normalize_text(first_non_empty(source, {"description", "material", "prompt", "content", "text"}));
  if (!desc.empty()) {
    const std::u32string u = text::to_u32(desc);
    const std::u32string cuts = text::to_u32(kind.title_cut_chars);
    std::size_t end = u.size();
    // Looks for the earliest ending mark: "Q3 report! Add charts" gives "Q3 report". Without a
    // mark the whole text is the candidate.
    for (std::size_t i = 0; i < u.size(); ++i) {
      if (cuts.find(u[i]) != std::u32string::npos) {
        end = i;
        break;
      }
    }
    const std::string cut = text::trim(text::to_utf8(u.substr(0, end)));
    // Text that starts with an ending mark leaves nothing, and the content heading is tried next.
    if (!cut.empty()) return text::prefix(cut, 36);
  }
  if (content.is_array() && !content.empty() && content[0].is_object()) {
    const std::string h = normalize_text(content[0].value(kind.heading_key, Json()));
    if (!h.empty()) return text::prefix(h, 36);
  }
  return kind.default_title;
}

// Strips a code fence, narrows the text to one bracketed span and parses that. An empty reply
// gives an empty object, not an error.
Json extract_json_block(const std::string& reply) {
  std::string t = text::trim(reply);
  if (t.empty()) return Json::object();
  if (t.rfind("```", 0) == 0) {
    // Skips a language tag such as "json". The cast is needed because isalpha is undefined for
    // negative char values, which UTF-8 bytes can be.
    std::size_t i = 3;
    while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) ++i;
    if (i < t.size() && t[i] == '\n') t = t.substr(i + 1);
  }
  if (t.size() >= 4 && t.compare(t.size() - 4, 4, "\n```") == 0) t.resize(t.size() - 4);
  // The first opening bracket is paired with the last closing one of the same kind: 'Here:
  // {"a":[1]} done' gives '{"a":[1]}'. An opening bracket with no such partner after it is
  // skipped.
  const std::size_t last_brace = t.rfind('}'), last_bracket = t.rfind(']');
  std::size_t start = std::string::npos, end = std::string::npos;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{' && last_brace != std::string::npos && last_brace > i) {
      start = i;
      end = last_brace;
      break;
    }
    if (t[i] == '[' && last_bracket != std::string::npos && last_bracket > i) {
      start = i;
      end = last_bracket;
      break;
    }
  }
  // Without a bracket pair the whole text goes to the parser, which decides whether it is
  // acceptable.
  const std::string span = start == std::string::npos ? t : t.substr(start, end - start + 1);
  try {
    return parse_json_or_throw(span);
  } catch (const std::exception&) {
    // Turns whatever standard exception the parser raised into the one type callers are promised.
    throw std::runtime_error(reply_not_json_message(t));
  }
}

// The model name is captured by value, so the callable may outlive the argument. The client is
// fetched at each call, not when the callable is made.
AiCall default_ai_call(const std::string& model) {
  return [model](const std::string& system, const std::string& user) {
    auto client = webapi::get_ai_client();
    webapi::CompletionRequest req;
    req.model = model;
    req.messages = Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
    req.extras["response_format"] = {{"type", "json_object"}};
    const auto result = client.chat.completions.create(req);
    // A result without choices becomes "", which extract_json_block reads as an empty object.
    return result.choices.empty() ? std::string() : result.choices[0].message.content;
  };
}

std::optional<fs::path> find_template_file(const fs::path& folder, const std::string& name_in) {
  const std::string name = text::trim(name_in);
  // Joining a path with an absolute one would discard folder, and a separator could lead to
  // another directory, so such names are refused before the join.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  const fs::path exact = folder / name;
  // symlink_status does not follow links, so a symbolic link is not accepted as a regular file.
  // The scan below skips links as well.
  if (fs::is_regular_file(fs::symlink_status(exact, ec))) return exact;
  std::optional<fs::path> found;
  int matches = 0;
  const std::string want = text::lower(name);
  // The error_code forms keep a missing or unreadable folder from throwing; the loop then does not
  // run and no file is found.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (text::lower(it->path().filename().string()) == want) {
      found = it->path();
      ++matches;
    }
  }
  // Two names that differ only in case are ambiguous: with "Plan.docx" and "plan.docx" present,
  // "PLAN.docx" finds nothing.
  if (matches == 1) return found;
  return std::nullopt;
}

// Prefers the kind's standard file and otherwise takes the first suitable name in code point
// order. Returns "" when the folder has none or cannot be read.
std::string pick_default_template_name(const DocKind& kind, const fs::path& folder) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(folder / kind.default_template, ec))) return kind.default_template;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string n = it->path().filename().string();
    const std::string low = text::lower(n);
    // The size test guards the subtraction after it against wrapping round. Names starting with
    // "~$" are the lock files Office keeps beside open documents, not templates.
    if (low.size() >= kind.extension.size() &&
        low.compare(low.size() - kind.extension.size(), kind.extension.size(), kind.extension) == 0 &&
        n.rfind("~$", 0) != 0)
      names.push_back(n);
  }
  if (names.empty()) return {};
  // Directory order is unspecified, so sorting makes the choice repeatable for the same set of
  // files.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return text::to_u32(a) < text::to_u32(b);
  });
  return names.front();
}

// Gives a name only; a name taken from the request may not exist in the folder, which
// settle_template checks afterwards.
std::string resolve_template_name(const DocKind& kind, const Json& request, const fs::path& folder) {
  const Json t = first_non_empty(request, {"template", "template_file"});
  if (t.is_string() && !text::trim(t.get<std::string>()).empty()) return text::trim(t.get<std::string>());
  const std::string mentioned = find_template_file_name(kind, dump_compact(request));
  if (!mentioned.empty()) return mentioned;
  return pick_default_template_name(kind, folder);
}

// Three outcomes: path and name set for a usable template, error set when generation must stop, or
// all fields empty for a blank file. Callers need to look at error before they treat an empty path
// as blank mode.
TemplateChoice settle_template(const DocKind& kind, const Json& request, const fs::path& folder,
                               const std::function<void(const std::string&)>& console) {
  TemplateChoice c;
  const std::string requested = resolve_template_name(kind, request, folder);
  const std::string name = requested.empty() ? kind.default_template : requested;
  // An empty std::function throws when called, so console is tested before use.
  if (console) console(kind.log_prefix + " 启动模板模式，目标模板: " + name);
  if (auto p = find_template_file(folder, name)) {
    c.path = *p;
    c.name = p->filename().string();
    return c;
  }
  // A missing template is an error if another name than the default was asked for. "Template.DOCX"
  // counts as the default in a Word request and may fall back.
  if (!requested.empty() && text::lower(text::trim(requested)) != kind.default_template) {
    c.error = "❌ 找不到指定模板文件: " + name;
    return c;
  }
  // Reached when the default name was asked for but not found: if the folder holds just
  // "offer.docx", a request for "template.docx" gets that file.
  const std::string fallback = pick_default_template_name(kind, folder);
  if (!fallback.empty()) {
    c.path = folder / fallback;
    c.name = fallback;
    return c;
  }
  if (is_template_required(request)) {
    c.error = "❌ 已要求基于模板生成，但 templates 目录下没有可用的 " + kind.kind_word + " 模板。";
    return c;
  }
  if (console)
    console(kind.log_prefix == "[WORD]" ? "[WORD] No Word template available; falling back to blank document mode"
                                        : "[EXCEL] No Excel template available; falling back to blank workbook mode");
  return c;
}

// An absent flag, or a request that is not an object, means yes. A present one is judged by
// text::truthy, not by the fixed sets of is_truthy.
bool open_after_generate(const Json& request) {
  if (!request.is_object() || !request.contains("open_after_generate")) return true;
  return text::truthy(request["open_after_generate"]);
}

std::string output_file_name(const std::string& prefix, const std::string& extension) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r writes into tm, whereas localtime would use a buffer shared between calls.
  localtime_r(&now, &tm);
  char stamp[32];
  // 5 March, 14:07:09 gives "0305_140709": eleven characters, well within the buffer.
  std::strftime(stamp, sizeof stamp, "%m%d_%H%M%S", &tm);
  return prefix + "_已生成_" + stamp + extension;
}

// Replaces characters that Windows forbids in file names, one "_" for each unbroken run: "a/:b?"
// becomes "a_b_". Input with nothing left, such as "...", gets the default name.
std::string sanitize_filename_component(const std::string& in) {
  std::string t = normalize_text(Json(in));
  if (t.empty()) return "AI表格";
  std::string out;
  bool run = false;
  // Going byte by byte is fine for UTF-8, as the ASCII characters looked for never occur inside a
  // multi-byte sequence.
  for (char c : t) {
    if (std::string("\\/:*?\"<>|").find(c) != std::string::npos) {
      if (!run) out += '_';
      run = true;
    } else {
      run = false;
      out += c;
    }
  }
  // Blanks and dots are removed at both ends, since a leading dot hides a file on Unix and Windows
  // drops trailing ones.
  auto strip = [](char c) { return c == ' ' || c == '.'; };
  while (!out.empty() && strip(out.front())) out.erase(0, 1);
  while (!out.empty() && strip(out.back())) out.pop_back();
  out = text::prefix(out, 40);
  return out.empty() ? "AI表格" : out;
}

// The lower-cased copy serves only to recognise the ending; the result keeps the original
// spelling, so "Offer.XLTX" with ".xlsx" gives "Offer".
std::string template_prefix(const std::string& name, const std::string& extension) {
  const std::string lower = text::lower(name);
  for (const char* ext : {".xlsm", ".xltx", ".xltm", ".docm", ".dotx", ".dotm"})
    if (lower.ends_with(ext) && extension != ext) return name.substr(0, name.size() - std::strlen(ext));
  return text::replace_all(name, extension, "");
}

// A token is unfilled when the map lacks it or holds an empty string for it; a number such as 0
// counts as filled. Repeated tokens in the schema are listed again.
std::vector<std::string> unfilled_placeholders(const Json& schema_placeholders, const Json& map) {
  std::vector<std::string> out;
  if (!schema_placeholders.is_array()) return out;
  for (const Json& t : schema_placeholders) {
    if (!t.is_string()) continue;
    const std::string& token = t.get_ref<const std::string&>();
    auto it = map.is_object() ? map.find(token) : map.end();
    // The object test comes first so that the iterator is not examined for a map of another type;
    // each string token is then reported.
    if (!map.is_object() || it == map.end() || (it->is_string() && it->get_ref<const std::string&>().empty()))
      out.push_back(token);
  }
  return out;
}

// An empty list still produces a note, with a count of 0, so the caller decides whether to show
// it.
std::string unfilled_note(const std::string& prefix, const std::vector<std::string>& unfilled) {
  std::string list;
  for (const auto& t : unfilled) list += (list.empty() ? "" : ", ") + t;
  return "⚠️ " + prefix + " 模板中有 " + std::to_string(unfilled.size()) + " 个占位符未填充: " + list;
}

std::string failure_status(const std::string& reason) {
  std::string out = "❌ 执行失败，请检查控制台日志。";
  const std::string r = text::trim(reason);
  if (!r.empty()) out += "原因: " + r;
  return out;
}

// For example, {"a":[1,"x"]} is written as {"a": [1, "x"]}.
std::string prompt_json(const Json& v) {
  std::string out;
  dump_prompt(v, out);
  return out;
}

}  // namespace zelvo::skills
