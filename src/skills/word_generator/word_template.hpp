#pragma once
// Word templates: placeholder discovery, the template schema sent to the AI, the default
// placeholder map from rules, the AI mapping and which placeholders hold titles or body.
#include "core/json.hpp"
#include "ooxml/docx_document.hpp"
#include "skills/document_core/doc_request.hpp"

#include <string>
#include <vector>

namespace zelvo::skills {

// Tokens {{name}} or <<name>> (blanks allowed inside), each once, in order of appearance.
std::vector<std::string> find_placeholders(const std::string& text);
Json extract_template_schema(const ooxml::DocxDocument& doc);

ooxml::TextMap build_default_placeholder_map(const std::vector<std::string>& tokens, const Json& business);
std::pair<std::string, std::string> build_template_mapping_prompt(const Json& schema, const Json& business);
ooxml::TextMap sanitize_placeholder_map(const std::vector<std::string>& tokens, const Json& raw);

struct TemplateMapping {
  ooxml::TextMap placeholders;
  Json append_sections = Json::array();
};
// Defaults merged with the AI's answer; falls back to the defaults on any AI error.
TemplateMapping build_template_mapping(const Json& schema, const Json& business, const skills::AiCall& ai,
                                       const std::function<void(const std::string&)>& console);

bool is_title_placeholder(const std::string& token);
bool is_body_placeholder(const std::string& token);

}  // namespace zelvo::skills
