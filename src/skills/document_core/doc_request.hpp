#pragma once
// What the Word and Excel generators share in reading a document request: truth values,
// the template decision and the template file, material text and metadata, the title,
// the AI outline, the JSON reply, output names and whether to open the result.
#include "core/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::skills {

// What differs between the generators in the shared request handling.
struct DocKind {
  std::string log_prefix;          // "[WORD]"
  std::string extension;           // ".docx"
  std::string default_template;    // "template.docx"
  std::string kind_word;           // "Word" (in texts such as the no-material error)
  std::vector<std::string> no_template_phrases;
  std::vector<std::string> title_fields;     // title aliases, "title" first
  std::vector<std::string> kind_fields;      // document_type, doc_type
  std::vector<std::string> fixed_text_fields;  // material text fields in order
  std::vector<std::string> extra_excluded;   // further fields that are not metadata / material
  std::string title_cut_chars;     // characters that end an inferred title (UTF-8)
  std::string default_title;       // "AI生成文档"
  std::string content_key;         // "sections" or "sheets"
  std::string heading_key;         // "heading" or "sheet_name"
};

const DocKind& word_kind();
const DocKind& excel_kind();

// The TRUE set: true, 1, "1", "ON", "on", "Yes", "yes", "True", "true"; FALSE likewise.
bool is_truthy(const Json& v);
bool is_falsy(const Json& v);
bool is_template_required(const Json& request);

bool contains_no_template_request(const DocKind& kind, const std::string& text);
bool contains_template_request(const std::string& text);
// The first template file name ("name.docx", lower-case extension) in text, or "".
std::string find_template_file_name(const DocKind& kind, const std::string& text);
bool should_use_template(const DocKind& kind, const Json& request);

// The rendered content of a request for its material text: Word its sections, then its
// slides; Excel its sheets, then its sections and slides as sheets.
std::vector<std::string> content_blocks(const DocKind& kind, const Json& request);
// The fixed text fields, the content blocks and the other text fields, each text once.
std::string extract_material_text(const DocKind& kind, const Json& request);
Json extract_metadata(const DocKind& kind, const Json& request);
std::string infer_title(const DocKind& kind, const Json& source, const Json& content);

// Reads the first JSON object or list in an AI reply (code fences and prose around it
// ignored). Throws std::runtime_error when it is not JSON.
Json extract_json_block(const std::string& reply);

// Sends (system, user) to the AI and returns the reply text; throws on failure.
using AiCall = std::function<std::string(const std::string& system, const std::string& user)>;
// The service's chat endpoint with the signed-in token, JSON replies requested.
AiCall default_ai_call(const std::string& model = "gpt-5.1");

// A template file chosen in the templates folder.
struct TemplateChoice {
  std::filesystem::path path;  // empty: no template (fall back to a fresh file)
  std::string name;            // the file name used
  std::string error;           // a status text when the request cannot go on
};

// The requested template name ("template"/"template_file", a name in the request, else the
// folder's default); "" when none.
std::string resolve_template_name(const DocKind& kind, const Json& request, const std::filesystem::path& folder);
std::string pick_default_template_name(const DocKind& kind, const std::filesystem::path& folder);
// A bare file name of a regular file in folder: exact match first, then the one file that
// matches ignoring case. Names with "/" or "\\", "." and ".." are refused.
std::optional<std::filesystem::path> find_template_file(const std::filesystem::path& folder, const std::string& name);
// The template decision of template mode; logs go to `console` when verbose.
TemplateChoice settle_template(const DocKind& kind, const Json& request, const std::filesystem::path& folder,
                               const std::function<void(const std::string&)>& console);

// Whether the result is opened after saving (absent: yes; false, 0, "", null: no).
bool open_after_generate(const Json& request);
// "{prefix}_已生成_{MMDD_HHMMSS}{extension}" for the local time now.
std::string output_file_name(const std::string& prefix, const std::string& extension);
std::string sanitize_filename_component(const std::string& text);
// The file name prefix of a filled template: its name without `extension`, or without its
// own Office extension (.xlsm, .xltx, .docm, .dotx …) when it has another one.
std::string template_prefix(const std::string& template_name, const std::string& extension);
// The schema's placeholders that the map leaves without a value, in the schema's order.
std::vector<std::string> unfilled_placeholders(const Json& schema_placeholders, const Json& placeholder_map);
// "⚠️ {prefix} 模板中有 N 个占位符未填充: a, b".
std::string unfilled_note(const std::string& prefix, const std::vector<std::string>& unfilled);
// The status text of an unexpected failure: the generic text, then the reason.
std::string failure_status(const std::string& reason);

// Compact JSON as the prompts use it: ", " and ": " separators, non-ASCII as it is.
std::string prompt_json(const Json& v);

}  // namespace zelvo::skills
